// The default transport: one curl easy handle per request at a time, driven
// through its own multi handle so that the reply's body can be read as a
// stream by the caller. Memory stays bounded: the connection is only read
// when the caller has taken everything read before. The handles are kept by
// the thread that ends the request, for its next request: the multi handle's
// connections stay open between requests.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include "daemon/base/log/log.h"
#include "daemon/base/rpc/rpc.h"

namespace rpc {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) e--;
  return std::string(s.substr(b, e - b));
}

// The URL of `req` as errors and log lines show it: without its query, and
// without its path when that is private.
std::string Shown(const Request& req) {
  std::string url = StripQuery(req.url);
  if (!req.private_path) return url;
  size_t scheme = url.find("://");
  size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path) + "/...";
}

// "host port N" of a URL, the port filled in from the scheme; empty when the
// URL does not parse or the host is an IPv6 literal (its ':' would cut the
// text short where replies carry only its last part).
std::string HostAndPort(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return "";
  std::string out;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
      std::string_view(host).find(':') == std::string_view::npos)
    out = std::string(host) + " port " + port;
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// Easy and multi handles a thread keeps between its requests. Every option
// of an easy handle is reset when its request ends, so that nothing of one
// request (headers, tokens, bodies, callbacks) is left for the next; only
// the open connections in the multi handle's cache carry over. Used by its
// own thread only.
class HandlePool {
 public:
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };

  ~HandlePool() {
    for (const Pair& h : idle_) Free(h);
  }

  static HandlePool& Mine() {
    thread_local HandlePool pool;
    return pool;
  }

  Pair Take() {
    if (idle_.empty()) return Pair{curl_easy_init(), curl_multi_init()};
    Pair h = idle_.back();
    idle_.pop_back();
    return h;
  }

  // The easy handle must not be in the multi handle any more. Its options
  // are reset here: an idle handle points to no request's memory.
  void Give(Pair h) {
    if (!h.easy || !h.multi || idle_.size() >= kKept) {
      Free(h);
      return;
    }
    curl_easy_reset(h.easy);
    idle_.push_back(h);
  }

 private:
  // Pairs kept at most: one per request a thread has open at once.
  static constexpr size_t kKept = 4;

  static void Free(const Pair& h) {
    if (h.multi) curl_multi_cleanup(h.multi);
    if (h.easy) curl_easy_cleanup(h.easy);
  }

  std::vector<Pair> idle_;
};

// The size of the pieces in which a streamed request body is read and sent.
constexpr int64_t kStreamPiece = 256 * 1024;

// A request body up to this size is read whole before the request starts:
// curl then sends it in the same write as the headers (chunked alike when its
// length is unknown), so that the service reads the request at once instead
// of waiting for a second and third packet. Larger ones are streamed.
constexpr size_t kInlineBody = 64 * 1024 - 1;

// The state of one request, shared by curl's callbacks, the transport's
// RoundTrip and the reply's body reader. Used by one thread at a time.
class Exchange {
 public:
  Exchange(const CurlOptions& opt, Request& req)
      : opt_(opt),
        method_(req.method),
        url_(req.url),
        req_headers_(req.headers),
        body_(req.body),
        length_(req.length),
        deadline_ms_(req.deadline_ms),
        shown_url_(Shown(req)) {}
  ~Exchange() { Release(); }

  err::Error Start();
  // Drives the transfer until the final reply's headers arrived or it ended.
  err::Error AwaitHeaders();
  std::pair<size_t, err::Error> ReadBody(void* buf, size_t n);
  void Release();

  int status = 0;
  std::string status_text;
  Headers headers;

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static size_t OnRead(char* p, size_t size, size_t n, void* self);

  // Reads the body ahead into ahead_, at most kInlineBody bytes; sets
  // inline_ when that is all of it. The body's own failure, or
  // io::UnexpectedEof() when it ends short of its length.
  err::Error ReadAhead();
  // One round of work; sets done_ when the transfer ended.
  void Pump(bool wait);
  err::Error Failure();

  CurlOptions opt_;
  // Copied: the caller's request may be gone while the reply is read.
  std::string method_;
  std::string url_;
  Headers req_headers_;
  io::Reader* body_;  // the caller's; used only until RoundTrip returns
  int64_t length_;
  int64_t deadline_ms_;
  std::string shown_url_;  // the URL as errors show it
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* hdrs_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  int64_t sent_ = 0;
  // The body's first bytes, read before the request started; sent first.
  std::string ahead_;
  size_t ahead_off_ = 0;
  bool inline_ = false;  // ahead_ is the whole body
  err::Error body_err_;  // the request body reader's failure
  bool request_live_ = true;  // the request (and its body reader) may be used

