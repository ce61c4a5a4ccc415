/*
 * Frames requests and replies over a byte connection, keeps the table of reply-code texts,
 * dispatches requests by code, and runs the accept loop with one thread per connection. Client
 * writes a header and then the body, and reads the body back in pieces that grow. session asks the
 * Handler to number the connection. It then feeds each packet to Process until a read fails, and
 * then calls OnClose. Server keeps a list of live session threads under mu_; reap joins the
 * finished ones, and Stop closes them all, waits for every done flag and joins.
 */
#include "daemon/ipc/ipc.h"

#include <algorithm>
#include <cerrno>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/onexit/onexit.h"

namespace ipc {

namespace {
// The first piece of a frame body read at once; each further piece doubles
// what has arrived.
constexpr size_t kFirstBodyPiece = 64 << 10;
}  // namespace

// ---- Client ----

err::Error Client::send(int32_t code, std::string_view body) {
  // An oversized body fails before anything is written. The header's length field is an int32.
  if (body.size() > static_cast<size_t>(common::kMaxBody)) return cc::Errno(EMSGSIZE);
  unsigned char h[common::kHeaderSize];
  common::EncodeHeader({kMagic, code, static_cast<int32_t>(body.size())}, h);
  if (err::Error e = conn_->Write(h, sizeof h).second) return e;
  if (!body.empty()) return conn_->Write(body.data(), body.size()).second;
  return nullptr;
}

err::Error Client::sendRetry(int32_t code, std::string_view body) {
  err::Error e = send(code, body);
  if (!e) return nullptr;
  // Only a connection that also implements Redialer gets a retry. It is redialed once and the
  // whole frame is sent again. A redial error is returned in place of the send error.
  auto* r = dynamic_cast<Redialer*>(conn_.get());
  if (!r) return e;
  if (err::Error re = r->Redial()) return re;
  return send(code, body);
}

err::Error Client::Send(int32_t code) { return sendRetry(code, {}); }
err::Error Client::Send(int32_t code, const Json::Value& data) {
  // Null JSON goes out as a frame with no body, not as the text "null".
  if (data.isNull()) return sendRetry(code, {});
  return sendRetry(code, json::Write(data));
}
err::Error Client::SendBytes(int32_t code, std::string_view bytes) { return sendRetry(code, bytes); }

std::pair<Packet, err::Error> Client::RecvPacket(int32_t max_body) {
  unsigned char h[common::kHeaderSize];
  if (err::Error e = io::ReadFull(*conn_, h, sizeof h).second) return {Packet{}, e};
  common::FrameHeader fh = common::DecodeHeader(h);
  // An invalid header, or a length above max_body, fails with EIO before any body byte is read.
  if (!common::ValidHeader(fh) || fh.len > max_body) return {Packet{}, cc::Errno(EIO)};
  Packet p;
  p.Code = fh.code;
  // The body buffer grows with the bytes that arrive (at most twice what
  // arrived, at least kFirstBodyPiece): a peer that announces a long body
  // and sends little or nothing costs little memory.
  const size_t want = static_cast<size_t>(fh.len);
  while (p.Body.size() < want) {
    size_t have = p.Body.size();
    // Each pass reads only the newly added part. For example, with want 200000 the sizes go 65536,
    // then 131072, then 200000. A zero length skips the loop.
    p.Body.resize(std::min(want, std::max(have * 2, kFirstBodyPiece)));
    if (err::Error e = io::ReadFull(*conn_, p.Body.data() + have, p.Body.size() - have).second) {
      return {Packet{}, e};
    }
  }
  return {std::move(p), nullptr};
}

std::pair<int32_t, err::Error> Client::Recv(Json::Value* result) {
  auto [p, e] = RecvPacket();
  if (e) return {p.Code, e};
  // A 2xx body is decoded only when the caller passed result. Otherwise it is dropped.
  if (p.Code >= 200 && p.Code <= 299) {
    if (!p.Body.empty() && result) return {p.Code, p.Decode(*result)};
    return {p.Code, nullptr};
  }
  if (!p.Body.empty()) {
    ErrorRet ret;
    // For other codes, a body with a non-empty Error field becomes the error text. Otherwise the
    // error carries the code, and its text comes from the registry.
    if (!p.Decode(ret) && !ret.Error.empty()) return {p.Code, err::New(ret.Error)};
  }
  return {p.Code, Errno(p.Code)};
}

std::pair<int32_t, err::Error> Client::Call(int32_t code, const Json::Value* args, Json::Value* result) {
  // If the send fails, no reply is read and the code is 0.
  err::Error e = args ? Send(code, *args) : Send(code);
  if (e) {
    MLOG << "Send request fail: " << e;
    return {0, e};
  }
  return Recv(result);
}

// ---- Replies and errors ----

err::Error ResponseWriter::ReplyError(int32_t code, const std::string& message) {
  return client_.Send(code, ErrorRet{message});
}

err::Error ResponseWriter::ReplyWithError(int32_t code, const err::Error& e) {
  // Sends only the text after the last colon, as a bare JSON string body.
  return client_.Send(code, Json::Value(GetShortError(e)));
}

std::string GetShortError(std::string_view text) {
  // For example, "open x: no such file" gives "no such file". Text with no colon comes back whole,
  // and only one space after the colon is dropped.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  return std::string(rest);
}

std::string GetShortError(const err::Error& e) { return GetShortError(e.Text()); }

namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<int32_t, std::string> texts{
      {200, "OK"}, {400, "invalid arguments"}, {401, "bad token"}, {599, "function fail"}};
};

