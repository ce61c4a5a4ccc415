// Runs the real mivod as a child process with a private environment: its
// own HOME and XDG_RUNTIME_DIR (0700) under a temporary folder, standard
// output and error captured to files. Every wait has a deadline.
//
//   mivotest::Mivod d;
//   ASSERT_TRUE(d.Start({"-l"}));
//   ASSERT_TRUE(d.WaitForSocket());
//   int fd = d.Dial();
//   ...
//   d.Signal(SIGTERM);
//   EXPECT_EQ(d.WaitExit(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mivotest {

class Mivod {
 public:
  static constexpr std::chrono::seconds kDeadline{20};

  // Makes the private folders; the process is not started yet.
  Mivod();
  // Kills a process still running, reaps it, removes the folders.
  ~Mivod();
  Mivod(const Mivod&) = delete;
  Mivod& operator=(const Mivod&) = delete;

  // Starts `binary` (default: the built mivod) with args; extra environment
  // variables are added to the private ones. False when it cannot start.
  bool Start(const std::vector<std::string>& args = {"-l"},
             const std::map<std::string, std::string>& env = {}, const std::string& binary = "");
  // Runs one more program (default: a second mivod) in the same
  // environment and waits for its exit status; its output goes to the files
  // named by `out`/`err` (relative to Root()).
  std::optional<int> RunAnother(const std::vector<std::string>& args, const std::string& out,
                                const std::string& err, const std::string& binary = "");

  // Waits until the socket accepts connections.
  bool WaitForSocket(std::chrono::milliseconds deadline = kDeadline);
  // Waits until standard output holds `text`.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds deadline = kDeadline);
  // Sends a signal to the process.
  bool Signal(int sig);
  // Waits for the exit: the exit status (0-255), or nullopt after the
  // deadline or when a signal ended the process (Ended says which). Once
  // the process is reaped its pid is forgotten: the kernel hands it out
  // again, and a later Signal or the destructor must not reach another
  // process.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline = kDeadline);
  // How the last reaped process ended: "exit status 255", "signal 11
  // (SIGSEGV)" (", core dumped" when it did); "" while none was reaped.
  const std::string& Ended() const { return ended_; }

  // A new connection to the daemon's socket (peer checked), or -1.
  int Dial() const;
  // Frame codes of a log subscription: one line each, and the notice sent
  // where lines were dropped (the subscriber's mailbox was full).
  static constexpr int32_t kLogEvent = 0x40000000;
  static constexpr int32_t kDropNotice = 0x8FFF;
  // A new connection that has asked for the daemon's log lines with the
  // log-access `code` (letters and digits); the subscription's reply comes
  // first, then the log frames. -1 when it cannot connect or ask.
  int DialLog(const std::string& code) const;

  std::string Stdout() const { return ReadFile(root_ + "/stdout"); }
  std::string Stderr() const { return ReadFile(root_ + "/stderr"); }
  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }
  const std::string& RuntimeDir() const { return runtime_; }
  std::string SocketPath() const { return runtime_ + "/mivo.engine"; }
  pid_t Pid() const { return pid_; }

  static std::string ReadFile(const std::string& path);
  // The built mivod.
  static std::string Binary();

 private:
  pid_t Spawn(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env, const std::string& out, const std::string& err);
  // Waits for `pid`'s end: false after the deadline; else its wait status.
  static bool Reap(pid_t pid, std::chrono::milliseconds deadline, int* status);
  static std::optional<int> ExitStatus(int status);
  static std::string Describe(int status);

  std::string root_, home_, runtime_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  std::string ended_;
};

}  // namespace mivotest