  std::string buf_;
  size_t off_ = 0;
};

size_t Exchange::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a 1xx reply, or the first one).
    x->headers.clear();
    x->status = 0;
    x->status_text.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string rest = Trim(line.substr(sp + 1));
      std::from_chars(rest.data(), rest.data() + rest.size(), x->status);
      x->status_text = rest;
    }
  } else if (Trim(line).empty()) {
    if (x->status >= 200) x->headers_done_ = true;
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      x->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t Exchange::OnWrite(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  if (x->off_ == x->buf_.size()) {
    x->buf_.clear();
    x->off_ = 0;
  }
  x->buf_.append(p, size * n);
  return size * n;
}

size_t Exchange::OnRead(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  if (!x->request_live_ || x->body_ == nullptr) return CURL_READFUNC_ABORT;
  size_t want = size * n;
  if (x->length_ >= 0) want = static_cast<size_t>(std::min<int64_t>(want, x->length_ - x->sent_));
  if (want == 0) return 0;
  if (x->ahead_off_ < x->ahead_.size()) {
    size_t k = std::min(want, x->ahead_.size() - x->ahead_off_);
    std::memcpy(p, x->ahead_.data() + x->ahead_off_, k);
    x->ahead_off_ += k;
    x->sent_ += static_cast<int64_t>(k);
    return k;
  }
  auto [k, e] = x->body_->Read(p, want);
  x->sent_ += static_cast<int64_t>(k);
  if (e && e != io::Eof()) {
    x->body_err_ = e;
    return CURL_READFUNC_ABORT;
  }
  if (k == 0 && e == io::Eof()) {
    if (x->length_ >= 0 && x->sent_ < x->length_) {
      x->body_err_ = io::UnexpectedEof();
      return CURL_READFUNC_ABORT;
    }
    return 0;
  }
  return k;
}

err::Error Exchange::ReadAhead() {
  const size_t most = length_ >= 0 ? static_cast<size_t>(std::min<int64_t>(length_, kInlineBody)) : kInlineBody;
  ahead_.resize(most);
  size_t got = 0;
  bool eof = false;
  while (got < most) {
    auto [k, e] = body_->Read(ahead_.data() + got, most - got);
    got += k;
    if (e == io::Eof()) {
      eof = true;
      break;
    }
    if (e) return e;
  }
  ahead_.resize(got);
  if (length_ >= 0) {
    if (static_cast<int64_t>(got) < length_ && eof) return io::UnexpectedEof();
    inline_ = static_cast<int64_t>(got) == length_;
  } else {
    inline_ = eof;
  }
  return nullptr;
}

err::Error Exchange::Start() {
  HandlePool::Pair h = HandlePool::Mine().Take();
  easy_ = h.easy;
  multi_ = h.multi;
  if (!easy_ || !multi_) return err::New("curl: cannot create a request");
  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connect_timeout_ms));
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<int64_t>(1, opt_.low_speed_time_s)));
  if (deadline_ms_ > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline_ms_));
  curl_easy_setopt(easy_, CURLOPT_USERAGENT, "mivo/" MIVO_VERSION);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);

  bool has_body = body_ != nullptr && length_ != 0;
  if (method_ == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (has_body && (length_ < 0 || length_ <= static_cast<int64_t>(kInlineBody))) {
      if (err::Error e = ReadAhead()) return e;
    }
    if (inline_) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, ahead_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ahead_.size()));
      if (length_ < 0) hdrs_ = curl_slist_append(hdrs_, "Transfer-Encoding: chunked");
    } else if (has_body) {
      curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Exchange::OnRead);
      curl_easy_setopt(easy_, CURLOPT_READDATA, this);
      // A file's data is read and sent in pieces of this size: a quarter as
      // many reads, sends and waits per byte as with curl's 64 KiB default.
      if (length_ < 0 || length_ > kStreamPiece)
        curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kStreamPiece));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length_));
      if (length_ < 0) hdrs_ = curl_slist_append(hdrs_, "Transfer-Encoding: chunked");
    } else {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }
  // No "Expect: 100-continue" round trip before large bodies.
  hdrs_ = curl_slist_append(hdrs_, "Expect:");
  for (const auto& [k, v] : req_headers_) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs_ = curl_slist_append(hdrs_, line.c_str());
  }
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, hdrs_);
  curl_multi_add_handle(multi_, easy_);
  return nullptr;
}

