// Helpers shared by the local adapter's files.
#pragma once

#include <string>

#include "daemon/base/api/api.h"
#include "daemon/base/err/err.h"

namespace se {

// The file-system service's codes as the local adapter reports them.
inline err::Error EFileModified() { return api::Errno(608); }
inline err::Error ENotAFile() { return api::Errno(610); }
inline err::Error ENotADirectory() { return api::Errno(611); }
inline err::Error ENoSuchEntry() { return api::Errno(612); }
inline err::Error ENoSuchDirectory() { return api::Errno(616); }
inline err::Error EDirectoryNotEmpty() { return api::Errno(618); }
inline err::Error EBadData() { return api::Errno(619); }

// rename(2) that fails with EEXIST instead of replacing an existing target.
err::Error renameNoReplace(const std::string& from, const std::string& to);

}  // namespace se