// Never destroyed: error texts may be asked for until the process ends.
Registry& Codes() {
  static Registry* r = new Registry;
  return *r;
}

std::string ErrnoText(int32_t code) {
  Registry& r = Codes();
  // A shared lock lets lookups run in parallel; RegisterErrno takes the exclusive one.
  std::shared_lock lock(r.mu);
  auto it = r.texts.find(code);
  // An unregistered code reads as, for example, "errno:1234".
  return it != r.texts.end() ? it->second : "errno:" + std::to_string(code);
}

const err::Domain kIpcErrno{"ipc", ErrnoText};

}  // namespace

err::Error Errno(int32_t code) { return err::Coded(kIpcErrno, code); }
const err::Domain& ErrnoDomain() { return kIpcErrno; }

void RegisterErrno(const std::vector<ErrnoMsg>& list) {
  Registry& r = Codes();
  std::unique_lock lock(r.mu);
  // Registering a code again overwrites its text, including the four built-in ones.
  for (const ErrnoMsg& m : list) r.texts[m.Errno] = m.Msg;
}

// ---- Dispatch ----

void ServeMux::Process(ResponseWriter& w, const Request& r) {
  auto it = handlers_.find(r.Code());
  if (it == handlers_.end()) {
    // An unknown code gets a 400 reply and the connection stays open.
    w.ReplyError(400, "Bad method");
    return;
  }
  it->second(w, r);
}

std::shared_ptr<ServeMux> NewServeMux() { return std::make_shared<ServeMux>(); }

std::shared_ptr<ServeMux> DefaultServeMux() {
  static std::shared_ptr<ServeMux>* mux = new std::shared_ptr<ServeMux>(NewServeMux());
  return *mux;
}

void session(const std::shared_ptr<Conn>& conn, Handler& handler) {
  const std::string desc = conn->String();
  MLOG << "Connection created: " << desc;
  ResponseWriter w(conn);
  // If OnConnect fails, the connection is closed without OnClose.
  auto [cookie, e] = handler.OnConnect(w);
  if (e) {
    MLOG << "session.OnConnect: " << e;
    conn->Close();
    return;
  }
  Client reader(conn);
  for (;;) {
    // Any read error ends the session, whether end of input, a bad header or a body over
    // kMaxRequest. Handlers run on this thread, so one that blocks holds this loop.
    auto [p, re] = reader.RecvPacket(kMaxRequest);
    if (re) {
      handler.OnClose(cookie, re);
      MLOG << "Connection closed: " << desc << " " << re;
      conn->Close();
      return;
    }
    handler.Process(w, Request{std::move(p), cookie});
  }
}

