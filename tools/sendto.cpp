// sendto: the target of the "Send to Mivo" entry. Copies each file or folder
// it is given into the sync folder (the `SyncPath` setting), under its own
// name. Nothing is overwritten: a name the sync folder holds already is
// refused. A copy appears whole: it is made under a hidden name and renamed
// into place.
//
// Only a linked folder is written to: one whose work folder ".mivo" holds a
// sync database. The daemon syncs files and folders only, so a symbolic link
// given here is followed (its target copied under the link's name); links
// inside a folder are copied as they are, but said not to sync. Exit status
// 0 when every item was copied and will sync, 1 otherwise, 2 for no item.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "client/settings/settings.h"
#include "client/shell/copy_tree.h"
#include "client/shell/shell.h"

namespace fs = std::filesystem;

namespace {

bool Fail(const std::string& item, const std::string& why) {
  std::cerr << "sendto: " << item << ": " << why << "\n";
  return false;
}

// A folder the daemon syncs: its work folder ".mivo" is a real folder of
// this user holding a sync database.
bool Linked(const std::string& folder) {
  const std::string work = folder + "/.mivo";
  struct stat st;
  if (::lstat(work.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(work, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    std::error_code fec;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0 && it->is_regular_file(fec)) return true;
  }
  return false;
}

// Symbolic links below `dir`, which the copy keeps but the daemon skips.
uint64_t LinksBelow(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    if (it->is_symlink(lec)) ++n;
  }
  return n;
}

bool SendOne(const std::string& sync, const std::string& item, int n) {
  if (item.empty()) return Fail("\"\"", "an empty name is no file or folder");
  std::error_code ec;
  std::string given = fs::absolute(shell::TrimSlashes(item), ec);
  if (ec) return Fail(item, ec.message());
  std::string name = given.substr(given.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return Fail(item, "not a file or folder name");
  struct stat st;
  if (::lstat(given.c_str(), &st) != 0) return Fail(item, std::strerror(errno));
  // A link is followed: what it points at is copied under its own name.
  std::string src = given;
  if (S_ISLNK(st.st_mode)) {
    src = fs::canonical(given, ec);
    if (ec || ::lstat(src.c_str(), &st) != 0) return Fail(item, "a link to nothing that can be copied");
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail(item, "only files and folders are synced");
  std::string target = sync + "/" + name;
  if (shell::IsWithin(target, src)) return Fail(item, "holds the sync folder");
  const std::string taken = "the name " + name + " is taken in the sync folder";
  if (::lstat(target.c_str(), &st) == 0) return Fail(item, taken);
  std::string tmp = sync + "/.sendto-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  uint64_t total = 0;
  int e = shell::TreeSize(src, &total);
  if (!e) e = shell::CopyTree(src, tmp, total, {});
  if (e) return Fail(item, std::strerror(e));
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    e = errno;
    fs::remove_all(tmp, ec);
    return Fail(item, e == EEXIST ? taken : std::strerror(e));
  }
  if (uint64_t links = LinksBelow(target)) {
    return Fail(item, "copied, but its " + std::to_string(links) + " symbolic link(s) will not sync");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: sendto FILE...\n";
    return 2;
  }
  std::string sync;
  if (int e = settings::Store().GetString(settings::kSyncPath, &sync)) {
    std::cerr << "sendto: no folder is linked: " << std::strerror(e) << "\n";
    return 1;
  }
  sync = shell::TrimSlashes(sync);
  struct stat st;
  if (sync.empty() || sync[0] != '/' || ::stat(sync.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "sendto: the sync folder " << sync << " is missing\n";
    return 1;
  }
  if (!Linked(sync)) {
    std::cerr << "sendto: no folder is linked: " << sync << " holds no sync work folder .mivo\n";
    return 1;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = SendOne(sync, argv[i], i) && ok;
  return ok ? 0 : 1;
}
