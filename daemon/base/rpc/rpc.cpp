/*
 * Sends the daemon's HTTP calls and maps their replies to codes and errors. Post helpers build a
 * Request whose body streams from a reader, add the CallDeadlineMs total deadline to calls that
 * are not transfers, and hand the request to the shared transport's RoundTrip. Call helpers pass
 * that reply through Finish, which maps a missing reply to a timeout or internal code and
 * otherwise hands it to callRet. callRet reads a capped body, decodes a 2xx JSON body into the
 * caller's record and turns other statuses into errors, preferring the body's "error" text. Beside
 * these sit the form and path escapers, ReadAll and a lazily built default client.
 */
#include "daemon/base/rpc/rpc.h"

#include <array>

#include "daemon/base/cc/cc.h"

namespace rpc {
namespace {

const char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Form escaping: a space becomes '+' and any byte outside the unreserved set becomes %HH with
// upper-case digits, so "a b&c" gives "a+b%26c" and the two UTF-8 bytes of é give "%C3%A9".
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, then low: '&' (0x26) writes kHex[2] then kHex[6].
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// EncodeURI's byte table: 0 = escape as 'HH, else the byte to write.
const std::array<char, 256>& UriTable() {
  // Built on the first call; initialising a function-local static runs once even when several
  // threads make that first call together.
  static const std::array<char, 256> t = [] {
    // Value-initialised to all zeros, so every byte not set below is escaped.
    std::array<char, 256> a{};
    for (int c = 0; c < 256; c++) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) a[c] = static_cast<char>(c);
    }
    for (char c : std::string_view("-_.~*()$&+,:;=@")) a[static_cast<unsigned char>(c)] = c;
    // Neither '!' nor '\'' is set, so literal ones are escaped ("!'" gives "'21'27"), leaving '!'
    // in the output to stand only for '/'.
    a['/'] = '!';
    return a;
  }();
  return t;
}

}  // namespace

Response::~Response() {
  // Closing here drops the connection under a reply even when its body was never read to the end.
  if (body) body->Close();
}

