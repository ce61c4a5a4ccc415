/*
 * Turns a remote file into a seekable stream that survives dropped connections and expired
 * download addresses. Read goes through readOnce to doRequest. doRequest fetches an address from
 * the Getter when none is kept, then sends GetRange from offset_ and keeps the reply as body_. Any
 * read error drops body_, so the next read reopens at offset_. Seek only moves offset_ and hands
 * the open body to a closer thread, and the destructor joins every such thread.
 */
#include "daemon/service/ios/download.h"

#include "daemon/base/api/api.h"
#include "daemon/base/log/log.h"
#include "daemon/service/ios/errors.h"

namespace ios {

std::pair<rpc::ResponsePtr, err::Error> GetRange(const std::string& url, const std::string& sid, int64_t from,
                                                 int64_t to, const rpc::Client& client) {
  rpc::Request req;
  req.method = "GET";
  req.url = url;
  req.private_path = true;  // a download address is a capability
  // With from 100 and to 200 the header is "bytes=100-199". With to 0 it is "bytes=100-", which
  // asks for everything from the offset on.
  std::string range = "bytes=" + std::to_string(from) + "-";
  if (to > 0) range += std::to_string(to - 1);
  req.headers.emplace_back("Cookie", "sid=" + sid);
  req.headers.emplace_back("Range", std::move(range));
  return client.Do(req);
}

ResumableReader::ResumableReader(std::string request_url, std::string sid, Getter& getter,
                                 const rpc::Client& client)
    : RequestURL(std::move(request_url)), Sid(std::move(sid)), getter_(&getter), client_(client) {}

ResumableReader::~ResumableReader() {
  // The current body is released before the joins, and the joins wait for the closer threads
  // started by earlier seeks and closes.
  body_.reset();
  for (auto& t : closers_) t.join();
}

err::Error ResumableReader::Request() {
  // With a body open the address is already known, so nothing is fetched again.
  if (body_) return nullptr;
  return doRequest(false);
}

err::Error ResumableReader::doRequest(bool read_data) {
  // expired counts the 704 replies met by this one call; it starts at zero on each call.
  for (int expired = 0;;) {
    if (Ret.URL.empty()) {
      // A fetch that came back unresumable leaves Ret.URL empty with the flag set, so later calls
      // stop here without asking the Getter again.
      if (Ret.Unresumable) return EIoUnresumable();
      auto [r, e] = getter_->DoGet(RequestURL);
      // Ret is replaced even when the fetch failed, so that the Unresumable flag of a failed fetch
      // sticks.
      Ret = std::move(r);
      if (e) {
        if (Ret.Unresumable) {
          MLOG << "ResumableReader unresumable: " << e << " - " << RequestURL;
          return EIoUnresumable();
        }
        MLOG << "ResumableReader.Get failed: " << e << " - " << RequestURL;
        return e;
      }
      // A fetch that reports success but gives no address counts as an unexpected reply.
      if (Ret.URL.empty()) {
        err::Error none = api::Errno(api::EUnexceptedResponse);
        MLOG << "ResumableReader.Get failed: " << none << " - " << RequestURL;
        return none;
      }
    }
    // Request stops here: the address and Ret.Data are known, and no transfer has started.
    if (!read_data) return nullptr;

    // The address may carry a credential: it is never logged.
    auto [resp, e] = GetRange(Ret.URL, Sid, offset_, 0, client_);
    if (e) {
      MLOG << "ResumableReader.GetRange failed: " << e;
      return e;
    }
    const int status = resp->status;
    if (status / 100 == 2) {
      // A server that ignores the range would send the whole file, which
      // must not land at the offset.
      if (offset_ > 0 && status != 206) {
        err::Error bad = api::Errno(api::ENetwork);
        MLOG << "ResumableReader.GetRange failed: range not honoured (status " << status << ")";
        return bad;
      }
      body_ = std::move(resp);
      return nullptr;
    }
    // Only three 704 replies in a row are accepted. The first and second each clear the address
    // and loop to fetch a new one; the third gives 3 < 3 false and fails.
    if (status == kEExpired && ++expired < kMaxExpiredInARow) {
      Ret.URL.clear();
      MLOG << "ResumableReader: url expired, retry";
      continue;
    }
    // The expired address is forgotten even on failure, so the next open fetches a new one.
    if (status == kEExpired) Ret.URL.clear();
    // The HTTP status itself becomes the error code.
    err::Error bad = api::Errno(status);
    MLOG << "ResumableReader.GetRange failed: " << bad;
    return bad;
  }
}

std::pair<size_t, err::Error> ResumableReader::readOnce(void* p, size_t n) {
  if (!body_) {
    if (err::Error e = doRequest(true)) return {0, e};
  }
  auto [got, e] = body_->body->Read(p, n);
  // offset_ advances by whatever arrived, even with an error, so a reopen resumes after the bytes
  // already delivered.
  offset_ += static_cast<int64_t>(got);
  // Every error, end of data included, drops the body; the next call opens a new range request at
  // offset_.
  if (e) body_.reset();
  return {got, e};
}

std::pair<size_t, err::Error> ResumableReader::Read(void* p, size_t n) {
  auto [got, e] = readOnce(p, n);
  // There is one retry, and only when the failed read delivered nothing and the error is neither
  // end of data nor unresumable. For a broken connection the first readOnce drops the body, and
  // the second reopens at the same offset.
  if (e && got == 0 && e != io::Eof() && !e.Is(EIoUnresumable())) return readOnce(p, n);
  return {got, e};
}

std::pair<int64_t, err::Error> ResumableReader::Seek(int64_t offset, int whence) {
  int64_t pos;
  // Only positions from the start or from the current offset are accepted; any other whence fails.
  if (whence == io::kSeekStart) {
    pos = offset;
  } else if (whence == io::kSeekCurrent) {
    pos = offset_ + offset;
  } else {
    MLOG << "ResumableReader.Seek: invalid arguments";
    return {0, io::InvalidArgument()};
  }
  if (pos < 0) {
    MLOG << "ResumableReader.Seek: invalid arguments";
    return {0, io::InvalidArgument()};
  }
  // Staying at the same position keeps the open body, so the transfer continues without a new
  // request.
  if (pos == offset_) return {pos, nullptr};
  offset_ = pos;
  // The old body belongs to the previous position; the next read opens a new range.
  dropBody();
  return {pos, nullptr};
}

void ResumableReader::dropBody() {
  if (!body_) return;
  // Closing a body in the middle of a transfer may wait for the network;
  // the reader's thread does not. The thread is joined at the latest when
  // the reader goes away.
  closers_.emplace_back([resp = std::move(body_)]() mutable { resp.reset(); });
}

// Ret is kept, so a read after Close reuses the known address.
err::Error ResumableReader::Close() {
  if (body_) {
    MLOG << "ResumableReader terminating ...";
    dropBody();
    MLOG << "ResumableReader terminated!";
  }
  return nullptr;
}

}  // namespace ios
