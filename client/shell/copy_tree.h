// Copying a folder tree, for moves across file systems and the send-to
// program. Trees are walked by descriptor: a folder is opened once, never
// through a link at its name, its entries are reached relative to what was
// opened, and the opened descriptor is what is looked at. An entry renamed or
// swapped for a link or a pipe while the walk runs can make it fail, never
// lead it outside the tree or hold it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "client/shell/shell.h"

namespace shell {

// Bytes of the regular files below `path` (links not followed).
int TreeSize(const std::string& path, uint64_t* bytes);

// Where a copy failed: the path of the entry of `from` (`from` and the names
// below it), and for an entry of a kind that is not copied (EINVAL) its file
// type (S_IFIFO, S_IFSOCK, S_IFCHR, S_IFBLK, or what took a file's place).
struct CopyFailure {
  std::string path;
  mode_t type = 0;
};

// Copies `from` (a folder, a regular file or a symbolic link, which is copied
// as a link; a link at its last name is not followed) to `to`, which must
// not exist. Permissions and modification times are kept, file contents
// flushed to disk. Other kinds of entries (pipes, sockets, devices) are
// refused with EINVAL, without waiting on them. `progress` is told the
// bytes copied so far of `total`; its false gives ECANCELED. On any failure
// what was made below `to` is removed again, and *failure (when given) says
// where it failed.
int CopyTree(const std::string& from, const std::string& to, uint64_t total, const MoveProgress& progress,
             CopyFailure* failure = nullptr);

// 0 when the tree `to` holds every entry of `from` with the same kind, size
// and link target; EIO otherwise.
int CompareTrees(const std::string& from, const std::string& to);

// `inner` is `outer` or lies below it, both taken as absolute paths with
// links of their existing parts resolved.
bool IsWithin(const std::string& inner, const std::string& outer);

}  // namespace shell
