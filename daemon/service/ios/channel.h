// Uploads through the transfer service: the service handle, channels, the
// channel pool and the resumable (and fast, key-based) upload.
//
// A channel serves one upload at a time, between Channels::Alloc and
// Channels::Free; its fid counter and the upload's parameters need no lock.
// The pool's mutex guards only its idle list.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/base/cc/time.h"
#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"
#include "daemon/base/json/json.h"
#include "daemon/base/rpc/rpc.h"
#include "daemon/service/ios/errors.h"
#include "daemon/service/ios/sha1calc.h"

namespace ios {

// The smallest size for which a fast upload is tried.
constexpr int64_t kFastUploadMinFsize = 16384;

// Adds 701-705 to the service error registry. Called once while the daemon
// initialises (after the call layer's own rows).
void RegisterErrnos();

class Channel;

// The reply of the create and put requests.
struct PutReply {
  std::string Fid;       // the new file's id (creates without a fid only)
  Json::Value Data;      // the final reply's file-system answer
  int64_t Required = 0;  // the position from which the service needs data
  std::string Url;
  static auto WireFields() {
    return std::make_tuple(wire::F("fid", &PutReply::Fid), wire::F("data", &PutReply::Data),
                           wire::F("required", &PutReply::Required), wire::F("url", &PutReply::Url));
  }
};

// "/put-auth/": an upload address and when it expires (seconds since the
// Unix epoch).
struct PutAuthRet {
  std::string Url;
  int64_t ExpiresIn = 0;
  static auto WireFields() {
    return std::make_tuple(wire::F("url", &PutAuthRet::Url), wire::F("expiresIn", &PutAuthRet::ExpiresIn));
  }
};

class Service {
 public:
  Service(std::string host, rpc::Client conn, const cc::time::Clock& clock = cc::time::System())
      : Host(std::move(host)), Conn(std::move(conn)), Clock(&clock) {}

  // A new channel from "/mkchan": (channel, code, error).
  std::tuple<Channel, int, err::Error> Mkchan();
  // Which of the chunks named by `keys` (20 bytes each) the service holds:
  // the raw reply, one byte per key.
  std::tuple<std::string, int, err::Error> Query(const std::string& keys);
  // An upload address, with its expiry made absolute.
  std::tuple<PutAuthRet, int, err::Error> PutAuth();

  std::string Host;
  rpc::Client Conn;
  int64_t WindowSize = 1048576;  // only for the windowed upload
  const cc::time::Clock* Clock;  // stamps new channels' fid counters
};

// A service over `transport` (the bearer transport in the daemon).
inline std::unique_ptr<Service> New(std::string host, std::shared_ptr<rpc::Transport> transport) {
  return std::make_unique<Service>(std::move(host), rpc::Client(std::move(transport)));
}

struct ChannelImpl {
  Service* Io = nullptr;
  std::string Id;
  // The last fid handed out; starts at the channel's creation time in
  // seconds. 64-bit so that it does not wrap in 2038.
  int64_t fidBase = 0;
  int32_t RetryTimes = 3;
};

// "/chan/<id>/stat".
struct ChannelInfo {
  std::string Fid;
  std::string Callback;
  int64_t Pos = 0;
  int64_t Fsize = 0;
  int32_t Fails = 0;
  static auto WireFields() {
    return std::make_tuple(wire::F("fid", &ChannelInfo::Fid), wire::F("callback", &ChannelInfo::Callback),
                           wire::F("pos", &ChannelInfo::Pos), wire::F("fsize", &ChannelInfo::Fsize),
                           wire::F("fails", &ChannelInfo::Fails));
  }
};

struct UploadParams {
  ios::Runner* Runner = nullptr;  // starts the key thread of a fast upload
  int32_t Sha1KeysMax = 0;   // capacity of the key queue
  int32_t ChunkSize = 0;     // bytes per key; 0 makes a fast upload fail
  std::string Callback;      // the file-system service's callback path
  int64_t Fsize = 0;
  int32_t Mode = 0;          // sent with the create request when not 0
  bool Retrying = false;     // the next pass resumes instead of starting afresh
  bool PutWithKeys = false;  // fast upload enabled

