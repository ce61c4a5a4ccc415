// The file-system service client: initialise after sign-in, quota, stat and
// list, download addresses (and resumable readers over them), folders,
// moves, deletes in batches, and uploads whose data travels through the
// transfer service and whose final step the transfer service hands back to
// this service through a callback path built here.
//
// Entry paths and ids always pass through rpc::EncodeURI before they enter
// a URL: an absolute path ("/" is the root) or "<parent id>:<name>".
// Content-hash texts ("base") must have the form of a hash text
// (etag::IsText) before they enter a URL; others are refused with 400.
//
// The client keeps no state of its own; every sync worker calls it at once.
// A Batcher belongs to one caller.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"
#include "daemon/base/json/json.h"
#include "daemon/base/rpc/rpc.h"
#include "daemon/ino/ino.h"
#include "daemon/service/ios/channel.h"
#include "daemon/service/ios/download.h"

namespace fs {

// Codes this client adds to the service error registry (with 607 "out of
// space", 609 "conflicted", 613 "not a deleted entry", 615 "circular
// action", 617 "locked", 620 "contition not meet").
constexpr int32_t EFileModified = 608;       // "file modified"
constexpr int32_t ENotAFile = 610;           // "not a file"
constexpr int32_t ENotADirectory = 611;      // "not a directory"
constexpr int32_t ENoSuchEntry = 612;        // "no such file or directory"
constexpr int32_t EEntryExists = 614;        // "file exists"
constexpr int32_t ENoSuchDirectory = 616;    // "no such directory"
constexpr int32_t EDirectoryNotEmpty = 618;  // "directory not empty"
constexpr int32_t EBadData = 619;            // "bad data"

// Adds 607-620 to the registry. Called while the daemon initialises, after
// the call layer's own rows; idempotent.
void RegisterErrnos();

// The reply of "/stat" and the elements of "/list".
struct Entry {
  std::string Id;
  std::string LinkId;
  std::string URI;
  int32_t Type = 0;
  int32_t Deleted = 0;
  std::string Hash;
  int64_t Fsize = 0;
  int64_t EditTime = 0;  // 100-ns units since the Unix epoch
  std::string MimeType;
  uint32_t Perm = 0;
  static auto WireFields() {
    return std::make_tuple(wire::F("id", &Entry::Id), wire::F("linkId", &Entry::LinkId), wire::F("uri", &Entry::URI),
                           wire::F("type", &Entry::Type), wire::F("deleted", &Entry::Deleted),
                           wire::F("hash", &Entry::Hash), wire::F("fsize", &Entry::Fsize),
                           wire::F("editTime", &Entry::EditTime), wire::F("mimeType", &Entry::MimeType),
                           wire::F("perm", &Entry::Perm));
  }
};

// The reply of "/get".
struct GetRet {
  std::string Id;
  std::string URL;  // the download address
  std::string Hash;
  int64_t Fsize = 0;
  int64_t EditTime = 0;
  std::string MimeType;
  uint32_t Perm = 0;
  static auto WireFields() {
    return std::make_tuple(wire::F("id", &GetRet::Id), wire::F("url", &GetRet::URL), wire::F("hash", &GetRet::Hash),
                           wire::F("fsize", &GetRet::Fsize), wire::F("editTime", &GetRet::EditTime),
                           wire::F("mimeType", &GetRet::MimeType), wire::F("perm", &GetRet::Perm));
  }
};

// The service's answer to a finished upload.
struct PutRet {
  std::string Id;
  std::string Hash;  // content hash of the stored data
  std::string Alt;
  static auto WireFields() {
    return std::make_tuple(wire::F("id", &PutRet::Id), wire::F("hash", &PutRet::Hash), wire::F("alt", &PutRet::Alt));
  }
};

// The reply of "/info".
struct Info {
  int64_t Used = 0;
  int64_t Quota = 0;
  static auto WireFields() { return std::make_tuple(wire::F("used", &Info::Used), wire::F("quota", &Info::Quota)); }
};

// The reply of the folder and link operations.
struct MakeRet {
  std::string Id;
  static auto WireFields() { return std::make_tuple(wire::F("id", &MakeRet::Id)); }
};

// One result slot of a batch.
struct BatchRet {
  Json::Value Data;  // the reply element's "data"
  int32_t Code = 0;
  // For queued folder and link operations: "data" decoded as a MakeRet.
  bool IsMake = false;
  MakeRet Made;
};

// The parameters of one upload.
struct UploadParams {
  int64_t EditTime = 0;  // 100-ns units since the Unix epoch; 0: not sent
  std::string Alt;       // "": not sent
  std::string Base;      // hash of the version replaced; "": not sent
  ios::UploadParams Params;
  uint32_t Perm = 0;  // 0: not sent

  // The callback path: host + "/put/" + e(uri), then "/editTime/N",
  // "/alt/" e(Alt), "/base/" Base and "/perm/N", each only when set.
  std::string MakeURL(const std::string& host, const std::string& uri) const;
};

class Service : public ios::Getter {
 public:
  Service(std::string host, rpc::Client conn) : Host(std::move(host)), Conn(std::move(conn)) {}

  std::string Host;
  rpc::Client Conn;  // over the bearer transport

