// The fault logger: what a thread does with an exception that escapes its
// body. No exception may cross a thread boundary, so every thread body runs
// inside onexit::Run.
#pragma once

#include <atomic>
#include <string>

namespace onexit {

using Hook = void (*)();

// The process-wide fault hook, run inside the catch handler of Run. The
// daemon sets it to panicLog at start.
inline std::atomic<Hook> Default{nullptr};

// Inside a catch handler: logs "WARN: panic(<what>)" and "STACK:" with the
// thread's call stack (also to standard error, which the event channel may
// not reach in time) and ends the process with status -1. Outside one it
// does nothing.
void panicLog();

// The current thread's call stack, one frame per line.
std::string Stack();

// Runs body; an exception escaping it goes to Default (to panicLog when
// none is set).
template <class F>
void Run(F&& body) {
  try {
    body();
  } catch (...) {
    Hook h = Default.load();
    (h ? h : panicLog)();
  }
}

}  // namespace onexit