  void InitFastUpload(ios::Runner* runner, int32_t keys_max, int32_t chunk_size) {
    Runner = runner;
    Sha1KeysMax = keys_max;
    ChunkSize = chunk_size;
    PutWithKeys = true;
  }
};

// A shared handle on one channel. `result` arguments receive the "data" of a
// final reply (the file-system service's answer) when the reply has one;
// they may be null.
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelImpl> impl) : impl_(std::move(impl)) {}

  bool Good() const { return impl_ != nullptr; }
  ChannelImpl* operator->() const { return impl_.get(); }
  bool operator==(const Channel& o) const { return impl_ == o.impl_; }

  // The next file id on this channel, as decimal text.
  std::string CreateFid();

  // The whole data of a new file in one streamed request.
  std::pair<int, err::Error> OpenFileEx(const std::string& fid, Json::Value* result, const std::string& callback,
                                        int64_t size, io::Reader& body, int32_t mode);
  // The keys of the first chunks of a new file: (required position, code, error).
  std::tuple<int64_t, int, err::Error> OpenFileWithKeys(const std::string& fid, Json::Value* result,
                                                        const std::string& callback, int64_t size,
                                                        const std::string& keys, int32_t mode);
  // The data from `pos` to the end of `body`.
  std::pair<int, err::Error> WriteAt(const std::string& fid, Json::Value* result, int64_t pos, io::Reader& body);
  // The next keys, for the chunks from `pos`: (required position, code, error).
  std::tuple<int64_t, int, err::Error> WriteAtWithKeys(const std::string& fid, Json::Value* result, int64_t pos,
                                                       const std::string& keys);
  // How far the service got with the channel's open file.
  std::tuple<ChannelInfo, int, err::Error> Stat();

  // Creates a file whose id the service chooses, with its first data; a
  // success without "fid" gives 9998.
  std::tuple<PutReply, int, err::Error> CreateFileEx(Json::Value* result, const std::string& callback, int64_t size,
                                                     int32_t mode, io::Reader& body);
  std::tuple<PutReply, int, err::Error> CreateFile(Json::Value* result, const std::string& callback, int64_t size,
                                                   io::Reader& body) {
    return CreateFileEx(result, callback, size, 0, body);
  }
  // As CreateFileEx with the keys of the first chunks in place of data.
  std::tuple<PutReply, int, err::Error> CreateFileWithKeys(Json::Value* result, const std::string& callback,
                                                           int64_t size, int32_t mode, const std::string& keys);
  // The windowed upload without resume: the first WindowSize bytes with
  // CreateFileEx, then WriteAt per WindowSize bytes, up to the first error.
  std::pair<int, err::Error> UploadEx(Json::Value* result, const std::string& callback, int64_t size, int32_t mode,
                                      io::Reader& body);
  // ResumableUploadEx through a progress reader; prints the average speed
  // when it succeeds.
  std::pair<int, err::Error> MetricResumableUploadEx(const std::string& fid, Json::Value* result,
                                                     io::ReadSeeker& source, UploadParams& params);

  // Uploads `source` (positioned at its start) as file `fid`: at most
  // RetryTimes + 1 passes, resuming from the position the service reports,
  // replacing the channel id on 701. `params` changes as the upload goes.
  std::pair<int, err::Error> ResumableUploadEx(const std::string& fid, Json::Value* result, io::ReadSeeker& source,
                                               UploadParams& params);

 private:
  std::pair<int, err::Error> tryFastUpload(const std::string& fid, Json::Value* result, io::ReadSeeker& source,
                                           UploadParams& params);
  std::pair<int, err::Error> refresh();
  std::string url(const std::string& tail) const;

  std::shared_ptr<ChannelImpl> impl_;
};

// The pool of idle channels. Lock order: the pool's mutex is a leaf.
class Channels {
 public:
  Channels(Service& io, int n) : free_(n > 0 ? static_cast<size_t>(n) : 0), Io(&io) {}

  // The channel freed last (code 200), else a new one from the service.
  std::tuple<Channel, int, err::Error> Alloc();
  // Keeps the channel for the next Alloc, or drops it when n are idle.
  void Free(Channel ch);
  int Cap() const { return static_cast<int>(free_.size()); }

 private:
  std::vector<Channel> free_;  // guarded by mu_; slots [0, avail_) hold channels
  Service* Io;
  std::mutex mu_;
  size_t avail_ = 0;  // guarded by mu_
};

inline std::unique_ptr<Channels> NewChannels(Service& io, int n) { return std::make_unique<Channels>(io, n); }

}  // namespace ios
