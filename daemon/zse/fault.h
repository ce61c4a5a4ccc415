// How a fault in a sync-core thread ends the daemon.
//
// A fault (an exception escaping a worker's task, a run loop that cannot go
// on, an internal inconsistency) is never contained: it goes to the process's
// fault logger (onexit), which logs it with the stack and ends the process
// with status -1.
#pragma once

#include <string>

namespace zse {

// Raises `what` as a fault; the process ends.
[[noreturn]] void Fault(const std::string& what);

}  // namespace zse