// Atomic so a test can change it while calls on other threads read it.
std::atomic<int64_t> CallDeadlineMs{300'000};

const err::Error& ErrReplyTooLarge() {
  // Returned by reference to a single instance so callRet and callers can compare an error against
  // it with ==.
  static const err::Error e = err::New("reply body too large");
  return e;
}

err::Error ReadAll(io::Reader& r, std::string* out, size_t limit) {
  char buf[16384];
  size_t total = 0;
  for (;;) {
    auto [k, e] = r.Read(buf, sizeof buf);
    // The check comes before the append, so `out` never grows past `limit`; with 16 KiB reads a
    // stream is abandoned at most one buffer past the cap.
    total += k;
    if (total > limit) return ErrReplyTooLarge();
    // Bytes are kept before the error is looked at, since a reader may return data together with
    // Eof or a failure.
    out->append(buf, k);
    if (e == io::Eof()) return nullptr;
    if (e) return e;
  }
}

std::string EncodeForm(const Form& form) {
  std::string out;
  // Pairs are written in vector order and a repeated key appears each time:
  // {{"op","/x"},{"op","é"}} gives "op=%2Fx&op=%C3%A9".
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string StripQuery(std::string_view url) {
  // With neither '?' nor '#' present, find_first_of gives npos and substr keeps the whole URL.
  size_t q = url.find_first_of("?#");
  return std::string(url.substr(0, q));
}

std::string EncodeURI(std::string_view text) {
  if (text.empty()) return "";
  const auto& table = UriTable();
  std::string esc;
  // One extra byte leaves room for the "!" prefix.
  esc.reserve(text.size() + 1);
  for (unsigned char c : text) {
    if (char m = table[c]) {
      esc += m;
    } else {
      esc += '\'';
      esc += kHex[c >> 4];
      esc += kHex[c & 15];
    }
  }
  size_t n = text.size();
  // Examples: "4f3a:report.doc" has ':' at index 4 and stays bare; "1234:" is only 5 long, so the
  // n > 5 test fails and it gets "!1234:"; "abcdefghijklmnop:x" is bare by its ':' at index 16.
  bool bare = text[0] == '/' || text[0] == ':' || (n > 16 && text[16] == ':') ||
              (n > 5 && (text[4] == ':' || text[5] == ':'));
  return bare ? esc : "!" + esc;
}

std::pair<int, err::Error> callRet(ResponsePtr resp, const Result& result) {
  int code = resp->status;
  // Captures resp by reference; the body is read through the moved-in response, which closes it
  // when callRet returns.
  auto read_body = [&resp](std::string* out) { return ReadAll(*resp->body, out); };
  auto broken = [](const err::Error& e) -> std::pair<int, err::Error> {
    return {api::CodeOf(e) == api::ETimeout ? api::ETimeout : api::EInternal, e};
  };
  // Any 2xx is success, 298 included, and the status itself becomes the code.
  if (code / 100 == 2) {
    // An unknown length (-1, chunked) is still read; only an announced 0 skips decoding, and with
    // no record the body is left unread.
    if (result && resp->content_length != 0) {
      std::string body;
      // An announced oversize is rejected before any byte is read.
      if (resp->content_length > static_cast<int64_t>(kMaxReply)) return {api::EUnexceptedResponse, ErrReplyTooLarge()};
      if (err::Error e = read_body(&body)) {
        if (e == ErrReplyTooLarge()) return {api::EUnexceptedResponse, e};
        return broken(e);
      }
      Json::Value v;
      err::Error e = json::Parse(body, &v);
      // The record is only decoded when the body parsed; an empty chunked body fails at the parse
      // and gives 9998.
      if (!e) e = result.Decode(v);
      if (e) return {api::EUnexceptedResponse, e};
    }
    return {code, nullptr};
  }
  if (resp->content_length != 0 && resp->content_length <= static_cast<int64_t>(kMaxReply) &&
      resp->Header("Content-Type") == "application/json") {
    std::string body;
    // A failed read, unparsable JSON or an empty "error" field falls through to api::Errno(code).
    if (!read_body(&body)) {
      ErrorRet ret;
      if (!json::Unmarshal(body, &ret) && !ret.Error.empty()) return {code, err::New(ret.Error)};
    }
  }
  return {code, api::Errno(code)};
}

// The request is passed by reference because the transport may change its headers.
std::pair<ResponsePtr, err::Error> Client::Do(Request& req) const { return t_->RoundTrip(req); }

std::pair<ResponsePtr, err::Error> Client::Post(const std::string& url, const std::string& content_type,
                                                io::Reader* body, int64_t length, int64_t deadline_ms) const {
  Request req;
  req.url = url;
  req.deadline_ms = deadline_ms;
  req.headers.emplace_back("Content-Type", content_type);
  req.body = body;
  // A null body forces length 0, so no body is sent whatever length the caller passed.
  req.length = body ? length : 0;
  return t_->RoundTrip(req);
}

std::pair<ResponsePtr, err::Error> Client::PostEx(const std::string& url, const std::string& content_type,
                                                  io::Reader* body, int32_t length) const {
  // No deadline is passed, so the default 0 applies and the exchange has no total deadline, as for
  // file transfers.
  return Post(url, content_type, body, length);
}

std::pair<ResponsePtr, err::Error> Client::PostEx64(const std::string& url, const std::string& content_type,
                                                    io::Reader* body, int64_t length) const {
  return Post(url, content_type, body, length);
}

std::pair<ResponsePtr, err::Error> Client::PostForm(const std::string& url, const Form& form) const {
  std::string text = EncodeForm(form);
  // The reader borrows `text`; both are locals that live until Post returns, after the body has
  // been sent.
  cc::BytesReader r(text);
  return Post(url, "application/x-www-form-urlencoded", &r, static_cast<int64_t>(text.size()), CallDeadlineMs);
}

std::pair<ResponsePtr, err::Error> Client::PostNoParam(const std::string& url) const {
  return Post(url, "application/x-www-form-urlencoded", nullptr, 0, CallDeadlineMs);
}

std::pair<ResponsePtr, err::Error> Client::PostWithParam(const std::string& url, const std::string& content_type,
                                                         std::string_view bytes) const {
  cc::BytesReader r(bytes);
  return Post(url, content_type, &r, static_cast<int64_t>(bytes.size()), CallDeadlineMs);
}

std::pair<ResponsePtr, err::Error> Client::PostBinary(const std::string& url, io::Reader* body,
                                                      int32_t length) const {
  return Post(url, "application/octet-stream", body, length);
}

std::pair<ResponsePtr, err::Error> Client::PostBinary64(const std::string& url, io::Reader* body,
                                                        int64_t length) const {
  return Post(url, "application/octet-stream", body, length);
}

std::pair<ResponsePtr, err::Error> Client::PostJson(const std::string& url, const Json::Value& value) const {
  std::string text = json::Write(value);
  cc::BytesReader r(text);
  return Post(url, "application/json", &r, static_cast<int64_t>(text.size()), CallDeadlineMs);
}

std::pair<int, err::Error> Client::Finish(std::pair<ResponsePtr, err::Error> reply, const Result& result) const {
  auto& [resp, e] = reply;
  // The same mapping callRet uses for a body that breaks off: a time-out keeps its code and any
  // other failure is internal.
  if (e) return {api::CodeOf(e) == api::ETimeout ? api::ETimeout : api::EInternal, e};
  return callRet(std::move(resp), result);
}

std::pair<int, err::Error> Client::Call(const Result& result, const std::string& url) const {
  return Finish(PostNoParam(url), result);
}

std::pair<int, err::Error> Client::CallWithForm(const Result& result, const std::string& url,
                                                const Form& form) const {
  return Finish(PostForm(url, form), result);
}

std::pair<int, err::Error> Client::CallWithParam(const Result& result, const std::string& url,
                                                 const std::string& content_type, std::string_view bytes) const {
  return Finish(PostWithParam(url, content_type, bytes), result);
}

std::pair<int, err::Error> Client::CallWithJson(const Result& result, const std::string& url,
                                                const Json::Value& value) const {
  return Finish(PostJson(url, value), result);
}

std::pair<int, err::Error> Client::CallWithBinary1(const Result& result, const std::string& url,
                                                   io::Reader* body) const {
  // A length of -1 makes the transport send the body chunked.
  return Finish(Post(url, "application/octet-stream", body, -1), result);
}

std::pair<int, err::Error> Client::CallWithBinary(const Result& result, const std::string& url, io::Reader* body,
                                                  int32_t length) const {
  return Finish(PostEx(url, "application/octet-stream", body, length), result);
}

std::pair<int, err::Error> Client::CallWithBinary64(const Result& result, const std::string& url,
                                                    io::Reader* body, int64_t length) const {
  return Finish(PostEx64(url, "application/octet-stream", body, length), result);
}

std::pair<int, err::Error> Client::CallWithBinaryEx(const Result& result, const std::string& url,
                                                    const std::string& content_type, io::Reader* body,
                                                    int32_t length) const {
  return Finish(PostEx(url, content_type, body, length), result);
}

std::pair<int, err::Error> Client::CallWithBinaryEx64(const Result& result, const std::string& url,
                                                      const std::string& content_type, io::Reader* body,
                                                      int64_t length) const {
  return Finish(PostEx64(url, content_type, body, length), result);
}

const Client& DefaultClient() {
  // Allocated on the first call and never deleted, so no destructor runs for it at exit.
  static const Client* c = new Client(NewCurlTransport());
  return *c;
}

}  // namespace rpc
