// A scripted stand-in for the daemon and the updater, played by the fake
// program (fake_program.cpp) for tests that draw how the helpers behave.
// The test writes dir/<name>.script ("mivod" or "mivoupd"); the program reads
// it once as it starts and again at each request, so the test changes the
// behaviour at any moment. Every program started records itself as
// dir/pids/<name>-<pid>, holding its start time (as /proc/<pid>/stat has
// it), so the test can tell whether any outlives the client, even once the
// pid names another process.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace linktest {

struct Script {
  std::string socket;            // where it listens
  std::string start = "ok";      // ok | fail (ends at once, saying why) | silent (takes connections, reads nothing)
  std::string mode = "answer";   // answer | slow | trickle | hang (reads, never answers) | die (ends on a request)
  int delayMs = 0;               // slow: before each reply
  int trickleMs = 0;             // trickle: between two bytes of a reply
  int state = 0;                 // daemon: the sync state it reports
  std::string version;           // updater: the version its check finds ("": the check fails)
  int polls = 0;                 // updater: state polls a download takes
  bool downloadOk = true;        // updater: a download ends downloaded, else idle
  bool installOk = true;         // updater: an install succeeds
};

std::string FormatScript(const Script& s);
Script ParseScript(const std::string& text);
// Replaces dir/<name>.script whole.
bool WriteScript(const std::string& dir, const std::string& name, const Script& s);
bool ReadScript(const std::string& dir, const std::string& name, Script* s);
// The programs that were started under `name` ("" for all), from their
// records, in no particular order.
struct Started {
  pid_t pid = 0;
  std::string startTime;
};
std::vector<Started> StartedPrograms(const std::string& dir, const std::string& name = "");
// A process's start time from /proc/<pid>/stat, with its state letter
// before it ("R 12345"); "" when there is no such process.
std::string ProcessStart(pid_t pid);

// The fake program's body in scripted mode: `argv0` names the role.
int RunScripted(const char* dir, const char* argv0);

}  // namespace linktest
