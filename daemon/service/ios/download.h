// Downloads: the ranged GET of a download address, and the resumable reader
// that turns it into a seekable stream surviving broken connections and
// expired addresses.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"
#include "daemon/base/rpc/rpc.h"

namespace ios {

// A GET of `url` with the cookie "sid" and the header "Range: bytes=<from>-"
// (followed by to - 1 when to > 0; `to` is exclusive). No bearer token; the
// reply is returned as it came.
std::pair<rpc::ResponsePtr, err::Error> GetRange(const std::string& url, const std::string& sid, int64_t from,
                                                 int64_t to, const rpc::Client& client = rpc::DefaultClient());

// One fetch of a download address.
struct DoGetRet {
  std::string URL;    // the address to GET; empty: none yet
  Json::Value Data;   // the file-system service's reply, for the caller
  int32_t Code = 0;
  bool Unresumable = false;  // the file is gone or changed (608, 610, 612)
};

// The source of download addresses (the file-system client).
class Getter {
 public:
  virtual ~Getter() = default;
  virtual std::pair<DoGetRet, err::Error> DoGet(const std::string& request_url) = 0;
};

// A seekable stream over a remote file. The address is fetched lazily and
// kept until it expires (704) or the file turns out unresumable; the reply
// body is opened lazily at the current offset and dropped after every error,
// end of data, seek or close. One thread at a time.
class ResumableReader : public io::ReadSeekCloser {
 public:
  // `getter` must outlive the reader. No request is made yet.
  ResumableReader(std::string request_url, std::string sid, Getter& getter,
                  const rpc::Client& client = rpc::DefaultClient());
  ~ResumableReader() override;  // waits for bodies still closing
  ResumableReader(const ResumableReader&) = delete;
  ResumableReader& operator=(const ResumableReader&) = delete;

  // Fetches the address (and with it the file's record in Ret.Data) without
  // starting the transfer, when no body is open.
  err::Error Request();

  std::pair<size_t, err::Error> Read(void* p, size_t n) override;
  // whence 0 or 1. Makes no request: the next read reopens at the position.
  std::pair<int64_t, err::Error> Seek(int64_t offset, int whence) override;
  // Drops the open body without waiting for the network. The reader may be
  // read again afterwards. Always succeeds.
  err::Error Close() override;

  std::string RequestURL;
  std::string Sid;
  DoGetRet Ret;  // the last address fetch

 private:
  err::Error doRequest(bool read_data);
  std::pair<size_t, err::Error> readOnce(void* p, size_t n);
  void dropBody();

  Getter* getter_;
  rpc::Client client_;
  rpc::ResponsePtr body_;
  int64_t offset_ = 0;
  std::vector<std::thread> closers_;
};

// How many 704 replies in a row one open accepts before it fails with 704.
constexpr int kMaxExpiredInARow = 3;

}  // namespace ios
