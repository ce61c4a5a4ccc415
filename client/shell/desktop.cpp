/*
 * Writes the client's XDG send-to entry and sets a folder's icon. SetFolderIcon removes a
 * Desktop.ini only when WrittenByUs accepts its exact text, then starts gio.
 * CSendtoMgr::CreateLink checks the name with PlainFileName, creates the folder GetSpecialFolder
 * gives with MakeDirs, builds Exec with DesktopExec and the other values with DesktopString, and
 * writes the entry with settings::WriteFileAtomic.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/settings/settings.h"
#include "client/shell/desktop_entry.h"
#include "client/shell/sendto_mgr.h"
#include "client/shell/shell.h"

namespace shell {
namespace {

constexpr const char* kIniHead = "[.ShellClassInfo]";

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// A Desktop.ini an earlier version wrote: its four lines, each the key written.
bool WrittenByUs(const std::string& text) {
  static const char* const keys[] = {kIniHead, "IconFile=", "IconIndex=", "InfoTip="};
  // Walks the text one line at a time: each key must open the line at `at`, and that line must end
  // in "\r\n" before `at` moves past it. Example:
  // "[.ShellClassInfo]\r\nIconFile=i\r\nIconIndex=0\r\nInfoTip=t\r\n" passes, while a fifth line
  // or a missing final "\r\n" fails.
  size_t at = 0;
  for (const char* key : keys) {
    std::string k = key;
    size_t end = text.find("\r\n", at);
    if (text.compare(at, k.size(), k) != 0 || end == std::string::npos) return false;
    at = end + 2;
  }
  return at == text.size();
}

bool PlainFileName(const std::string& name) {
  // Rejects "." and "..", any '/' and any line break, so `name`.desktop is a single entry directly
  // in the folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !HasLineBreak(name);
}

}  // namespace

bool SetFolderIcon(const std::string& icon_file, const std::string& folder) {
  const std::string dir = TrimSlashes(folder);
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string ini = dir + "/Desktop.ini";
  std::string old;
  // lstat rather than stat, together with S_ISREG, means a symbolic link named Desktop.ini is
  // neither read nor removed.
  if (::lstat(ini.c_str(), &st) == 0 && S_ISREG(st.st_mode) && settings::ReadFile(ini, &old) == 0 && WrittenByUs(old))
    ::unlink(ini.c_str());
  std::string path = dir[0] == '/' ? dir : "./" + dir;  // no option, whatever its name
  // True once gio has started; its exit status is not waited for, so a gio that fails still gives
  // true.
  return StartHelperCommand({"gio", "set", "-t", "string", path, "metadata::custom-icon", FileUri(icon_file)}) == 0;
}

std::string DesktopString(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

int DesktopExec(const std::vector<std::string>& argv, const std::string& field_code, std::string* exec) {
  if (argv.empty() || argv[0].empty()) return EINVAL;
  std::vector<std::string> words = argv;
  if (argv[0].find('%') != std::string::npos) {
    if (argv[0].find('=') != std::string::npos) return EINVAL;
    // Example: {"/opt/a%b/run", "x"} becomes "/usr/bin/env" "/opt/a%%b/run" "x" before the field
    // code.
    words.insert(words.begin(), "/usr/bin/env");
  }
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : word) {
      // Example: the word a"b becomes "a\"b"; DesktopString below then doubles that backslash.
      if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
      if (c == '%') line += '%';
      line += c;
    }
    line += '"';
  }
  // The field code is added after the quoting, so its '%' stays single and the desktop expands it.
  if (!field_code.empty()) line += " " + field_code;
  *exec = DesktopString(line);
  return 0;
}

int MakeDirs(const std::string& dir) {
  // Searching from index 1 skips the leading '/' of an absolute path: "/a/b" makes "/a", then
  // "/a/b"; "a/b" makes "a", then "a/b".
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = slash == std::string::npos ? dir : dir.substr(0, slash);
    // EEXIST is accepted because a prefix may already exist; a file of that name also gives
    // EEXIST, which the check below reports as ENOTDIR.
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) break;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool CSendtoMgr::GetSpecialFolder(int folder_id, std::string* path) const {
  if (folder_id != kSendTo) return false;
  *path = settings::DataHome() + "/applications/";
  return true;
}

bool CSendtoMgr::LinkExists(int folder_id, const std::string& name) const {
  std::string dir;
  if (!PlainFileName(name) || !GetSpecialFolder(folder_id, &dir)) return false;
  struct stat st;
  return ::lstat((dir + name + ".desktop").c_str(), &st) == 0;
}

int CSendtoMgr::CreateLink(const std::string& target, const std::string& name, int folder_id,
                           const std::string& description, const std::string& icon_path, int icon_index) const {
  std::string dir;
  if (!PlainFileName(name) || !GetSpecialFolder(folder_id, &dir)) return 0;
  if (MakeDirs(dir.substr(0, dir.size() - 1)) != 0) return 0;
  std::vector<std::string> argv{target == "_this" ? ProgramPath() : target};
  argv.insert(argv.end(), linkArguments.begin(), linkArguments.end());
  std::string exec;
  if (DesktopExec(argv, "%F", &exec) != 0) return 0;
  std::string text = "[Desktop Entry]\nType=Application\nName=" + DesktopString(name) +
                     "\nComment=" + DesktopString(description) + "\nExec=" + exec + "\n";
  if (!icon_path.empty()) text += "Icon=" + DesktopString(icon_path) + "\n";
  // Offered for every file and folder, never listed as an application.
  text += "MimeType=application/octet-stream;inode/directory;\nNoDisplay=true\nTerminal=false\n";
  return settings::WriteFileAtomic(dir + name + ".desktop", text, 0644) == 0 ? 1 : 0;
}

}  // namespace shell
