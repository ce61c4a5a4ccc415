// The daemon's one logger.
//
// Lines read "YYYY/MM/DD HH:MM:SS file:line: message\n" (local time, the
// source file's base name). They go to standard error until a sink is set;
// the daemon's entry sets the event channel as the sink. Never log secrets:
// passwords, tokens, URLs that carry tokens.
//
//   MLOG << "[PULL] " << path << " failed: " << e;
//
// A line that nobody takes is not built: MLOG asks first, and when the
// answer is no the operands after it are not evaluated at all. So never put
// work the code relies on into a log statement.
#pragma once

#include <atomic>
#include <functional>
#include <sstream>
#include <string>

namespace mlog {

// Receives every finished line, newline included. Called on the logging
// thread; must not block and must not log.
using Sink = std::function<void(const std::string& line)>;

// Tells whether the sink takes lines now; called once for every line, from
// any thread, before the line is built, and must not block or log.
using Wanted = std::function<bool()>;

// Replaces the sink; an empty function restores standard error. With
// `wanted`, a line is built and handed to the sink only while it says yes.
void SetSink(Sink sink, Wanted wanted = nullptr);

// Formats and emits one line; the caller has asked Enabled() already.
void Output(const char* file, int line, const std::string& message);

// Formats a line without emitting it (used by tests and sinks).
std::string Format(const char* file, int line, const std::string& message);

namespace detail {

struct Target {
  Sink sink;
  Wanted wanted;
};

// The sink in use, null for standard error. A target once set stays alive
// to the end of the process, so a thread that has just read the pointer may
// use it while another replaces it.
extern std::atomic<const Target*> current;

}  // namespace detail

// Whether a line logged now is taken. Standard error takes every line.
inline bool Enabled() {
  const detail::Target* t = detail::current.load(std::memory_order_acquire);
  return t == nullptr || !t->wanted || t->wanted();
}

class Line {
 public:
  Line(const char* file, int line) : file_(file), line_(line) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line() { Output(file_, line_, os_.str()); }

  template <class T>
  Line& operator<<(const T& v) {
    os_ << v;
    return *this;
  }

 private:
  const char* file_;
  int line_;
  std::ostringstream os_;
};

// Turns "MLOG << ..." into an expression of type void, so that the macro
// below is one expression and stays whole inside an if without braces.
struct Voidify {
  void operator&(const Line&) const {}
};

}  // namespace mlog

#define MLOG !::mlog::Enabled() ? (void)0 : ::mlog::Voidify() & ::mlog::Line(__FILE__, __LINE__)
