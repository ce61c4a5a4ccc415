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
//
// A copy is made in a work folder ".sendto-<pid>-<n>" of the sync folder; the
// work folders a killed run left behind are removed by the next run.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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
    // A link is no sync database, whatever it points at.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0 &&
        fs::is_regular_file(it->symlink_status(fec)))
      return true;
  }
  return false;
}

// Symbolic links below `dir`, which the copy keeps but the daemon skips.
uint64_t LinksBelow(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) return 1;
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code lec;
    if (it->is_symlink(lec)) ++n;
  }
  return n;
}

const char* const kWorkPrefix = ".sendto-";

// The process id in a work folder's name ".sendto-<pid>-<n>"; 0 for any
// other name.
pid_t WorkFolderPid(const std::string& name) {
  const size_t prefix = std::strlen(kWorkPrefix);
  if (name.compare(0, prefix, kWorkPrefix) != 0) return 0;
  const char* end = name.c_str() + name.size();
  pid_t pid = 0;
  unsigned n = 0;
  auto [dash, e1] = std::from_chars(name.c_str() + prefix, end, pid);
  if (e1 != std::errc() || pid <= 0 || dash == end || *dash != '-') return 0;
  auto [last, e2] = std::from_chars(dash + 1, end, n);
  return e2 == std::errc() && last == end ? pid : 0;
}

// Removes the work folders of runs that ended without removing them. A work
// folder is named after its run's process id, and a process id names one
// running process at a time: a folder named after this process (made by an
// earlier one of the same id) or after one that no longer runs is a
// leftover; one named after a running process may be another run's, and
// stays.
void ClearLeftovers(const std::string& sync) {
  std::vector<std::string> leftovers;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(sync.c_str()), ::closedir);
    if (!d) return;
    while (dirent* e = ::readdir(d.get())) {
      pid_t pid = WorkFolderPid(e->d_name);
      if (pid > 0 && (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH))) leftovers.push_back(e->d_name);
    }
  }
  for (const std::string& name : leftovers) {
    std::error_code ec;
    fs::remove_all(sync + "/" + name, ec);
    if (ec) std::cerr << "sendto: cannot remove the leftover work folder " << sync << "/" << name << ": " << ec.message() << "\n";
  }
}

// An entry the daemon cannot sync, when it is of such a kind.
std::string CannotSend(mode_t type, const std::string& path) {
  const char* kind = S_ISFIFO(type) ? "a named pipe" : S_ISSOCK(type) ? "a socket" : "a device";
  return std::string(kind) + " at " + path + " cannot be sent: only files and folders are synced";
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
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Fail(item, CannotSend(st.st_mode, src));
  std::string target = sync + "/" + name;
  if (shell::IsWithin(target, src)) return Fail(item, "holds the sync folder");
  const std::string taken = "the name " + name + " is taken in the sync folder";
  if (::lstat(target.c_str(), &st) == 0) return Fail(item, taken);
  std::string tmp = sync + "/" + kWorkPrefix + std::to_string(::getpid()) + "-" + std::to_string(n);
  shell::CopyFailure failed;
  if (int e = shell::CopyTree(src, tmp, 0, {}, &failed)) {
    const mode_t t = failed.type;
    if (S_ISFIFO(t) || S_ISSOCK(t) || S_ISCHR(t) || S_ISBLK(t)) return Fail(item, CannotSend(t, failed.path));
    // Some other kind than it was a moment before: changed under the copy.
    if (t != 0) return Fail(item, failed.path + " changed while it was being copied");
    return Fail(item, (failed.path.empty() ? "" : failed.path + ": ") + std::strerror(e));
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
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
  const settings::Store store;
  if (int e = store.GetString(settings::kSyncPath, &sync)) {
    if (e == EBADMSG) {
      std::cerr << "sendto: the settings file " << store.Path().first
                << " is damaged, so the sync folder it names cannot be read; Mivo records it again when it starts\n";
    } else {
      std::cerr << "sendto: no folder is linked: " << std::strerror(e) << "\n";
    }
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
  ClearLeftovers(sync);
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = SendOne(sync, argv[i], i) && ok;
  return ok ? 0 : 1;
}
