// The HTTP call layer: every request the daemon sends to the cloud's
// file-system, transfer and host-directory services goes through an
// rpc::Client.
//
//   Transport   sends one Request and returns the Response with its body
//               still streaming. CurlTransport is the default; the OAuth
//               bearer transport wraps another transport and adds the
//               Authorization header (and refreshes the token) first.
//   Client      a handle on a transport, copied freely and used from any
//               number of threads. Post* operations return the raw reply;
//               Call* operations post and map the reply to (code, error)
//               through callRet, decoding a JSON success body into a record
//               (see daemon/base/json/json.h for declaring records).
//
// Request bodies are streamed from an io::Reader (never buffered whole);
// reply bodies stream from the connection through Response::body.
// Only http and https are spoken and redirects are not followed. Every
// request has a connect time-out and a low-speed abort; the calls that are
// not file transfers (Call*, PostForm, PostNoParam, PostWithParam,
// PostJson) also have a total deadline (CallDeadlineMs), so a reply
// trickled without end cannot hold a caller for ever. All three fail with
// api::Errno(api::ETimeout) ("timeout"). Reply bodies read whole (ReadAll)
// are capped at kMaxReply. The URLs of failed requests are logged without
// their query string.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/base/api/api.h"
#include "daemon/base/err/err.h"
#include "daemon/base/io/io.h"
#include "daemon/base/json/json.h"

namespace rpc {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (compared without regard to case), or ""
// when absent; `found` tells the two apart.
std::string HeaderValue(const Headers& h, std::string_view name, bool* found = nullptr);
// Replaces every value of header `name` with one value.
void SetHeader(Headers* h, std::string_view name, std::string value);

struct Request {
  std::string method = "POST";
  std::string url;
  Headers headers;
  // The body, read while the request is sent; not owned; null for none.
  io::Reader* body = nullptr;
  // The body's length; -1 when unknown (sent chunked). A length of 0 sends
  // no body.
  int64_t length = 0;
  // The whole exchange, reply body included, must end within this many
  // milliseconds; 0: no total deadline (file transfers).
  int64_t deadline_ms = 0;
  // The URL's path is a credential (a download address): errors and log
  // lines name only the scheme and host.
  bool private_path = false;
};

// The total deadline of every call that is not a file transfer, in
// milliseconds (5 minutes: a long change list on a slow link must still
// arrive). Tests shorten it.
extern std::atomic<int64_t> CallDeadlineMs;

// A reply. Destroying it closes the body (and the connection under it).
struct Response {
  int status = 0;
  // The status line after the protocol: "502 Bad Gateway".
  std::string status_text;
  // The announced Content-Length; -1 when the reply announced none.
  int64_t content_length = -1;
  Headers headers;
  // Never null. Read errors of the connection are transport errors (a stall
  // is api::Errno(api::ETimeout)).
  std::unique_ptr<io::ReadCloser> body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  ~Response();
};

using ResponsePtr = std::unique_ptr<Response>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request; returns the reply once its headers have arrived, or
  // the transport's error when no reply came. May change the request's
  // headers in place. Safe to call from several threads at once.
  virtual std::pair<ResponsePtr, err::Error> RoundTrip(Request& req) = 0;
};

struct CurlOptions {
  int64_t connect_timeout_ms = 30000;
  // A transfer that moves no byte for this long is aborted.
  int64_t low_speed_time_s = 60;
};

// The platform's default transport over libcurl (one easy handle per
// request).
std::shared_ptr<Transport> NewCurlTransport(CurlOptions opt = {});

// Initialises libcurl; call once before threads start (the first transport
// also does it). Idempotent.
void Init();

// The largest reply body read whole (64 MiB); the service's JSON replies
// are far smaller.
constexpr size_t kMaxReply = 64 << 20;
// Reads `r` to its end into `out` (appending); io::Eof() is not an error.
// For reply bodies: more than `limit` bytes in all fail with
// ErrReplyTooLarge() (what was read stays in `out`).
err::Error ReadAll(io::Reader& r, std::string* out, size_t limit = kMaxReply);
const err::Error& ErrReplyTooLarge();

// Form values in order; a key may repeat.
using Form = std::vector<std::pair<std::string, std::string>>;
// "a=1&b=x+y" with query escaping.
std::string EncodeForm(const Form& form);
// The URL without its query string (for logs).
std::string StripQuery(std::string_view url);

// Where a call puts a JSON success body: a record (anything json::Decode
// takes) or nullptr for none.
class Result {
 public:
  Result(std::nullptr_t) {}  // NOLINT: Call(nullptr, url)
  template <class T>
  Result(T* record) {  // NOLINT: Call(&ret, url)
    if (record) decode_ = [record](const Json::Value& v) { return json::Decode(v, record); };
  }
  explicit operator bool() const { return static_cast<bool>(decode_); }
  err::Error Decode(const Json::Value& v) const { return decode_(v); }

