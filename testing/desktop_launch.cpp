#include "testing/desktop_launch.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "testing/until.h"

namespace mivotest {

bool WriteArgvRecorder(const std::string& path, const std::string& record) {
  // A quote in the record path would end the single-quoted shell string, so such paths are
  // refused.
  if (record.find('\'') != std::string::npos) return false;
  // Written under another name and renamed, so the record is seen whole.
  {
    std::ofstream out(path);
    out << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" << record << ".part' && mv '" << record << ".part' '"
        << record << "'\n";
    if (!out) return false;
  }
  return ::chmod(path.c_str(), 0755) == 0;
}

std::string LaunchDesktopEntry(const std::string& entry, const std::vector<std::string>& files) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (!info) return "GLib does not load " + entry;
  GList* list = nullptr;
  for (const std::string& f : files) list = g_list_append(list, g_file_new_for_path(f.c_str()));
  // A launch is announced on the session bus; with none set, GLib would try
  // to start one.
  const char* bus = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The old value is kept so it can be put back after the launch; a variable that was unset stays
  // unset.
  std::optional<std::string> saved = bus ? std::optional<std::string>(bus) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  GError* error = nullptr;
  std::string result;
  if (!g_app_info_launch(G_APP_INFO(info), list, nullptr, &error)) {
    result = std::string("GLib does not launch ") + entry + ": " + (error ? error->message : "?");
  }
  if (saved) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (error) g_error_free(error);
  g_list_free_full(list, g_object_unref);
  g_object_unref(info);
  return result;
}

std::vector<std::string> RecordedArgv(const std::string& record, std::chrono::milliseconds deadline) {
  struct stat st;
  if (!Until(deadline, [&] { return ::stat(record.c_str(), &st) == 0; })) return {};
  std::ifstream in(record, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  // Each NUL ends one argument. printf '%s\0' puts a NUL after the last argument too, so no empty
  // element is added at the end: "a\0b\0" gives {"a", "b"}.
  for (size_t at = 0; at < text.size();) {
    size_t nul = text.find('\0', at);
    if (nul == std::string::npos) nul = text.size();
    argv.push_back(text.substr(at, nul - at));
    at = nul + 1;
  }
  return argv;
}

}  // namespace mivotest
