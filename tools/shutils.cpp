// shutils: the shell tool the client runs for desktop integration.
//
//   shutils vdisk add NAME TIP FOLDER ICON | vdisk del | vdisk check
//       a GTK bookmark of FOLDER labelled NAME (TIP and ICON have no place
//       in a bookmark); the bookmark added last is remembered in the settings
//       store, so del and check need no arguments. Other bookmarks are kept.
//   shutils lib add|del|check ...        unsupported: exits 2
//   shutils autorun add NAME COMMAND | autorun del NAME [COMMAND]
//       an XDG autostart entry that runs COMMAND: "#program# args" names
//       the program between the two '#' (it may hold blanks; a '#' in it is
//       written "##"); the arguments after it are separated by blanks. No
//       shell ever reads it.
//   shutils autoupdate enable|disable    the AutoUpdate number
//   shutils shellext enable|disable      the MivoExt number
//   shutils shellext install PATH | uninstall [PATH]
//       the marker the client reads as "overlay installed"
//   shutils explorer restart             nothing to do here
//
// Exit status: 0 success (for check: present), 1 failure (for check: absent),
// 2 a bad or unsupported command.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "client/settings/settings.h"
#include "client/shell/desktop_entry.h"
#include "client/shell/shell.h"

namespace {

constexpr const char* kBookmark = "Bookmark";  // the settings value of the last "vdisk add"

int Fail(const std::string& what, int e = 0) {
  std::cerr << "shutils: " << what;
  if (e) std::cerr << ": " << std::strerror(e);
  std::cerr << "\n";
  return 1;
}

int Usage() {
  std::cerr << "usage: shutils vdisk add NAME TIP FOLDER ICON | vdisk del | vdisk check\n"
               "       shutils autorun add NAME COMMAND | autorun del NAME [COMMAND]\n"
               "       shutils autoupdate enable|disable\n"
               "       shutils shellext enable|disable|install PATH|uninstall [PATH]\n"
               "       shutils explorer restart\n";
  return 2;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// The bookmark list's lines; a missing list is empty. *mode: the list's
// permissions, to keep them when it is written again.
int ReadBookmarks(std::vector<std::string>* lines, mode_t* mode) {
  std::string path = shell::BookmarksPath(), text;
  int e = settings::ReadFile(path, &text);
  if (e == ENOENT) return 0;
  if (e) return e;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) *mode = st.st_mode & 0777;
  *lines = Lines(text);
  return 0;
}

int WriteBookmarks(const std::vector<std::string>& lines, mode_t mode) {
  std::string path = shell::BookmarksPath();
  if (int e = shell::MakeDirs(path.substr(0, path.rfind('/')))) return e;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return settings::WriteFileAtomic(path, text, mode);
}

int Vdisk(const std::vector<std::string>& a) {
  settings::Store store;
  std::vector<std::string> lines;
  mode_t mode = 0644;
  if (int e = ReadBookmarks(&lines, &mode)) return Fail("cannot read the bookmarks", e);
  std::string mine;
  // A damaged store holds no bookmark of ours; the next write sets it aside.
  int got = store.GetString(kBookmark, &mine);
  if (got != 0 && got != ENOENT && got != EINVAL && got != EBADMSG) return Fail("cannot read the settings", got);

  if (a.size() == 6 && a[1] == "add") {
    const std::string& name = a[2];
    const std::string& folder = a[4];
    if (folder.empty() || folder[0] != '/') return Fail("the folder must be an absolute path");
    if (name.find_first_of("\r\n") != std::string::npos) return Fail("a name must be one line");
    std::string line = shell::FileUri(folder) + (name.empty() ? "" : " " + name);
    bool present = false;
    for (const std::string& l : lines) present = present || l == line;
    if (!present) {
      lines.push_back(line);
      if (int e = WriteBookmarks(lines, mode)) return Fail("cannot write the bookmarks", e);
    }
    if (int e = store.SetString(kBookmark, line)) return Fail("cannot write the settings", e);
    return 0;
  }
  if (a.size() == 2 && a[1] == "del") {
    if (got != 0) return 0;
    std::vector<std::string> kept;
    for (const std::string& l : lines) {
      if (l != mine) kept.push_back(l);
    }
    if (kept.size() != lines.size()) {
      if (int e = WriteBookmarks(kept, mode)) return Fail("cannot write the bookmarks", e);
    }
    if (int e = store.Remove(kBookmark)) return Fail("cannot write the settings", e);
    return 0;
  }
  if (a.size() == 2 && a[1] == "check") {
    if (got != 0) return 1;
    for (const std::string& l : lines) {
      if (l == mine) return 0;
    }
    return 1;
  }
  return Usage();
}

bool StartName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// "#program# a b" → {program, a, b}; inside the marks "##" stands for one
// '#' of the program's path. Without the marks the first word is the
// program. Empty when there is no program.
std::vector<std::string> SplitCommand(const std::string& command) {
  std::vector<std::string> argv;
  size_t at = command.find_first_not_of(" \t");
  if (at == std::string::npos) return argv;
  if (command[at] == '#') {
    std::string program;
    size_t i = at + 1;
    for (;; ++i) {
      if (i >= command.size()) return {};  // no closing mark
      if (command[i] != '#') {
        program += command[i];
      } else if (i + 1 < command.size() && command[i + 1] == '#') {
        program += '#';
        ++i;
      } else {
        break;
      }
    }
    if (program.empty()) return {};
    argv.push_back(program);
    at = i + 1;
  }
  while ((at = command.find_first_not_of(" \t", at)) != std::string::npos) {
    size_t end = command.find_first_of(" \t", at);
    if (end == std::string::npos) end = command.size();
    argv.push_back(command.substr(at, end - at));
    at = end;
  }
  return argv;
}

int Autorun(const std::vector<std::string>& a) {
  if (a.size() < 3 || !StartName(a[2])) return Usage();
  std::string path = shell::AutostartPath(a[2]);
  if (a[1] == "del" && a.size() <= 4) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail("cannot remove " + path, errno);
    return 0;
  }
  if (a[1] != "add" || a.size() != 4) return Usage();
  std::vector<std::string> argv = SplitCommand(a[3]);
  if (argv.empty()) return Fail("no program in the command");
  std::string exec;
  if (shell::DesktopExec(argv, "", &exec) != 0) {
    return Fail("an autostart entry cannot start " + argv[0] + ": its path holds both '%' and '='");
  }
  std::string text = "[Desktop Entry]\nType=Application\nName=" + shell::DesktopString(a[2]) +
                     "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  if (int e = shell::MakeDirs(path.substr(0, path.rfind('/')))) return Fail("cannot make the autostart folder", e);
  if (int e = settings::WriteFileAtomic(path, text, 0644)) return Fail("cannot write " + path, e);
  return 0;
}