void Exchange::Pump(bool wait) {
  if (done_) return;
  int running = 0;
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  if (!done_ && running == 0) done_ = true;  // defensive: nothing left to drive
  if (!done_ && wait) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
}

err::Error Exchange::AwaitHeaders() {
  while (!headers_done_ && !done_) Pump(true);
  // The request's body belongs to the caller, who may drop it once
  // RoundTrip returns; a reply that comes before the whole body was sent
  // ends the upload.
  if (!done_ && body_ != nullptr) request_live_ = false;
  if (!headers_done_) return Failure();
  return nullptr;
}

err::Error Exchange::Failure() {
  if (body_err_) return body_err_;
  if (result_ == CURLE_OPERATION_TIMEDOUT) return api::Errno(api::ETimeout);
  std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  if (result_ == CURLE_OK) detail = "connection closed without a reply";
  // A service that cannot be reached is named in the last part of the text,
  // the part a reply to a local client carries (it is cut at the last ':').
  if (result_ == CURLE_COULDNT_CONNECT || result_ == CURLE_COULDNT_RESOLVE_HOST) {
    if (std::string where = HostAndPort(url_); !where.empty())
      detail = std::string(curl_easy_strerror(result_)) + " (" + where + ")";
  }
  return err::New(method_ + " \"" + shown_url_ + "\": " + detail);
}

std::pair<size_t, err::Error> Exchange::ReadBody(void* out, size_t n) {
  if (n == 0) return {0, nullptr};
  while (off_ == buf_.size() && !done_) Pump(true);
  if (off_ < buf_.size()) {
    size_t k = std::min(n, buf_.size() - off_);
    std::memcpy(out, buf_.data() + off_, k);
    off_ += k;
    return {k, nullptr};
  }
  if (result_ == CURLE_OK) return {0, io::Eof()};
  return {0, Failure()};
}

void Exchange::Release() {
  // A transfer removed before its end closes its connection; a finished one
  // leaves it in the multi handle's cache for the next request.
  if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
  if (easy_ || multi_) HandlePool::Mine().Give(HandlePool::Pair{easy_, multi_});
  if (hdrs_) curl_slist_free_all(hdrs_);
  easy_ = nullptr;
  multi_ = nullptr;
  hdrs_ = nullptr;
  done_ = true;
}

class Body final : public io::ReadCloser {
 public:
  explicit Body(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  std::pair<size_t, err::Error> Read(void* buf, size_t n) override {
    if (!x_) return {0, Closed()};
    return x_->ReadBody(buf, n);
  }
  err::Error Close() override {
    x_.reset();
    return nullptr;
  }

 private:
  static const err::Error& Closed() {
    static const err::Error e = err::New("read on closed response body");
    return e;
  }
  std::unique_ptr<Exchange> x_;
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions opt) : opt_(opt) { Init(); }

  std::pair<ResponsePtr, err::Error> RoundTrip(Request& req) override {
    auto x = std::make_unique<Exchange>(opt_, req);
    err::Error e = x->Start();
    if (!e) e = x->AwaitHeaders();
    if (e) {
      MLOG << "rpc: " << req.method << " " << Shown(req) << " failed: " << e;
      return {nullptr, e};
    }
    auto resp = std::make_unique<Response>();
    resp->status = x->status;
    resp->status_text = x->status_text;
    resp->headers = x->headers;
    bool chunked = HeaderValue(resp->headers, "Transfer-Encoding").find("chunked") != std::string::npos;
    bool has_len = false;
    std::string len = HeaderValue(resp->headers, "Content-Length", &has_len);
    int64_t n = -1;
    if (has_len && !chunked) {
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      if (ec != std::errc() || p != len.data() + len.size() || n < 0) n = -1;
    }
    resp->content_length = n;
    resp->body = std::make_unique<Body>(std::move(x));
    return {std::move(resp), nullptr};
  }

 private:
  CurlOptions opt_;
};

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opt) { return std::make_shared<CurlTransport>(opt); }

std::string HeaderValue(const Headers& h, std::string_view name, bool* found) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return "";
}

void SetHeader(Headers* h, std::string_view name, std::string value) {
  std::erase_if(*h, [&](const auto& kv) { return EqualFold(kv.first, name); });
  h->emplace_back(std::string(name), std::move(value));
}

}  // namespace rpc
