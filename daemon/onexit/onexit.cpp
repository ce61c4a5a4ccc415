/*
 * Reports an exception that escaped a thread body. panicLog names the exception, takes the call
 * stack from Stack, writes both to the log and to standard error, and ends the process.
 */
#include "daemon/onexit/onexit.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "daemon/base/log/log.h"

namespace onexit {

std::string Stack() {
  void* frames[64];
  // At most 64 frames are taken, so a deeper stack is cut off.
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // When backtrace_symbols fails, names is null and each frame shows as "?".
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

void panicLog() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return;
  std::string what = "unknown";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::string stack = Stack();
  MLOG << "WARN: panic(" << what << ")\n";
  MLOG << "STACK:\n" << stack;
  std::fprintf(stderr, "WARN: panic(%s)\nSTACK:\n%s", what.c_str(), stack.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  // Other threads may hold locks: end without running destructors.
  ::_exit(-1);
}

}  // namespace onexit
