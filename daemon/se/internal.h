// Helpers shared by the local adapter's files.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/base/api/api.h"
#include "daemon/base/err/err.h"
#include "daemon/ino/ino.h"
#include "daemon/service/fs/fs.h"

namespace se {

// The file-system service's codes as error values.
inline err::Error EFileModified() { return api::Errno(fs::EFileModified); }
inline err::Error ENotAFile() { return api::Errno(fs::ENotAFile); }
inline err::Error ENotADirectory() { return api::Errno(fs::ENotADirectory); }
inline err::Error ENoSuchEntry() { return api::Errno(fs::ENoSuchEntry); }
inline err::Error ENoSuchDirectory() { return api::Errno(fs::ENoSuchDirectory); }
inline err::Error EDirectoryNotEmpty() { return api::Errno(fs::EDirectoryNotEmpty); }
inline err::Error EBadData() { return api::Errno(fs::EBadData); }

// A file's edit time as the model and the base table keep it (100 ns units).
inline int64_t editTimeOf(const ino::FileInfo& fi) { return fi.Mtime_ns / 100; }

// rename(2) that fails with EEXIST instead of replacing an existing target.
err::Error renameNoReplace(const std::string& from, const std::string& to);

}  // namespace se