// ---- Server ----

Server::Server(std::unique_ptr<unixsock::UnixListener> l, std::shared_ptr<Handler> h, size_t max_conns,
               StartThread start)
    : listener_(std::move(l)), handler_(std::move(h)), maxConns_(max_conns), start_(std::move(start)) {}

Server::~Server() { Stop(); }

void Server::reap() {
  // Finished entries are moved out under the lock and joined after it is released.
  std::list<Live> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      // The next position is taken first, because splice moves the node into done.
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), live_, it);
      it = next;
    }
  }
  for (Live& l : done) l.thread.join();
}

err::Error Server::Serve() {
  for (;;) {
    auto [conn, e] = listener_->Accept();
    if (e) {
      // Any Accept error closes the listener and ends Serve, including the failure caused by Stop
      // closing it.
      listener_->Close();
      return e;
    }
    // Reaping first keeps finished sessions from counting against maxConns_.
    reap();
    std::shared_ptr<Conn> c(std::move(conn));
    std::lock_guard lock(mu_);
    if (stopped_) {
      c->Close();
      continue;  // the listener is closed: the next Accept fails
    }
    if (live_.size() >= maxConns_) {
      MLOG << "Connection refused: " << live_.size() << " connections served already";
      c->Close();
      continue;
    }
    live_.emplace_back();
    // A list iterator stays valid while other entries come and go, so the thread can mark its own
    // entry.
    auto it = std::prev(live_.end());
    it->conn = c;
    std::function<void()> body = [this, c, it]() mutable {
      onexit::Run([&] { session(c, *handler_); });
      // The descriptor is freed now, not when the accept loop next reaps:
      // that loop may be waiting for a free descriptor itself.
      c.reset();
      std::lock_guard lock(mu_);
      it->done = true;
      // Dropping conn keeps Stop from closing a connection that has already ended.
      it->conn.reset();
      cv_.notify_all();
    };
    try {
      // start_, when given, creates the thread; otherwise a plain std::thread is used.
      it->thread = start_ ? start_(std::move(body)) : std::thread(std::move(body));
    } catch (const std::system_error& se) {
      // Nothing runs for this connection: it must not stay live, or Stop
      // would wait for a thread that never ends.
      MLOG << "Connection refused: cannot start its thread: " << se.what();
      live_.erase(it);
      c->Close();
    }
  }
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so any connection accepted after this point is closed at once.
    stopped_ = true;
    for (Live& l : live_) {
      if (l.conn) l.conn->Close();
    }
  }
  listener_->Close();
  handler_->OnShutdown();
  std::list<Live> all;
  {
    std::unique_lock lock(mu_);
    // Waits until every entry is done, then joins outside the lock, since a thread takes mu_ to
    // mark itself done.
    cv_.wait(lock, [&] {
      for (Live& l : live_) {
        if (!l.done) return false;
      }
      return true;
    });
    all.swap(live_);
  }
  for (Live& l : all) l.thread.join();
}

err::Error Serve(std::unique_ptr<unixsock::UnixListener> l, std::shared_ptr<Handler> handler) {
  // A null handler falls back to the shared default mux.
  if (!handler) handler = DefaultServeMux();
  // s is destroyed on return, so its destructor's Stop waits for every session before Serve
  // returns.
  Server s(std::move(l), std::move(handler));
  return s.Serve();
}

err::Error ListenAndServe(const std::string& address, std::shared_ptr<Handler> handler) {
  // A listen failure is logged and returned, and nothing is served.
  auto [l, e] = unixsock::Listen("unix", address);
  if (e) {
    MLOG << "net.Listen: " << e;
    return e;
  }
  return Serve(std::move(l), std::move(handler));
}

}  // namespace ipc
