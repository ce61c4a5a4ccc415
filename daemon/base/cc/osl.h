// File times and permission bits.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "daemon/base/err/err.h"

namespace cc::osl {

// The permission bits of the entry's mode (mode & 0777).
uint32_t Permission(const struct stat& st);
// The modification time in nanoseconds since the epoch.
int64_t Mtime(const struct stat& st);
// Sets the access and modification times (nanoseconds since the epoch) of
// the file at path, following a final symbolic link.
err::Error Chtimes(const std::string& path, int64_t atime_ns, int64_t mtime_ns);

}  // namespace cc::osl
