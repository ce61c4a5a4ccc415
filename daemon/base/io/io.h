// Byte streams: the interfaces every body, file and hash stream implements.
//
// Read follows one rule everywhere: it returns the count of bytes placed in
// the buffer and an error; a count above 0 may come with an error (the bytes
// are still valid), and the end of data is the sentinel io::Eof().
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "daemon/base/err/err.h"

namespace io {

// End of data. Compared by identity.
const err::Error& Eof();
// The data ended inside a record that needed more bytes.
const err::Error& UnexpectedEof();
// A bad argument to a stream operation (a negative seek, a bad origin).
const err::Error& InvalidArgument();

class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::pair<size_t, err::Error> Read(void* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::pair<size_t, err::Error> Write(const void* buf, size_t n) = 0;
};

enum Whence { kSeekStart = 0, kSeekCurrent = 1, kSeekEnd = 2 };

class Seeker {
 public:
  virtual ~Seeker() = default;
  // Moves the position; returns the new position.
  virtual std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual err::Error Close() = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class ReadSeeker : public virtual Reader, public virtual Seeker {};
class ReadSeekCloser : public virtual ReadCloser, public virtual ReadSeeker {};
class WriteCloser : public virtual Writer, public virtual Closer {};

// Reads until `n` bytes arrived. Fewer bytes followed by the end give
// UnexpectedEof() (Eof() when nothing was read at all).
std::pair<size_t, err::Error> ReadFull(Reader& r, void* buf, size_t n);

// Copies until the reader's end; Eof() is not an error here.
std::pair<int64_t, err::Error> Copy(Writer& w, Reader& r);

}  // namespace io
