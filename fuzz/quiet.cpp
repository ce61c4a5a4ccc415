/*
 * Installs a log sink that drops every line, silencing decoder logging.
 */
#include "daemon/base/log/log.h"
#include "fuzz/memconn.h"

namespace fuzz {

void QuietLog() {
  mlog::SetSink([](const std::string&) {});
}

}  // namespace fuzz
