/*
 * Supplies the shared end and argument errors plus two loops over Reader and Writer. The errors
 * are function-local statics built once, so callers can compare a returned error with Eof() by
 * identity. ReadFull repeats Read until it has n bytes and converts the end error by how much was
 * read; Copy moves data through a 256 KiB buffer until the reader ends or either side fails.
 */
#include "daemon/base/io/io.h"

#include <vector>

namespace io {

const err::Error& Eof() {
  static const err::Error e = err::New("EOF");
  return e;
}

const err::Error& UnexpectedEof() {
  static const err::Error e = err::New("unexpected EOF");
  return e;
}

const err::Error& InvalidArgument() {
  static const err::Error e = err::New("invalid argument");
  return e;
}

std::pair<size_t, err::Error> ReadFull(Reader& r, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto [k, e] = r.Read(p + got, n - got);
    got += k;
    if (e) {
      // Eof is converted: nothing read gives Eof(), a partial read such as 3 of 6 gives
      // UnexpectedEof(), and a full read gives no error.
      if (e == Eof()) return {got, got == 0 ? Eof() : (got < n ? UnexpectedEof() : nullptr)};
      return {got, e};
    }
  }
  return {got, nullptr};
}

std::pair<int64_t, err::Error> Copy(Writer& w, Reader& r) {
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  for (;;) {
    auto [k, re] = r.Read(buf.data(), buf.size());
    if (k > 0) {
      auto [wk, we] = w.Write(buf.data(), k);
      total += static_cast<int64_t>(wk);
      if (we) return {total, we};
      // A writer that takes fewer bytes without returning an error still ends the copy, with an
      // error.
      if (wk != k) return {total, err::New("short write")};
    }
    // The reader's error is checked only after the bytes that came with it are written; reaching
    // the end counts as success.
    if (re) return {total, re == Eof() ? nullptr : re};
  }
}

}  // namespace io
