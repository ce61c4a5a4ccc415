#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "client/shell/copy_tree.h"
#include "client/shell/desktop_entry.h"
#include "client/shell/shell.h"

namespace shell {
namespace {

bool EmptyFolder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, ec)) &&
         std::filesystem::is_empty(path, ec) && !ec;
}

}  // namespace

bool MoveFolder(const std::string& from_in, const std::string& to_in, const MoveProgress& progress) {
  std::string from = TrimSlashes(from_in), to = TrimSlashes(to_in);
  if (from.empty() || to.empty()) return false;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (IsWithin(to, from) || IsWithin(from, to)) return false;
  if (::lstat(to.c_str(), &st) == 0) {
    // An empty folder is taken over, as the shell's move does; anything
    // else there would be merged with or replaced by the sync folder.
    if (!EmptyFolder(to) || ::rmdir(to.c_str()) != 0) return false;
  }
  size_t slash = to.rfind('/');
  if (slash != std::string::npos && slash > 0 && MakeDirs(to.substr(0, slash)) != 0) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;

  uint64_t total = 0;
  if (TreeSize(from, &total) != 0) return false;
  if (CopyTree(from, to, total, progress) != 0) return false;
  if (CompareTrees(from, to) != 0) {
    std::error_code ec;
    std::filesystem::remove_all(to, ec);
    return false;
  }
  // The copy is whole and checked: the move has succeeded even when a part
  // of the old tree cannot be removed.
  std::error_code ec;
  std::filesystem::remove_all(from, ec);
  return true;
}

}  // namespace shell