  // "/init" with the form apiVer=1.
  std::pair<int, err::Error> Init() const;
  std::tuple<fs::Info, int, err::Error> Info() const;
  std::tuple<Entry, int, err::Error> Stat(const std::string& uri) const;
  std::tuple<std::vector<Entry>, int, err::Error> List(const std::string& uri) const;
  std::tuple<std::vector<Entry>, int, err::Error> ListWith(const std::string& uri, int32_t show_type) const;
  std::tuple<GetRet, int, err::Error> Get(const std::string& uri, const std::string& sid) const;
  std::tuple<GetRet, int, err::Error> GetIfNotModified(const std::string& uri, const std::string& sid,
                                                       const std::string& base) const;

  // A resumable reader on Host "/get/" e(uri) "/sid/" sid "/base/" base
  // (base may be empty); nothing is sent yet. This service is the reader's
  // address source and must outlive it. A base that is not a hash text is
  // refused.
  std::pair<std::unique_ptr<ios::ResumableReader>, err::Error> GetResumable(const std::string& uri,
                                                                            const std::string& sid,
                                                                            const std::string& base);
  // Posts the full "/get/..." URL: the download address, the reply as Data,
  // the code, and Unresumable for 608, 610 and 612. Never retries.
  std::pair<ios::DoGetRet, err::Error> DoGet(const std::string& request_url) override;

  // Folder and link creation: (id, code, error); a 200 without an id gives
  // ("", 9998, api::Errno(9998)).
  std::tuple<std::string, int, err::Error> Mkdir(const std::string& uri) const;
  std::tuple<std::string, int, err::Error> MkdirAll(const std::string& uri) const;
  std::tuple<std::string, int, err::Error> Mklink(const std::string& uri) const;
  std::pair<int, err::Error> Delete(const std::string& uri) const;
  std::pair<int, err::Error> Undelete(const std::string& uri) const;
  std::pair<int, err::Error> Purge(const std::string& uri) const;
  std::pair<int, err::Error> Move(const std::string& src, const std::string& dst) const;
  std::pair<int, err::Error> Copy(const std::string& src, const std::string& dst) const;

  // Uploads `source` (at its start) as file `fid` on `channel`, hashing every
  // byte sent, and checks that the service stored exactly the parameters'
  // size with the same content hash: a mismatch gives (619, api::Errno(619)
  // "bad data") even when the transfer succeeded. params.Params.Callback is
  // set from MakeURL.
  std::tuple<PutRet, int, err::Error> ResumableUploadWith(ios::Channel& channel, const std::string& fid,
                                                          const std::string& uri, io::ReadSeeker& source,
                                                          UploadParams& params) const;

  // Uploads without resume through the transfer service's windowed upload
  // (no hash check): from a stream with the given parameters, from a local
  // file, or from a stream with only its size.
  std::tuple<PutRet, int, err::Error> UploadWith(ios::Channel& channel, const std::string& uri, io::Reader& body,
                                                 UploadParams& params) const;
  std::tuple<PutRet, int, err::Error> Upload(ios::Channel& channel, const std::string& uri,
                                             const std::string& local_path) const;
  std::tuple<PutRet, int, err::Error> UploadEx(ios::Channel& channel, const std::string& uri, io::Reader& body,
                                               int64_t size) const;
  // Uploads a local file as `fid` with fast upload (64 keys, 4 MiB chunks)
  // and a progress printer on standard output; a success without an "id"
  // gives (619, api::Errno(619)).
  std::tuple<PutRet, int, err::Error> ResumableUpload(ios::Channel& channel, const std::string& fid,
                                                      const std::string& uri, const std::string& local_path) const;

 private:
  std::tuple<std::string, int, err::Error> Make(const std::string& op, const std::string& uri) const;
};

std::unique_ptr<Service> New(std::string host, std::shared_ptr<rpc::Transport> transport);

// Operations queued for one "/batch" request.
class Batcher {
 public:
  void Delete(const std::string& uri);
  void Undelete(const std::string& uri);
  void Purge(const std::string& uri);
  void Move(const std::string& src, const std::string& dst);
  void Copy(const std::string& src, const std::string& dst);
  void Mkdir(const std::string& uri);
  void MkdirAll(const std::string& uri);
  void Mklink(const std::string& uri);

  void Reset();
  size_t Len() const { return ops_.size(); }

  // Posts one "op" per queued operation in queue order and fills the result
  // slots from the reply's array. A reply that is not an array of records
  // gives 9998; the slots then hold what was decoded.
  std::pair<int, err::Error> Do(const Service& service);

  const std::vector<std::string>& Ops() const { return ops_; }
  std::vector<BatchRet>& Rets() { return rets_; }

 private:
  void Queue(std::string op, bool make);
  std::vector<std::string> ops_;
  std::vector<BatchRet> rets_;
};

// The conflict-copy name: "(YYYY-MM-DD_hh_mm_ss)" in local time, from `time`
// in 100-ns units since the Unix epoch, inserted before the last '.' of
// `name` (at its end when it has none).
std::string NameWithTime(const std::string& name, int64_t time);

// Opens a local regular file for upload and fills the parameters from it:
// size, permission bits, edit time (modification time / 100 ns). A folder is
// refused.
std::tuple<std::unique_ptr<ino::File>, UploadParams, err::Error> OpenToUpload(const std::string& path);

}  // namespace fs
