/*
 * Implements the transfer service client declared in the header. Service calls make channels,
 * query chunk keys and get upload addresses. Channel calls build "/chan/<id>/..." URLs for create,
 * put, key-based and stat requests. UploadEx and ResumableUploadEx drive those calls in order over
 * one reader. The resumable path chains a fresh start (plain, or key-based through tryFastUpload),
 * a Stat to learn the resume position, a WriteAt from there, and a channel refresh when the
 * service drops the channel. Channels keeps idle channels for reuse under one mutex.
 */
#include "daemon/service/ios/channel.h"

#include "daemon/base/api/api.h"
#include "daemon/base/log/log.h"
#include "daemon/service/ios/metric.h"

#include <cinttypes>
#include <cstdio>

namespace ios {
namespace {

// Reply of "/mkchan"; WireFields binds the JSON names "id" and "chunkSize" to the members.
struct MkchanReply {
  std::string Id;
  int32_t ChunkSize = 0;
  static auto WireFields() {
    return std::make_tuple(wire::F("id", &MkchanReply::Id), wire::F("chunkSize", &MkchanReply::ChunkSize));
  }
};

// Hands the final reply's "data" to the caller.
void keepData(const PutReply& r, Json::Value* result) {
  // A null result, or a reply without data, leaves *result untouched, so an earlier reply's data
  // stays there.
  if (result && !r.Data.isNull()) *result = r.Data;
}

// Cancellation and unresumable errors end an upload at once instead of using another retry pass.
bool stops(const err::Error& e) { return e.Is(EIoCanceled()) || e.Is(EIoUnresumable()); }

// Code returned when the failure is local (a seek, or no keys from the key thread) and no service
// reply supplies one.
constexpr int kFunctionFail = 599;

}  // namespace

void RegisterErrnos() {
  api::RegisterErrno({
      {kEInvalidChan, "invalid chan"},
      {kEBadFd, "fd out of range or not open"},
      {kEIo, "i/o error"},
      {kEExpired, "expired"},
      {kENoFile, "no file"},
  });
}

std::tuple<Channel, int, err::Error> Service::Mkchan() {
  MkchanReply r;
  auto [code, e] = Conn.Call(&r, Host + "/mkchan");
  if (e) return {Channel(), code, e};
  // An empty id or a chunk size of 0 or less is rejected as an unexpected response even though the
  // call itself succeeded.
  if (r.Id.empty() || r.ChunkSize <= 0) {
    return {Channel(), api::EUnexceptedResponse, api::Errno(api::EUnexceptedResponse)};
  }
  auto impl = std::make_shared<ChannelImpl>();
  impl->Io = this;
  impl->Id = r.Id;
  // Stamps the fid counter with the current seconds; for a channel created at 1000, CreateFid
  // yields "1001", then "1002".
  impl->fidBase = Clock->Seconds();
  return {Channel(std::move(impl)), code, nullptr};
}

std::tuple<std::string, int, err::Error> Service::Query(const std::string& keys) {
  auto [resp, e] = Conn.PostWithParam(Host + "/query", "application/octet-stream", keys);
  if (e) return {"", api::EInternal, e};
  // A non-2xx reply is decoded by callRet into the service's code and error.
  if (resp->status / 100 != 2) {
    auto [code, ce] = rpc::callRet(std::move(resp), nullptr);
    return {"", code, ce};
  }
  // One byte per key; a key list is at most a few hundred keys.
  std::string body;
  char buf[4096];
  for (;;) {
    auto [n, re] = resp->body->Read(buf, sizeof buf);
    body.append(buf, n);
    if (re == io::Eof()) break;
    if (re) return {"", api::EInternal, re};
    // Once the body is longer than the key list it can never equal keys.size() / 20, so reading
    // stops early.
    if (body.size() > keys.size()) break;
  }
  // Every key is 20 bytes, so 40 bytes of keys (two keys) must yield exactly 2 bytes.
  if (body.size() != keys.size() / 20) {
    return {"", api::EUnexceptedResponse, api::Errno(api::EUnexceptedResponse)};
  }
  return {body, resp->status, nullptr};
}

std::tuple<PutAuthRet, int, err::Error> Service::PutAuth() {
  PutAuthRet r;
  auto [code, e] = Conn.Call(&r, Host + "/put-auth/");
  if (e) return {r, code, e};
  // The service gives a lifetime; adding the clock's seconds makes it absolute, e.g. 3600 at 1000
  // becomes 4600.
  r.ExpiresIn += Clock->Seconds();
  return {r, code, nullptr};
}

// Pre-increment, so the creation stamp itself is never handed out; there is no lock, which relies
// on one upload per channel at a time.
std::string Channel::CreateFid() { return std::to_string(++impl_->fidBase); }

std::string Channel::url(const std::string& tail) const { return impl_->Io->Host + "/chan/" + impl_->Id + tail; }

std::pair<int, err::Error> Channel::OpenFileEx(const std::string& fid, Json::Value* result,
                                               const std::string& callback, int64_t size, io::Reader& body,
                                               int32_t mode) {
  // The callback is URI-encoded because it sits inside the path, e.g.
  // /chan/<id>/create/<callback>/fid/7/fsize/100, with /mode/<mode> added only when mode is not 0.
  std::string u = url("/create/" + rpc::EncodeURI(callback) + "/fid/" + fid + "/fsize/" + std::to_string(size));
  if (mode != 0) u += "/mode/" + std::to_string(mode);
  PutReply r;
  auto [code, e] = impl_->Io->Conn.CallWithBinary1(&r, u, &body);
  if (!e) keepData(r, result);
  return {code, e};
}

std::tuple<int64_t, int, err::Error> Channel::OpenFileWithKeys(const std::string& fid, Json::Value* result,
                                                               const std::string& callback, int64_t size,
                                                               const std::string& keys, int32_t mode) {
  std::string u =
      url("/createWithKeys/" + rpc::EncodeURI(callback) + "/fid/" + fid + "/fsize/" + std::to_string(size));
  if (mode != 0) u += "/mode/" + std::to_string(mode);
  PutReply r;
  auto [code, e] = impl_->Io->Conn.CallWithParam(&r, u, "application/octet-stream", keys);
  if (!e) keepData(r, result);
  // Required is the position from which the service wants data; tryFastUpload compares it with the
  // bytes its keys covered.
  return {r.Required, code, e};
}

std::pair<int, err::Error> Channel::WriteAt(const std::string& fid, Json::Value* result, int64_t pos,
                                            io::Reader& body) {
  PutReply r;
  auto [code, e] = impl_->Io->Conn.CallWithBinary1(&r, url("/put/" + fid + "/" + std::to_string(pos)), &body);
  if (!e) keepData(r, result);
  return {code, e};
}

std::tuple<int64_t, int, err::Error> Channel::WriteAtWithKeys(const std::string& fid, Json::Value* result,
                                                              int64_t pos, const std::string& keys) {
  PutReply r;
  auto [code, e] = impl_->Io->Conn.CallWithParam(&r, url("/putWithKeys/" + fid + "/" + std::to_string(pos)),
                                                 "application/octet-stream", keys);
  if (!e) keepData(r, result);
  return {r.Required, code, e};
}

std::tuple<PutReply, int, err::Error> Channel::CreateFileEx(Json::Value* result, const std::string& callback,
                                                            int64_t size, int32_t mode, io::Reader& body) {
  std::string u = url("/create/" + rpc::EncodeURI(callback) + "/fsize/" + std::to_string(size));
  if (mode != 0) u += "/mode/" + std::to_string(mode);
  PutReply r;
  auto [code, e] = impl_->Io->Conn.CallWithBinary1(&r, u, &body);
  if (e) return {r, code, e};
  // A create without a fid cannot be continued with WriteAt, so a success lacking one becomes an
  // unexpected-response error.
  if (r.Fid.empty()) return {r, api::EUnexceptedResponse, api::Errno(api::EUnexceptedResponse)};
  keepData(r, result);
  return {r, code, nullptr};
}

std::tuple<PutReply, int, err::Error> Channel::CreateFileWithKeys(Json::Value* result, const std::string& callback,
                                                                  int64_t size, int32_t mode,
                                                                  const std::string& keys) {
  std::string u = url("/createWithKeys/" + rpc::EncodeURI(callback) + "/fsize/" + std::to_string(size));
  if (mode != 0) u += "/mode/" + std::to_string(mode);
  PutReply r;
  auto [code, e] = impl_->Io->Conn.CallWithParam(&r, u, "application/octet-stream", keys);
  if (e) return {r, code, e};
  if (r.Fid.empty()) return {r, api::EUnexceptedResponse, api::Errno(api::EUnexceptedResponse)};
  keepData(r, result);
  return {r, code, nullptr};
}

namespace {

// At most `left` bytes of a reader.
class Limited : public io::Reader {
 public:
  Limited(io::Reader& r, int64_t n) : r_(r), left_(n) {}
  // Shrinks each request to what is left and counts down by what the inner reader returned.
  // Consecutive Limited wrappers on one reader therefore split it into back-to-back windows. Once
  // left_ reaches 0 it reports Eof without touching the inner reader.
  std::pair<size_t, err::Error> Read(void* p, size_t n) override {
    if (left_ <= 0) return {0, io::Eof()};
    if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    auto [got, e] = r_.Read(p, n);
    left_ -= static_cast<int64_t>(got);
    return {got, e};
  }

