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
// An Exec value that starts argv[0] with the rest of `argv` as its
// arguments, unchanged: each argument in double quotes ('"', '`', '$' and
// '\\' escaped inside, '%' doubled), separated by blanks, then `field_code`
// ("%F", or empty for none), the whole escaped as a string value, in *exec.
// The desktop looks the program up before it turns "%%" back into '%', so a
// program whose path holds a '%' is started through "/usr/bin/env". EINVAL
// for no program, or for one whose path holds a '%' and a '=' (which env
// would take for a variable of the environment); else 0.
int DesktopExec(const std::vector<std::string>& argv, const std::string& field_code, std::string* exec);
// Creates `dir` and its missing parents (0755 less the umask).
int MakeDirs(const std::string& dir);

}  // namespace shell
