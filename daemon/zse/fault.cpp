#include "daemon/zse/fault.h"

#include <atomic>
#include <cstdlib>

#include "daemon/base/log/log.h"

namespace zse {
namespace {

void DefaultHandler(const std::string& what) { MLOG << "WARN: panic(" << what << ")"; }

std::atomic<FaultHandler> handler{DefaultHandler};

}  // namespace

void SetFaultHandler(FaultHandler h) { handler.store(h != nullptr ? h : DefaultHandler); }

void Fault(const std::string& what) {
  handler.load()(what);
  std::_Exit(-1);
}

}  // namespace zse