 private:
  std::function<err::Error(const Json::Value&)> decode_;
};

// The error body of a failed call.
struct ErrorRet {
  std::string Error;
  static auto WireFields() { return std::make_tuple(wire::F("error", &ErrorRet::Error)); }
};

// Maps a reply to (code, error) and closes it:
//   2xx: (status, null), after decoding the body into `result` when there is
//        one and the reply's length is not 0; an undecodable body, or one
//        over kMaxReply, gives (9998, the decoder's error or
//        ErrReplyTooLarge());
//   else: (status, the body's "error" text) when the reply is
//        "application/json" exactly and names one, else
//        (status, api::Errno(status)).
// A body that breaks off while being read gives (9997, timeout) on a stall
// and (9999, the transport's error) otherwise.
std::pair<int, err::Error> callRet(ResponsePtr resp, const Result& result);

class Client {
 public:
  explicit Client(std::shared_ptr<Transport> transport) : t_(std::move(transport)) {}

  const std::shared_ptr<Transport>& transport() const { return t_; }

  // Sends any request through the transport (the download GET uses it).
  std::pair<ResponsePtr, err::Error> Do(Request& req) const;

  // Post operations: the raw reply or the transport's error. Bodies are
  // read while sending and are not owned.
  std::pair<ResponsePtr, err::Error> PostEx(const std::string& url, const std::string& content_type,
                                            io::Reader* body, int32_t length) const;
  std::pair<ResponsePtr, err::Error> PostEx64(const std::string& url, const std::string& content_type,
                                              io::Reader* body, int64_t length) const;
  std::pair<ResponsePtr, err::Error> PostForm(const std::string& url, const Form& form) const;
  std::pair<ResponsePtr, err::Error> PostNoParam(const std::string& url) const;
  std::pair<ResponsePtr, err::Error> PostWithParam(const std::string& url, const std::string& content_type,
                                                   std::string_view bytes) const;
  std::pair<ResponsePtr, err::Error> PostBinary(const std::string& url, io::Reader* body, int32_t length) const;
  std::pair<ResponsePtr, err::Error> PostBinary64(const std::string& url, io::Reader* body, int64_t length) const;
  std::pair<ResponsePtr, err::Error> PostJson(const std::string& url, const Json::Value& value) const;

  // Call operations: post, then callRet. No reply at all gives
  // (9999, the transport's error), or (9997, timeout) for a time-out.
  std::pair<int, err::Error> Call(const Result& result, const std::string& url) const;
  std::pair<int, err::Error> CallWithForm(const Result& result, const std::string& url, const Form& form) const;
  std::pair<int, err::Error> CallWithParam(const Result& result, const std::string& url,
                                           const std::string& content_type, std::string_view bytes) const;
  std::pair<int, err::Error> CallWithJson(const Result& result, const std::string& url,
                                          const Json::Value& value) const;
  // Streams the body with no announced length (chunked).
  std::pair<int, err::Error> CallWithBinary1(const Result& result, const std::string& url, io::Reader* body) const;
  std::pair<int, err::Error> CallWithBinary(const Result& result, const std::string& url, io::Reader* body,
                                            int32_t length) const;
  std::pair<int, err::Error> CallWithBinary64(const Result& result, const std::string& url, io::Reader* body,
                                              int64_t length) const;
  std::pair<int, err::Error> CallWithBinaryEx(const Result& result, const std::string& url,
                                              const std::string& content_type, io::Reader* body,
                                              int32_t length) const;
  std::pair<int, err::Error> CallWithBinaryEx64(const Result& result, const std::string& url,
                                                const std::string& content_type, io::Reader* body,
                                                int64_t length) const;

 private:
  // `deadline_ms` as in Request.
  std::pair<ResponsePtr, err::Error> Post(const std::string& url, const std::string& content_type,
                                          io::Reader* body, int64_t length, int64_t deadline_ms = 0) const;
  std::pair<int, err::Error> Finish(std::pair<ResponsePtr, err::Error> reply, const Result& result) const;

  std::shared_ptr<Transport> t_;
};

// A client over the default curl transport with no bearer token.
const Client& DefaultClient();

// Escapes an entry path or "id:name" for a URL path: '/' becomes '!',
// bytes outside [A-Za-z0-9-_.~*()$&+,:;=@] become "'HH"; a "!" prefix is
// added unless the text starts with '/' or ':' or has ':' at index 16 (when
// longer than 16) or at index 4 or 5 (when longer than 5).
std::string EncodeURI(std::string_view text);

}  // namespace rpc
