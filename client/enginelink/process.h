// Starting and watching the client's helper programs: the daemon and the
// updater are started from argv vectors (never through a shell) and only a
// child this client started is ever signalled.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A program this client started. pid is 0 when there is none, and is
// cleared as soon as the child has been reaped, so that a pid the kernel has
// handed out again is never signalled.
struct ProcessRecord {
  pid_t pid = 0;
};

// Where the client finds its programs and keeps its process-id files.
struct ProgramPaths {
  std::string daemon;    // the daemon program
  std::string updater;   // the updater program
  std::string stateDir;  // per-user 0700 folder: "mivod.pid", "mivoupd.pid", "mivoupd.log"
};

// The programs beside the client; when the client runs from the build tree
// (nothing beside it), the build's daemon and updater.
ProgramPaths DefaultProgramPaths();
// The per-user state folder (see settings::StateDir), created 0700 and
// checked. "" and errno set when it cannot be made safe.
std::string StateFolder();

// Starts `program` with `args` (argv[0] is the program path), the caller's
// environment, the program's folder as working folder and no standard
// input. With `outputFile`, standard output and error go to that file in
// `stateDir` (created 0600 when missing, not truncated, never through a
// link). With `errorFile`, standard error alone goes to that file in
// `stateDir`, emptied first. The child gets no other descriptor of this
// process. Returns the child's pid, 0 on failure (and `error` says why).
pid_t LaunchProcess(const std::vector<std::string>& args, const std::string& outputFile,
                    const std::string& program, const std::string& stateDir, ProcessRecord* record,
                    std::string* error = nullptr, const std::string& errorFile = "");
// The last line of text in `dir`/`name` (read from its last 4 KiB), without
// its line end; "" when there is none.
std::string LastLine(const std::string& dir, const std::string& name);
// Waits up to `ms` until no process holds the daemon's single-instance lock
// (the lock file in the runtime folder); true when it is free or there is
// none.
bool WaitDaemonLockFree(int ms);

// The pid as 4 little-endian bytes in `dir`/`name` (created 0600 or emptied,
// never through a link).
bool WritePidFile(pid_t pid, const std::string& dir, const std::string& name);
// The pid in the first 4 bytes of the file; 0 when it cannot be read.
pid_t ReadPidFile(const std::string& dir, const std::string& name);
// A process with this id exists (a zombie child counts as gone).
bool ProcessExists(pid_t pid);

// Ends the child in `record` (SIGTERM, then SIGKILL after `graceMs`), reaps
// it and clears the record. Nothing is signalled when the record is empty or
// the child was reaped already.
void TerminateChild(ProcessRecord* record, int graceMs = 2000);
// Waits up to `ms` for the child to end by itself (reaping it); true when
// it has ended (or there is none).
bool WaitChildExit(ProcessRecord* record, int ms);
// How long a program that has been asked to quit may take to end by itself.
constexpr int kQuitGraceMs = 2000;
// Reaps the child when it has ended by itself (clearing the record); true
// while it still runs.
bool ChildRunning(ProcessRecord* record);
