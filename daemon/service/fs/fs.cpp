/*
 * Implements the file-system service client declared in fs.h. Most Service methods build a URL
 * from Host, an operation path and EncodeURI'd entry paths, post it through Conn, and decode the
 * JSON reply into a result struct that is returned with the code and an error. Uploads hand the
 * data to an ios::Channel together with a callback URL made by UploadParams::MakeURL. The
 * resumable variants wrap the source in an EtagReader so the content hash is worked out from the
 * bytes actually read. Batcher keeps queued operation paths and result slots in lockstep and fills
 * the slots from one "/batch" reply. Any base hash is checked with BaseOk before a URL that
 * carries it is built.
 */
#include "daemon/service/fs/fs.h"

#include <sys/stat.h>

#include <ctime>
#include <mutex>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/cc/osl.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/etag/etag_reader.h"
#include "daemon/base/log/log.h"

namespace fs {
namespace {

using rpc::EncodeURI;

// Builds the refusal for a base that fails BaseOk. Only the first 64 characters of the base go
// into the text, so a long input stays short in the message.
err::Error BadBase(const std::string& base) {
  return err::New("invalid content hash: " + base.substr(0, 64));
}

// A base hash may enter a URL only in the form of a hash text.
bool BaseOk(const std::string& base) { return base.empty() || etag::IsText(base); }

// Codes 608, 610 and 612 are the ones DoGet marks as not worth resuming. Any other code, such as a
// 599, leaves a retry open.
bool IsUnresumable(int code) { return code == EFileModified || code == ENotAFile || code == ENoSuchEntry; }

}  // namespace

// Puts the client's codes 607 to 620 and their texts into the api registry. After that, api::Errno
// and replies without an error body report these texts; for example, 614 gives "file exists".
void RegisterErrnos() {
  api::RegisterErrno({
      {607, "out of space"},
      {608, "file modified"},
      {609, "conflicted"},
      {610, "not a file"},
      {611, "not a directory"},
      {612, "no such file or directory"},
      {613, "not a deleted entry"},
      {614, "file exists"},
      {615, "circular action"},
      {616, "no such directory"},
      {617, "locked"},
      {618, "directory not empty"},
      {619, "bad data"},
      {620, "contition not meet"},
  });
}

// The Service holds only Host and this client built over the shared transport.
std::unique_ptr<Service> New(std::string host, std::shared_ptr<rpc::Transport> transport) {
  return std::make_unique<Service>(std::move(host), rpc::Client(std::move(transport)));
}

// Each optional part is appended only when set, in the fixed order editTime, alt, base, perm. For
// example, EditTime 7, Alt "a.txt", Base "b" and Perm 420 on "/x" give host +
// "/put/!x/editTime/7/alt/!a.txt/base/b/perm/420". Base is appended without encoding, so the
// upload paths here either pass it through BaseOk first or leave it empty.
std::string UploadParams::MakeURL(const std::string& host, const std::string& uri) const {
  std::string url = host + "/put/" + EncodeURI(uri);
  if (EditTime != 0) url += "/editTime/" + std::to_string(EditTime);
  if (!Alt.empty()) url += "/alt/" + EncodeURI(Alt);
  if (!Base.empty()) url += "/base/" + Base;
  if (Perm != 0) url += "/perm/" + std::to_string(Perm);
  return url;
}

// Sends apiVer=1 as a form and gives no decode target (nullptr), so only the code and error come
// back.
std::pair<int, err::Error> Service::Init() const {
  return Conn.CallWithForm(nullptr, Host + "/init", {{"apiVer", "1"}});
}

std::tuple<fs::Info, int, err::Error> Service::Info() const {
  fs::Info ret;
  auto [code, e] = Conn.Call(&ret, Host + "/info");
  return {ret, code, e};
}

std::tuple<Entry, int, err::Error> Service::Stat(const std::string& uri) const {
  Entry ret;
  auto [code, e] = Conn.Call(&ret, Host + "/stat/" + EncodeURI(uri));
  return {ret, code, e};
}

std::tuple<std::vector<Entry>, int, err::Error> Service::List(const std::string& uri) const {
  std::vector<Entry> ret;
  auto [code, e] = Conn.Call(&ret, Host + "/list/" + EncodeURI(uri));
  return {ret, code, e};
}

// show_type is written as a decimal number; 3 gives "/list/" e(uri) "/showType/3".
std::tuple<std::vector<Entry>, int, err::Error> Service::ListWith(const std::string& uri, int32_t show_type) const {
  std::vector<Entry> ret;
  auto [code, e] = Conn.Call(&ret, Host + "/list/" + EncodeURI(uri) + "/showType/" + std::to_string(show_type));
  return {ret, code, e};
}

std::tuple<GetRet, int, err::Error> Service::Get(const std::string& uri, const std::string& sid) const {
  GetRet ret;
  auto [code, e] = Conn.Call(&ret, Host + "/get/" + EncodeURI(uri) + "/sid/" + sid);
  return {ret, code, e};
}

std::tuple<GetRet, int, err::Error> Service::GetIfNotModified(const std::string& uri, const std::string& sid,
                                                              const std::string& base) const {
  // The base is checked before any URL is built, so a refused base sends nothing. The call answers
  // api::EInvalidArgs, which the tests see as 400.
  if (!BaseOk(base)) return {GetRet{}, api::EInvalidArgs, BadBase(base)};
  GetRet ret;
  auto [code, e] = Conn.Call(&ret, Host + "/get/" + EncodeURI(uri) + "/sid/" + sid + "/base/" + base);
  return {ret, code, e};
}

std::pair<std::unique_ptr<ios::ResumableReader>, err::Error> Service::GetResumable(const std::string& uri,
                                                                                   const std::string& sid,
                                                                                   const std::string& base) {
  // Only the request URL is prepared here. The reader is handed *this as its ios::Getter, so each
  // fetch it makes comes back through DoGet.
  if (!BaseOk(base)) return {nullptr, BadBase(base)};
  std::string url = Host + "/get/" + EncodeURI(uri) + "/sid/" + sid + "/base/" + base;
  return {std::make_unique<ios::ResumableReader>(std::move(url), sid, *this), nullptr};
}

// Code and Unresumable are filled from the call's code before the error is checked, so a failed
// call still tells the reader whether resuming makes sense. URL and Data are set only after the
// reply decodes as a GetRet, and Data keeps the whole reply rather than the decoded struct.
std::pair<ios::DoGetRet, err::Error> Service::DoGet(const std::string& request_url) {
  ios::DoGetRet ret;
  Json::Value data;
  auto [code, e] = Conn.Call(&data, request_url);
  ret.Code = code;
  ret.Unresumable = IsUnresumable(code);
  if (e) return {ret, e};
  GetRet g;
  if (err::Error de = json::Decode(data, &g)) {
    // A reply that does not decode as a GetRet turns the code into api::EUnexceptedResponse.
    // Unresumable keeps the value it took from the original code.
    ret.Code = api::EUnexceptedResponse;
    return {ret, de};
  }
  ret.URL = g.URL;
  ret.Data = std::move(data);
  return {ret, nullptr};
}

std::tuple<std::string, int, err::Error> Service::Make(const std::string& op, const std::string& uri) const {
  MakeRet ret;
  // op carries both of its slashes, for example "/mkdir_p/", so the URL is simply Host + op +
  // e(uri).
  auto [code, e] = Conn.Call(&ret, Host + op + EncodeURI(uri));
  // A 200 with no error but an empty id is reported as api::EUnexceptedResponse (9998 in the
  // tests), so callers never receive "" as the id of a made entry.
  if (code == 200 && !e && ret.Id.empty()) return {"", api::EUnexceptedResponse, api::Errno(api::EUnexceptedResponse)};
  return {ret.Id, code, e};
}

std::tuple<std::string, int, err::Error> Service::Mkdir(const std::string& uri) const { return Make("/mkdir/", uri); }
std::tuple<std::string, int, err::Error> Service::MkdirAll(const std::string& uri) const {
  return Make("/mkdir_p/", uri);
}
std::tuple<std::string, int, err::Error> Service::Mklink(const std::string& uri) const {
  return Make("/mklink/", uri);
}

std::pair<int, err::Error> Service::Delete(const std::string& uri) const {
  return Conn.Call(nullptr, Host + "/delete/" + EncodeURI(uri));
}
std::pair<int, err::Error> Service::Undelete(const std::string& uri) const {
  return Conn.Call(nullptr, Host + "/undelete/" + EncodeURI(uri));
}
std::pair<int, err::Error> Service::Purge(const std::string& uri) const {
  return Conn.Call(nullptr, Host + "/purge/" + EncodeURI(uri));
}
// Source and destination are encoded separately and joined by one "/", giving "/move/" e(src) "/"
// e(dst).
std::pair<int, err::Error> Service::Move(const std::string& src, const std::string& dst) const {
  return Conn.Call(nullptr, Host + "/move/" + EncodeURI(src) + "/" + EncodeURI(dst));
}
std::pair<int, err::Error> Service::Copy(const std::string& src, const std::string& dst) const {
  return Conn.Call(nullptr, Host + "/copy/" + EncodeURI(src) + "/" + EncodeURI(dst));
}

std::tuple<PutRet, int, err::Error> Service::ResumableUploadWith(ios::Channel& channel, const std::string& fid,
                                                                 const std::string& uri, io::ReadSeeker& source,
                                                                 UploadParams& params) const {
  // The base is checked before Callback is written, so a refused base leaves params untouched.
  if (!BaseOk(params.Base)) return {PutRet{}, api::EInvalidArgs, BadBase(params.Base)};
  // The callback URL is written into the caller's params and stays there after the call; the tests
  // read it back.
  params.Params.Callback = params.MakeURL(Host, uri);
  // Every byte the channel reads from source passes through hashed, which works the hash in
  // etag::kChunkSize pieces. A file of exactly one chunk stays on the inline path, because the
  // test below is strictly greater than.
  ios::EtagReader hashed(source, etag::kChunkSize);
  // Past one chunk, the hash is worked out beside the transfer, not in it.
  if (params.Params.Fsize > etag::kChunkSize) hashed.HashBehind();
  Json::Value data;
  auto [code, e] = channel.ResumableUploadEx(fid, &data, hashed, params.Params);
  PutRet ret;
  if (e) return {ret, code, e};
  if (err::Error de = json::Decode(data, &ret)) return {ret, api::EUnexceptedResponse, de};
  // The service holds other bytes than were sent: sending them again would
  // not mend that, so the caller gives the file up (not a network error).
  if (!ios::Validate(hashed, params.Params.Fsize, ret.Hash)) return {ret, EBadData, api::Errno(EBadData)};
  return {ret, code, nullptr};
}

std::tuple<PutRet, int, err::Error> Service::UploadWith(ios::Channel& channel, const std::string& uri,
                                                        io::Reader& body, UploadParams& params) const {
  if (!BaseOk(params.Base)) return {PutRet{}, api::EInvalidArgs, BadBase(params.Base)};
  params.Params.Callback = params.MakeURL(Host, uri);
  Json::Value data;
  // Unlike the resumable path, the body is streamed as it is, with no EtagReader. The hash the
  // service reports is therefore not compared with the data sent.
  auto [code, e] = channel.UploadEx(&data, params.Params.Callback, params.Params.Fsize, params.Params.Mode, body);
  PutRet ret;
  if (e) return {ret, code, e};
  if (err::Error de = json::Decode(data, &ret)) return {ret, api::EUnexceptedResponse, de};
  return {ret, code, nullptr};
}

std::tuple<PutRet, int, err::Error> Service::Upload(ios::Channel& channel, const std::string& uri,
                                                    const std::string& local_path) const {
  auto [file, params, e] = OpenToUpload(local_path);
  // A failure to open or stat the local file becomes api::EInternal, which keeps it apart from
  // codes the service sends.
  if (e) return {PutRet{}, api::EInternal, e};
  // file stays owned by this frame until UploadWith returns, so the reader it refers to lives for
  // the whole transfer.
  return UploadWith(channel, uri, *file, params);
}

std::tuple<PutRet, int, err::Error> Service::UploadEx(ios::Channel& channel, const std::string& uri,
                                                      io::Reader& body, int64_t size) const {
  UploadParams params;
  // Only the size is set; no edit time, alt, base or permission is sent, so the callback is just
  // host + "/put/" + e(uri).
  params.Params.Fsize = size;
  return UploadWith(channel, uri, body, params);
}

std::tuple<PutRet, int, err::Error> Service::ResumableUpload(ios::Channel& channel, const std::string& fid,
                                                             const std::string& uri,
                                                             const std::string& local_path) const {
  auto [file, params, e] = OpenToUpload(local_path);
  if (e) return {PutRet{}, api::EInternal, e};
  // One runner, made on first use, is shared by every call of this function for the life of the
  // process.
  static ios::ThreadRunner runner;
  // Fast upload is set up here for every file, whatever its size, with the arguments 64 and
  // etag::kChunkSize.
  params.Params.InitFastUpload(&runner, 64, etag::kChunkSize);
  params.Params.Callback = params.MakeURL(Host, uri);
  // Unlike ResumableUploadWith, the hash is not moved behind the transfer, and the reported hash
  // is not compared afterwards. Success rests on the reply carrying an id.
  ios::EtagReader hashed(*file, etag::kChunkSize);
  Json::Value data;
  auto [code, ue] = channel.MetricResumableUploadEx(fid, &data, hashed, params.Params);
  PutRet ret;
  if (ue) return {ret, code, ue};
  if (err::Error de = json::Decode(data, &ret)) return {ret, api::EUnexceptedResponse, de};
  // A decoded reply with no id is logged and turned into EBadData (619), the same code a
  // stored-data mismatch gives.
  if (ret.Id.empty()) {
    MLOG << "MetricResumableUploadEx: no id";
    return {ret, EBadData, api::Errno(EBadData)};
  }
  return {ret, code, nullptr};
}

// ---- Batcher ----

void Batcher::Queue(std::string op, bool make) {
  // ops_ and rets_ grow together, so slot i of Rets() always answers op i of Ops(). make marks the
  // slots whose data is decoded into Made.
  ops_.push_back(std::move(op));
  BatchRet r;
  r.IsMake = make;
  rets_.push_back(std::move(r));
}

void Batcher::Delete(const std::string& uri) { Queue("/delete/" + EncodeURI(uri), false); }
void Batcher::Undelete(const std::string& uri) { Queue("/undelete/" + EncodeURI(uri), false); }
void Batcher::Purge(const std::string& uri) { Queue("/purge/" + EncodeURI(uri), false); }
void Batcher::Move(const std::string& src, const std::string& dst) {
  Queue("/move/" + EncodeURI(src) + "/" + EncodeURI(dst), false);
}
void Batcher::Copy(const std::string& src, const std::string& dst) {
  Queue("/copy/" + EncodeURI(src) + "/" + EncodeURI(dst), false);
}
// The folder and link operations are the only ones queued with make set, since their replies carry
// the new id.
void Batcher::Mkdir(const std::string& uri) { Queue("/mkdir/" + EncodeURI(uri), true); }
void Batcher::MkdirAll(const std::string& uri) { Queue("/mkdir_p/" + EncodeURI(uri), true); }
void Batcher::Mklink(const std::string& uri) { Queue("/mklink/" + EncodeURI(uri), true); }

// Clears both vectors together, keeping them the same length for the next batch.
void Batcher::Reset() {
  ops_.clear();
  rets_.clear();
}

// Sends every queued op as a repeated "op" form field in queue order, and reads reply element i as
// the answer to op i.
std::pair<int, err::Error> Batcher::Do(const Service& service) {
  rpc::Form form;
  for (const std::string& op : ops_) form.emplace_back("op", op);
  Json::Value reply;
  auto [code, e] = service.Conn.CallWithForm(&reply, service.Host + "/batch", form);
  if (e) return {code, e};
  if (reply.isNull()) return {code, nullptr};  // no body: nothing to fill
  // Any reply that is neither null nor an array gives api::EUnexceptedResponse and leaves every
  // slot as it was.
  if (!reply.isArray()) return {api::EUnexceptedResponse, err::New("json: cannot decode " + std::string(json::KindName(reply)) + " into array")};
  // The loop stops at the shorter of reply and queue. Extra reply elements are ignored, and slots
  // past the reply's end keep their earlier values (Code 0 after Queue).
  for (Json::ArrayIndex i = 0; i < reply.size() && i < rets_.size(); i++) {
    const Json::Value& item = reply[i];
    // A non-object element stops decoding with api::EUnexceptedResponse; the slots before it are
    // already filled.
    if (!item.isObject()) return {api::EUnexceptedResponse, err::New("json: cannot decode " + std::string(json::KindName(item)) + " into object")};
    BatchRet& slot = rets_[i];
    // The tests show json::Find matching keys regardless of case, so "CODE" or "Code" also fill
    // the slot. A missing key leaves the field unchanged.
    if (const Json::Value* c = json::Find(item, "code")) {
      if (err::Error de = json::Decode(*c, &slot.Code)) return {api::EUnexceptedResponse, de};
    }
    if (const Json::Value* d = json::Find(item, "data")) {
      slot.Data = *d;
      // Only make slots decode data into Made; for the others the raw Data is kept.
      if (slot.IsMake) {
        if (err::Error de = json::Decode(*d, &slot.Made)) return {api::EUnexceptedResponse, de};
      }
    }
  }
  // The returned code belongs to the batch request itself, such as the 298 the tests answer.
  // Per-operation results are read from the slots.
  return {code, nullptr};
}

// ---- names and local files ----

std::string NameWithTime(const std::string& name, int64_t time) {
  // Keeps whole seconds only: integer division drops the rest, so 13308375671234567 gives
  // 1330837567.
  std::time_t secs = static_cast<std::time_t>(time / 10000000);
  std::tm tm{};
  // localtime_r fills the caller's tm, so no static buffer is shared between calls. The stamp
  // follows the process time zone.
  localtime_r(&secs, &tm);
  char buf[32];
  // The stamp is 19 characters for a four-digit year, which fits buf with its terminator.
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H_%M_%S", &tm);
  std::string stamp = std::string("(") + buf + ")";
  // The last dot decides the split, so "report.final.doc" becomes "report.final(stamp).doc". A
  // name whose only dot leads, such as ".bashrc", gets the stamp in front: "(stamp).bashrc".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name + stamp;
  return name.substr(0, dot) + stamp + name.substr(dot);
}

std::tuple<std::unique_ptr<ino::File>, UploadParams, err::Error> OpenToUpload(const std::string& path) {
  // The file is opened before it is examined, and fstat reads the opened descriptor. The size and
  // times therefore belong to the file that will be sent, even if the path is replaced meanwhile.
  auto [f, e] = ino::Open(path);
  if (e) return {nullptr, UploadParams{}, e};
  auto file = std::make_unique<ino::File>(std::move(f));
  struct stat st {};
  if (fstat(file->Fd(), &st) != 0) return {nullptr, UploadParams{}, ino::PathError("stat", path, cc::LastErrno())};
  // A folder can be opened but not uploaded, so it is refused with no file returned.
  if (S_ISDIR(st.st_mode)) return {nullptr, UploadParams{}, err::New("upload " + path + ": is a directory")};
  UploadParams p;
  // A file with mode 0640 gives Perm 0640, as the tests check.
  p.Perm = cc::osl::Permission(st);
  // EditTime is cc::osl::Mtime divided by 100, giving the 100-ns units the callback path carries.
  p.EditTime = cc::osl::Mtime(st) / 100;
  // Fsize is the size at stat time; growth after this point is not reflected in the upload size.
  p.Params.Fsize = st.st_size;
  return {std::move(file), p, nullptr};
}

}  // namespace fs
