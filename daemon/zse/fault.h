// How a fault in a sync-core thread ends the daemon.
//
// A fault (an exception escaping a worker's task, a run loop that cannot go
// on, an internal inconsistency) is never contained: it is handed to the
// process's fault handler, which logs it with the stack and ends the process
// with status -1. The daemon's entry installs its fault logger here; until
// one is set, the fault is logged and the process ends with status -1.
#pragma once

#include <string>

namespace zse {

using FaultHandler = void (*)(const std::string& what);

// Installs the handler (null restores the default). Set it before any
// syncer starts.
void SetFaultHandler(FaultHandler h);

// Hands `what` to the handler; the process ends even if the handler returns.
[[noreturn]] void Fault(const std::string& what);

}  // namespace zse
