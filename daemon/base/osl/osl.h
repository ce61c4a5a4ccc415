// The per-user data folder and the hidden attribute.
#pragma once

#include <string>
#include <utility>

#include "daemon/base/err/err.h"

namespace osl {

// Finds and creates the per-user data folder of the application folder name
// `app` ("Mivo", "Mivo_x"):
//   - $LOCALAPPDATA set and not empty: $LOCALAPPDATA/<app>/conf, not hidden;
//   - else <home>/.<app in lower case>, home being $HOME or, when that is
//     empty, the home folder of the user in the password database.
// Missing folders are created with mode 0700; an existing folder is no error.
// The folder is returned even with an error (the creation error); the caller
// decides whether to go on.
std::pair<std::string, err::Error> GetAppDataDir(const std::string& app);

// Hides a file or folder. Names starting with "." are hidden already, so for
// them this only checks that the entry exists. A name without the leading
// dot cannot be hidden and gives an error.
err::Error SetHiddenFile(const std::string& path);

// Creates `dir` and its missing parents with `mode`; an existing folder is no
// error, an existing non-folder is.
err::Error MkdirAll(const std::string& dir, unsigned mode);

// A folder of this user's own for private files: created 0700 when
// missing; an existing one must be a real folder (a symbolic link is not
// followed) owned by the effective user, and is narrowed to 0700. Else
// ELOOP/ENOTDIR/EPERM.
err::Error PrivateDir(const std::string& dir);

// A private file: created empty with mode 0600 when missing (a symbolic
// link is not followed); an existing one is narrowed to 0600.
err::Error PrivateFile(const std::string& path);

}  // namespace osl
