#include "daemon/zse/fault.h"

#include <cstdlib>
#include <stdexcept>

#include "daemon/onexit/onexit.h"

namespace zse {

void Fault(const std::string& what) {
  // The fault logger reports the exception being handled, so hand it one.
  onexit::Run([&] { throw std::runtime_error(what); });
  std::_Exit(-1);  // a hook that returned
}

}  // namespace zse