 private:
  io::Reader& r_;
  int64_t left_;
};

}  // namespace

std::pair<int, err::Error> Channel::UploadEx(Json::Value* result, const std::string& callback, int64_t size,
                                             int32_t mode, io::Reader& body) {
  const int64_t window = impl_->Io->WindowSize;
  // Small enough for one window: a single create carries the whole body.
  if (size <= window) {
    auto [r, code, e] = CreateFileEx(result, callback, size, mode, body);
    return {code, e};
  }
  Limited first(body, window);
  auto [r, code, e] = CreateFileEx(result, callback, size, mode, first);
  if (e) return {code, e};
  // Example with a 1 MiB window and 2.5 MiB of data: create with bytes 0-1 MiB, WriteAt at 1 MiB,
  // then WriteAt at 2 MiB with the last 0.5 MiB. Each reply with data overwrites result, and the
  // last call's code is returned.
  for (int64_t pos = window; pos < size; pos += window) {
    Limited next(body, window);
    std::tie(code, e) = WriteAt(r.Fid, result, pos, next);
    if (e) return {code, e};
  }
  return {code, nullptr};
}

std::pair<int, err::Error> Channel::MetricResumableUploadEx(const std::string& fid, Json::Value* result,
                                                            io::ReadSeeker& source, UploadParams& params) {
  MetricReader m(source, params.Fsize);
  auto [code, e] = ResumableUploadEx(fid, result, m, params);
  if (!e) std::printf("\n%" PRId64 " KB/s\n", m.AvgSpeed() / 1000);
  return {code, e};
}

std::tuple<ChannelInfo, int, err::Error> Channel::Stat() {
  ChannelInfo info;
  auto [code, e] = impl_->Io->Conn.Call(&info, url("/stat"));
  return {info, code, e};
}

std::pair<int, err::Error> Channel::refresh() {
  auto [ch, code, e] = impl_->Io->Mkchan();
  if (e) return {code, e};
  // Only the id is taken from the new channel; this channel keeps its fid counter and retry count,
  // and the new handle is dropped.
  impl_->Id = ch->Id;
  return {code, nullptr};
}

std::pair<int, err::Error> Channel::tryFastUpload(const std::string& fid, Json::Value* result, io::ReadSeeker& source,
                                                  UploadParams& p) {
  // Key counts are turned into byte positions by ChunkSize, so a size of 0 or less is refused
  // before the key thread starts.
  if (p.ChunkSize <= 0) {
    MLOG << "FastUpload failed: invalid chunkSize";
    return {api::EInvalidArgs, api::Errno(api::EInvalidArgs)};
  }
  ThreadRunner default_runner;
  Runner& runner = p.Runner ? *p.Runner : default_runner;
  // The keys are read through the source's own stream when the source is a
  // progress reader, so that key reading does not count as progress.
  io::Reader* key_source = &source;
  if (auto* m = dynamic_cast<MetricReader*>(&source)) key_source = m->Source;

  // The key thread reads the source; on every way out it is stopped (Cancel
  // waits for it) before anything else reads the source.
  Sha1Calcer calc(*key_source, p.Sha1KeysMax, p.ChunkSize);
  calc.Start(runner);
  Sha1Calcer::Keys got = calc.Get();
  bool end = got.end;
  if (got.keys.empty()) {
    MLOG << "FastUpload failed: " << got.err;
    calc.Cancel(end);
    // With no keys and no error from the calculator, Eof is returned as the reason.
    return {kFunctionFail, got.err ? got.err : io::Eof()};
  }
  auto [required, code, e] = OpenFileWithKeys(fid, result, p.Callback, p.Fsize, got.keys, p.Mode);
  if (e) {
    MLOG << "FastUpload failed: OpenFileWithKeys - " << e;
    calc.Cancel(end);
    return {code, e};
  }
  if (!end) {
    // Counts the bytes described by the keys sent so far. If the service answers required ==
    // covered, it already holds each of those chunks, so the next batch of keys is sent; any other
    // answer means it needs real data from required on. Example: with 4 MiB chunks and 3 keys,
    // covered is 12 MiB; a reply of 8 MiB ends the loop, and the data is streamed from 8 MiB.
    int64_t covered = static_cast<int64_t>(got.Count()) * p.ChunkSize;
    while (required == covered) {
      got = calc.Get();
      if (got.end) end = true;
      if (got.keys.empty()) break;
      std::tie(required, code, e) = WriteAtWithKeys(fid, result, required, got.keys);
      if (e) {
        MLOG << "FastUpload failed: WriteAtWithKeys - " << e;
        calc.Cancel(end);
        return {code, e};
      }
      if (got.end) break;
      covered += static_cast<int64_t>(got.Count()) * p.ChunkSize;
    }
  }
  // The key thread is stopped before the source is sought and read again below.
  calc.Cancel(end);
  // The keys covered the whole file and the service needed nothing more.
  if (required == p.Fsize) return {200, nullptr};

  if (auto [pos, se] = source.Seek(required, io::kSeekStart); se) {
    MLOG << "FastUpload.Seek failed: " << se;
    return {kFunctionFail, se};
  }
  MLOG << "SeekTo: " << required;
  std::tie(code, e) = WriteAt(fid, result, required, source);
  if (e) MLOG << "Channel.WriteAt failed: " << e;
  return {code, e};
}

std::pair<int, err::Error> Channel::ResumableUploadEx(const std::string& fid, Json::Value* result,
                                                      io::ReadSeeker& source, UploadParams& p) {
  // An empty file is a single create with no retry passes.
  if (p.Fsize == 0) return OpenFileEx(fid, result, p.Callback, 0, source, p.Mode);

  int code = 0;
  err::Error e;
  // Passes run from 0 to RetryTimes inclusive, so the default of 3 gives 4 attempts; a mismatch, a
  // failed resume and a refresh each use one pass.
  for (int pass = 0; pass <= impl_->RetryTimes; ++pass) {
    bool refresh_channel = false;
    if (!p.Retrying) {
      // The key-based start is used only when enabled and for files of at least
      // kFastUploadMinFsize bytes; otherwise the whole body is streamed.
      if (p.PutWithKeys && p.Fsize >= kFastUploadMinFsize) {
        std::tie(code, e) = tryFastUpload(fid, result, source, p);
        if (!e) return {code, nullptr};
      } else {
        std::tie(code, e) = OpenFileEx(fid, result, p.Callback, p.Fsize, source, p.Mode);
        if (!e) return {code, nullptr};
        MLOG << "Channel.OpenFileEx failed: " << e;
        // After a failed plain start, later fresh starts try the key-based path, if the file is
        // large enough.
        p.PutWithKeys = true;
      }
      if (code == kEInvalidChan) {
        refresh_channel = true;
      } else if (stops(e)) {
        return {code, e};
      }
    }

    // Without a channel problem, Stat tells whether the service still holds this upload and where
    // it stopped.
    if (!refresh_channel) {
      auto [info, scode, se] = Stat();
      if (se) {
        MLOG << "Channel.Stat failed: " << e;
        if (scode != kEInvalidChan) return {scode, scode == kENoFile ? e : se};
        refresh_channel = true;
      } else if (info.Fid != fid || info.Callback != p.Callback || info.Fsize != p.Fsize) {
        MLOG << "Channel.Stat failed: data not match";
        if (auto [pos, ke] = source.Seek(0, io::kSeekStart); ke) {
          MLOG << "ResumableUploader.Seek failed: " << ke;
          return {kFunctionFail, ke};
        }
        p.Retrying = false;
        continue;
      } else {
        if (auto [pos, ke] = source.Seek(info.Pos, io::kSeekStart); ke) {
          MLOG << "ResumableUploader.Seek failed: " << ke;
          return {kFunctionFail, ke};
        }
        MLOG << "ResumableUploader.SeekTo: " << info.Pos;
        std::tie(code, e) = WriteAt(fid, result, info.Pos, source);
        if (!e) return {code, nullptr};
        MLOG << "Channel.WriteAt failed: " << e;
        if (code == kEInvalidChan) {
          refresh_channel = true;
        } else if (stops(e)) {
          return {code, e};
        } else {
          // The next pass skips the fresh start and goes straight to Stat and a resume.
          p.Retrying = true;
          continue;
        }
      }
    }

    // The service no longer knows the channel: a new id, and the file from
    // its first byte (the fid stays).
    auto [rcode, re] = refresh();
    if (re) {
      MLOG << "Channel.refresh failed: " << re;
      return {rcode, re};
    }
    if (auto [pos, ke] = source.Seek(0, io::kSeekStart); ke) {
      MLOG << "ResumableUploader.Seek failed: " << ke;
      return {kFunctionFail, ke};
    }
    MLOG << "ResumableUploader.SeekToBegin";
    p.Retrying = false;
  }
  // When all passes are used, the last pass's code and error are returned.
  return {code, e};
}

std::tuple<Channel, int, err::Error> Channels::Alloc() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // The channel freed last is handed out first; the moved-from slot stays until Free overwrites
    // it.
    if (avail_ > 0) {
      --avail_;
      return {std::move(free_[avail_]), 200, nullptr};
    }
  }
  // The lock is released before Mkchan so the network call does not hold up other Alloc or Free
  // callers.
  return Io->Mkchan();
}

void Channels::Free(Channel ch) {
  std::lock_guard<std::mutex> l(mu_);
  // When every slot is full the channel is not kept, and its handle is dropped on return.
  if (avail_ < free_.size()) free_[avail_++] = std::move(ch);
}

}  // namespace ios