int Flag(const char* name, const std::string& word) {
  if (word != "enable" && word != "disable") return Usage();
  if (int e = settings::Store().SetNumber(name, word == "enable" ? 1 : 0)) return Fail("cannot write the settings", e);
  return 0;
}

int ShellExt(const std::vector<std::string>& a) {
  if (a.size() == 2) return Flag(settings::kMivoExt, a[1]);
  std::string marker = shell::ShellExtMarkerPath();
  if (a.size() == 3 && a[1] == "install") {
    if (int e = settings::ConfigDir().second) return Fail("cannot open the config folder", e);
    if (int e = settings::WriteFileAtomic(marker, a[2] + "\n", 0600)) return Fail("cannot write " + marker, e);
    return 0;
  }
  if (a.size() <= 3 && a[1] == "uninstall") {
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Fail("cannot remove " + marker, errno);
    return 0;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() < 2) return Usage();
  const std::string& what = a[0];
  if (what == "vdisk") return Vdisk(a);
  if (what == "lib") {
    std::cerr << "shutils: libraries are not supported here\n";
    return 2;
  }
  if (what == "autorun") return Autorun(a);
  if (what == "autoupdate" && a.size() == 2) return Flag(settings::kAutoUpdate, a[1]);
  if (what == "shellext") return ShellExt(a);
  if (what == "explorer" && a.size() == 2 && a[1] == "restart") return 0;
  return Usage();
}
