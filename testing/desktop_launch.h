// Desktop entries as the desktop reads them: loaded and launched by GLib,
// with a stand-in program that records how it was started.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mivotest {

// Writes an executable stand-in at `path` that, when started, writes its
// own path (as it was started) and its arguments to `record`.
bool WriteArgvRecorder(const std::string& path, const std::string& record);

// Loads the desktop entry file `entry` with GLib and launches it with
// `files` for its file field code. Empty on success, else what failed.
// GLib is kept off any session bus meanwhile.
std::string LaunchDesktopEntry(const std::string& entry, const std::vector<std::string>& files);

// Waits up to `deadline` for `record` and gives what the recorder wrote
// there: its path, then its arguments. Empty when nothing came.
std::vector<std::string> RecordedArgv(const std::string& record,
                                      std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace mivotest
