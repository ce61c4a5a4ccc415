// The daemon's one logger.
//
// Lines read "YYYY/MM/DD HH:MM:SS file:line: message\n" (local time, the
// source file's base name). They go to standard error until a sink is set;
// the daemon's entry sets the event channel as the sink. Never log secrets:
// passwords, tokens, URLs that carry tokens.
//
//   MLOG << "[PULL] " << path << " failed: " << e;
#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace mlog {

// Receives every finished line, newline included. Called on the logging
// thread; must not block and must not log.
using Sink = std::function<void(const std::string& line)>;

// Tells whether the sink takes lines now; called for every line, from any
// thread, and must not block or log.
using Wanted = std::function<bool()>;

// Replaces the sink; an empty function restores standard error. With
// `wanted`, a line is formatted and handed to the sink only while it says
// yes.
void SetSink(Sink sink, Wanted wanted = nullptr);

// Formats and emits one line.
void Output(const char* file, int line, const std::string& message);

// Formats a line without emitting it (used by tests and sinks).
std::string Format(const char* file, int line, const std::string& message);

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

}  // namespace mlog

#define MLOG ::mlog::Line(__FILE__, __LINE__)
