// An in-memory ipc::Conn for the fuzz targets: reads come from a fixed byte
// string in pieces of at most `piece` bytes (so partial reads are exercised),
// writes are collected.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "daemon/base/io/io.h"
#include "daemon/ipc/conn.h"

namespace fuzz {

class MemConn : public ipc::Conn {
 public:
  MemConn(std::string_view in, size_t piece) : in_(in), piece_(piece == 0 ? 1 : piece) {}

  std::pair<size_t, err::Error> Read(void* buf, size_t n) override {
    if (closed_) return {0, io::Eof()};
    if (pos_ == in_.size()) return {0, io::Eof()};
    size_t k = std::min({n, piece_, in_.size() - pos_});
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return {k, nullptr};
  }
  std::pair<size_t, err::Error> Write(const void* buf, size_t n) override {
    out_.append(static_cast<const char*>(buf), n);
    return {n, nullptr};
  }
  err::Error Close() override {
    closed_ = true;
    return nullptr;
  }
  std::string String() const override { return "memory"; }

  size_t consumed() const { return pos_; }
  const std::string& written() const { return out_; }

 private:
  std::string_view in_;
  size_t piece_;
  size_t pos_ = 0;
  std::string out_;
  bool closed_ = false;
};

// Aborts with a message: libFuzzer reports the abort as a crash with the input.
[[noreturn]] inline void Fail(const char* what) {
  fprintf(stderr, "invariant broken: %s\n", what);
  abort();
}

#define FUZZ_CHECK(cond)                 \
  do {                                   \
    if (!(cond)) ::fuzz::Fail(#cond);    \
  } while (0)

// Routes log lines nowhere: the decoders log what they refuse.
void QuietLog();

}  // namespace fuzz
