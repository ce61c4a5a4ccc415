// A frame connection as the dispatch layer sees it.
#pragma once

#include <string>

#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"

namespace ipc {

// A byte-stream connection. Read is one read (end of input is io::Eof());
// Write writes the whole buffer or fails. Read and Write are used by the
// connection's own thread; Close may be called from any thread and makes the
// owner's pending and later reads and writes fail, without ever freeing the
// descriptor under the owner (it is freed when the object is destroyed).
class Conn : public io::Reader, public io::Writer {
 public:
  virtual err::Error Close() = 0;
  // A description for log lines.
  virtual std::string String() const = 0;
};

// A connection that can be re-opened after a failed write.
class Redialer {
 public:
  virtual ~Redialer() = default;
  virtual err::Error Redial() = 0;
};

}  // namespace ipc
