// Writing XDG desktop entries (autostart entries, the send-to entry): values
// escaped as the Desktop Entry format wants them, so a name or path never
// adds a line or a key, and an Exec value that hands each argument over
// unchanged.
#pragma once

#include <string>
#include <vector>

namespace shell {

// A string value: '\\', newline, tab and carriage return escaped.
std::string DesktopString(const std::string& value);
// An Exec value: each argument in double quotes ('"', '`', '$' and '\\'
// escaped inside, '%' doubled), separated by blanks, then `field_code`
// ("%F", or empty for none), the whole escaped as a string value.
std::string DesktopExec(const std::vector<std::string>& argv, const std::string& field_code = "");
// Creates `dir` and its missing parents (0755 less the umask).
int MakeDirs(const std::string& dir);

}  // namespace shell
