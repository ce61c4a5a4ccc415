// The frame reader: a byte stream is read frame after frame the way a
// connection's thread reads requests. Checked: every frame read is exactly
// what the stream holds (code, and a body of the header's length, never
// above the maximum); after a bad header nothing more is read; a frame
// written by the client reads back the same. An oversize length must not
// allocate for it (scripts/test.sh runs the target with a malloc limit of
// 8 MiB, and a seed announces the largest body and sends two bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/common.h"
#include "daemon/base/log/log.h"
#include "daemon/ipc/ipc.h"
#include "fuzz/memconn.h"

namespace {

int32_t Le32(const unsigned char* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

// Reads frames until the reader fails and checks each against the stream.
void ReadAll(std::string_view stream, size_t piece) {
  auto conn = std::make_shared<fuzz::MemConn>(stream, piece);
  ipc::Client reader(conn);
  size_t at = 0;  // where the next frame starts
  for (;;) {
    auto [p, e] = reader.RecvPacket();
    if (e) {
      size_t left = stream.size() - at;
      if (left >= common::kHeaderSize) {
        auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
        int32_t tag = Le32(h), len = Le32(h + 8);
        bool valid = tag == common::kFrameMagic && len >= 0 && len <= common::kMaxBody;
        if (!valid) {
          // A bad header ends the connection: not one byte of a body is read.
          FUZZ_CHECK(conn->consumed() == at + common::kHeaderSize);
        } else {
          // Only a short body can fail a valid header.
          FUZZ_CHECK(left < common::kHeaderSize + static_cast<size_t>(len));
        }
      }
      return;
    }
    FUZZ_CHECK(stream.size() - at >= common::kHeaderSize);
    auto* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
    FUZZ_CHECK(Le32(h) == common::kFrameMagic);
    FUZZ_CHECK(p.Code == Le32(h + 4));
    FUZZ_CHECK(static_cast<int64_t>(p.Body.size()) == Le32(h + 8));
    FUZZ_CHECK(p.Body.size() <= static_cast<size_t>(common::kMaxBody));
    FUZZ_CHECK(stream.substr(at + common::kHeaderSize, p.Body.size()) == p.Body);
    at += common::kHeaderSize + p.Body.size();
    FUZZ_CHECK(conn->consumed() == at);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of each read; the rest is the stream.
  size_t piece = data[0] % 32 + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  ReadAll(stream, piece);

  // Writing and reading back: the rest as one body under a code from it.
  int32_t code = stream.size() >= 4 ? Le32(reinterpret_cast<const unsigned char*>(stream.data())) : 0;
  auto out = std::make_shared<fuzz::MemConn>(std::string_view(), 1);
  ipc::Client writer(out);
  FUZZ_CHECK(!writer.SendBytes(code, stream));
  auto back = std::make_shared<fuzz::MemConn>(out->written(), piece);
  ipc::Client reader(back);
  auto [p, e] = reader.RecvPacket();
  FUZZ_CHECK(!e);
  FUZZ_CHECK(p.Code == code);
  FUZZ_CHECK(p.Body == stream);
  FUZZ_CHECK(back->consumed() == out->written().size());
  return 0;
}
