// sendto: the target of the "Send to Mivo" entry. Copies each file or folder
// it is given into the sync folder (the `SyncPath` setting), under its own
// name. Nothing is overwritten: a name the sync folder holds already is
// refused. A copy appears whole: it is made under a hidden name and renamed
// into place. Exit status 0 when every item was copied, 1 otherwise.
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

namespace {

bool Fail(const std::string& item, const std::string& why) {
  std::cerr << "sendto: " << item << ": " << why << "\n";
  return false;
}

bool SendOne(const std::string& sync, const std::string& item, int n) {
  std::error_code ec;
  std::string src = std::filesystem::absolute(shell::TrimSlashes(item), ec);
  struct stat st;
  if (ec || ::lstat(src.c_str(), &st) != 0) return Fail(item, std::strerror(errno));
  std::string name = src.substr(src.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return Fail(item, "not a file or folder name");
  std::string target = sync + "/" + name;
  if (shell::IsWithin(target, src)) return Fail(item, "holds the sync folder");
  if (::lstat(target.c_str(), &st) == 0) return Fail(item, "the sync folder has " + name + " already");
  std::string tmp = sync + "/.sendto-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  uint64_t total = 0;
  int e = shell::TreeSize(src, &total);
  if (!e) e = shell::CopyTree(src, tmp, total, {});
  if (e) return Fail(item, std::strerror(e));
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    e = errno;
    std::filesystem::remove_all(tmp, ec);
    return Fail(item, e == EEXIST ? "the sync folder has " + name + " already" : std::strerror(e));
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
    std::cerr << "sendto: no sync folder is set: " << std::strerror(e) << "\n";
    return 1;
  }
  sync = shell::TrimSlashes(sync);
  struct stat st;
  if (sync.empty() || sync[0] != '/' || ::stat(sync.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "sendto: the sync folder " << sync << " is missing\n";
    return 1;
  }
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = SendOne(sync, argv[i], i) && ok;
  return ok ? 0 : 1;
}
