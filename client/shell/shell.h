// The client's road to the desktop: the shell tool `shutils` (file-manager
// bookmark, start at log-in, the automatic-update and overlay switches),
// the sync folder's icon, opening folders, moving the sync folder,
// the client's flags in the settings store, and short names for menus.
//
// None of these shows a message; each returns success or failure and runs
// on its caller's thread, blocking it while a program it started runs,
// except where said (the openers do not wait for the file manager).
// Command lines are argv vectors: no shell and no quoting anywhere, so a '"'
// or ';' in a folder name stays part of the name. Strings are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace shell {

// Starts argv[0] (looked up in PATH when it has no '/') with the rest as its
// arguments, the caller's environment and current folder, no descriptor but
// standard input, output and error inherited, every signal unblocked and at
// its default action, and waits for it without a
// time limit. Stores its exit status (128 + the signal when a signal ended
// it) in *exit_code when given. 0, or the error that kept it from starting.
int RunHelperCommand(int* exit_code, const std::vector<std::string>& argv);
// RunHelperCommand that waits at most `timeout_ms`: a program still running
// then is killed (SIGKILL) and reaped, and ETIMEDOUT returned.
int RunHelperCommandFor(int* exit_code, const std::vector<std::string>& argv, int timeout_ms);
// Starts a program as RunHelperCommand does without waiting for it: a
// background thread reaps it when it ends. 0, or the error that kept it
// from starting.
int StartHelperCommand(const std::vector<std::string>& argv);

// The folder of the running program (no trailing '/') and its full path.
std::string ProgramDir();
std::string ProgramPath();
// A program the client starts ("mivod", "shutils", "sendto", ...): beside
// the running program; when the program runs from the build tree and no
// program of that name is beside it, where the build puts it (the build
// tree's `buildFolder`).
std::string HelperPath(const std::string& name, const std::string& buildFolder = "tools");
// The shell tool: HelperPath("shutils") unless SetShellToolPath named
// another (tests).
std::string ShellToolPath();
void SetShellToolPath(const std::string& path);

// Shell-tool operations: true exactly when the tool started and exited 0.
// Trailing '/' are removed from folder and icon.
bool AddToMyComputer(const std::string& name, const std::string& tip, const std::string& folder,
                     const std::string& icon);  // runs RemoveFromMyComputer first
bool RemoveFromMyComputer();
bool IsInMyComputer();
bool AddToLibrary(const std::string& name, const std::string& folder,
                  const std::string& icon);  // runs RemoveFromLibrary first
bool RemoveFromLibrary(const std::string& name);
bool IsInLibrary(const std::string& name);
// command: "#" program "# --autorun" and the extra daemon arguments. The
// running program at its head is handed to the tool as
// MarkStartupProgram(command, ProgramPath()).
bool SetStartup(const std::string& command, bool enable);
// `command` with each '#' of `program` written "##" when the command begins
// with "#" program "#", so that the tool finds the program's end even when
// its path holds a '#'; any other command unchanged.
std::string MarkStartupProgram(const std::string& command, const std::string& program);
bool SetAutoUpdate(bool enable);
bool EnableShellExt(bool enable);
// Runs nothing when the overlay's installed state and the user's wish
// already equal `install`; else installs or uninstalls it and restarts the
// file manager, true when the restart exited 0.
bool InstallShellExt(bool install);

// Flags in the settings store: the number exists, can be read and is not 0.
bool ReadRegistryFlag(const std::string& name);
bool IsAutoUpdateEnabled();
// installed: the overlay marker exists; wanted: the `MivoExt` flag. A null
// output is skipped.
void GetShellExtState(bool* installed, bool* wanted);
// The log-in autostart entry the shell tool writes exists.
bool IsStartupEnabled();

// What the shell tool keeps, one definition for the tool and the client.
std::string BookmarksPath();                      // the GTK bookmark list
std::string AutostartPath(const std::string& name);  // XDG autostart entry of a start name
std::string ShellExtMarkerPath();                 // present: the overlay is installed
std::string ShellExtLibraryPath();                // the overlay library named to the tool

// Gives `folder` the picture `icon_file` as its icon in the GTK file
// managers: GIO's metadata::custom-icon, set by `gio set` (started, not
// waited for). No Desktop.ini is written: no Linux file manager reads one;
// a Desktop.ini that an earlier version wrote there (its exact four lines)
// is removed, any other is left alone. False when `folder` is not a folder
// or gio cannot start.
bool SetFolderIcon(const std::string& icon_file, const std::string& folder);
// UTF-16 to the text encoding of the system, which is UTF-8 here; an unpaired
// surrogate becomes '?'.
std::string WideToAnsi(const std::u16string& text);

// Shows a folder in the file manager with xdg-open. A path ending in '/'
// opens that folder; any other path opens the folder that holds it, so a
// file is never opened or run. Does not wait for xdg-open, which may run the
// file manager in the foreground. False when that folder does not exist or
// xdg-open cannot start.
bool OpenInExplorer(const std::string& path);

// Asks the desktop's file manager (D-Bus org.freedesktop.FileManager1 on
// the session bus) to show `file` selected in its folder. Waits for the
// answer at most `timeout_ms`; true when a file manager answered.
bool SelectInFileManager(const std::string& file, int timeout_ms);
// Shows `file` selected in its folder (SelectInFileManager), or else opens
// its folder (OpenInExplorer), on a thread of its own: returns at once.
void ShowFileInFileManager(const std::string& file);
// "file://" and the absolute path, bytes other than letters, digits,
// "-._~/" percent-encoded.
std::string FileUri(const std::string& path);

// Progress of a move that copies: bytes copied so far and in all. Returning
// false cancels the move.
using MoveProgress = std::function<bool(uint64_t done, uint64_t total)>;
// Moves the folder `from` to `to` (trailing '/' removed from both): by
// rename, else (another file system) by a copy that is checked before the
// source is removed. Refused before anything moves: a target inside the
// source or the source inside the target, a missing source, a target that
// exists and is not an empty folder. A failed or cancelled copy removes what
// it made and leaves the source whole.
bool MoveFolder(const std::string& from, const std::string& to, const MoveProgress& progress = {});

// `path` without its trailing '/' ("/" itself stays).
std::string TrimSlashes(std::string path);

// "linux": the value of "os" in the updater's requests.
std::string GetOsFamilyName();
// A source of 40 characters or more becomes its first 15 characters, "..."
// and its last 15 in *destination (0); a shorter one leaves *destination
// alone (1). Characters are Unicode code points of the UTF-8 text.
int ShortenPath(const std::string& source, std::string* destination);
// 0 when the file was removed, else the error.
int RemoveFile(const std::string& path);

}  // namespace shell
