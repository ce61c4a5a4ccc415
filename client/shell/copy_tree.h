// Copying a folder tree, for moves across file systems and the send-to
// program.
#pragma once

#include <cstdint>
#include <string>

#include "client/shell/shell.h"

namespace shell {

// Bytes of the regular files below `path` (lstat, links not followed).
int TreeSize(const std::string& path, uint64_t* bytes);

// Copies `from` (a folder, a regular file or a symbolic link, which is copied
// as a link) to `to`, which must not exist. Permissions and modification
// times are kept, file contents flushed to disk. Other kinds of entries
// (pipes, sockets, devices) are refused with EINVAL. `progress` is told the
// bytes copied so far of `total`; its false gives ECANCELED. On any failure
// what was made below `to` is removed again.
int CopyTree(const std::string& from, const std::string& to, uint64_t total, const MoveProgress& progress);

// 0 when the tree `to` holds every entry of `from` with the same kind, size
// and link target; EIO otherwise.
int CompareTrees(const std::string& from, const std::string& to);

// `inner` is `outer` or lies below it, both taken as absolute paths with
// links of their existing parts resolved.
bool IsWithin(const std::string& inner, const std::string& outer);

}  // namespace shell
