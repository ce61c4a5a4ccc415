// Frames, replies, the code registry and request dispatch.
//
// Every message between the daemon and its clients is one frame: a 12-byte
// header {magic 0x56789AEF, code, body length} (common/common.h) and the
// body: compact JSON, raw bytes (log lines), or nothing. Requests on one
// connection are handled strictly one after another by the connection's own
// thread; the handler writes its reply itself.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/wire.h"
#include "daemon/base/err/err.h"
#include "daemon/base/json/json.h"
#include "daemon/ipc/conn.h"
#include "daemon/ipc/unixsock.h"

namespace ipc {

constexpr int32_t kMagic = common::kFrameMagic;
// The longest request body the daemon reads: its largest command (a sign-in,
// a folder path) is far below it. Longer ones end the connection like a bad
// header; the frame cap (common::kMaxBody) stays for events.
constexpr int32_t kMaxRequest = 64 << 10;
// Connections served at once; more are closed as soon as they are accepted.
constexpr size_t kMaxConnections = 256;

struct msgHeader {
  int32_t Tag = kMagic;
  int32_t Code = 0;
  int32_t Len = 0;
};

// One received frame.
struct Packet {
  int32_t Code = 0;
  std::string Body;

  // Decodes the JSON body into a Json::Value or a record (common/wire.h,
  // read as daemon/base/json reads: keys matched without regard to case,
  // unknown keys ignored, missing keys leave fields as they were). An empty
  // body, malformed JSON or a value of the wrong kind fails.
  template <class T>
  err::Error Decode(T& out) const {
    return json::Unmarshal(Body, &out);
  }
};

// What OnConnect hands back for a connection and every request carries.
using Cookie = int64_t;

struct Request {
  Packet packet;
  Cookie cookie = 0;

  int32_t Code() const { return packet.Code; }
  template <class T>
  err::Error Decode(T& out) const { return packet.Decode(out); }
};

// Frame writer and reader over a connection. Used by one thread at a time.
class Client {
 public:
  explicit Client(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Writes the header in one write, then the body (when not empty) in a
  // second one; the first error is returned.
  err::Error send(int32_t code, std::string_view body);
  // send; on failure a redialable connection is redialed (a redial failure
  // is returned) and the frame sent once more.
  err::Error Send(int32_t code);
  err::Error Send(int32_t code, const Json::Value& data);
  template <wire::Record T>
  err::Error Send(int32_t code, const T& rec) { return Send(code, json::Encode(rec)); }
  err::Error SendBytes(int32_t code, std::string_view bytes);

  // Reads one frame. A wrong magic, a negative length or one above
  // `max_body` is an input/output error and nothing more is read.
  std::pair<Packet, err::Error> RecvPacket(int32_t max_body = common::kMaxBody);
  // Reads a reply: 200-299 is success and a body is decoded into `result`
  // (when given); any other code fails with the body's {"Error": text} when
  // that is a non-empty text, else with Errno(code). The code comes back in
  // every case.
  std::pair<int32_t, err::Error> Recv(Json::Value* result);
  // Send, then Recv. A send failure is logged as "Send request fail:".
  std::pair<int32_t, err::Error> Call(int32_t code, const Json::Value* args, Json::Value* result);

  Conn& conn() { return *conn_; }
  const std::shared_ptr<Conn>& shared_conn() const { return conn_; }

 private:
  err::Error sendRetry(int32_t code, std::string_view body);
  std::shared_ptr<Conn> conn_;
};

// The reply side of a connection, and the handler's way to the connection.
class ResponseWriter {
 public:
  explicit ResponseWriter(std::shared_ptr<Conn> conn) : client_(std::move(conn)) {}

  err::Error Reply() { return client_.Send(200); }
  err::Error Reply(const Json::Value& data) { return client_.Send(200, data); }
  err::Error ReplyWith(int32_t code, const Json::Value& data) { return client_.Send(code, data); }
  template <wire::Record T>
  err::Error Reply(const T& rec) { return client_.Send(200, rec); }
  template <wire::Record T>
  err::Error ReplyWith(int32_t code, const T& rec) { return client_.Send(code, rec); }
  err::Error ReplyWithCode(int32_t code) { return client_.Send(code); }
  // Body {"Error": message}.
  err::Error ReplyError(int32_t code, const std::string& message);
  // Body: the JSON string of GetShortError(e).
  err::Error ReplyWithError(int32_t code, const err::Error& e);

  Client& client() { return client_; }
  const std::shared_ptr<Conn>& conn() const { return client_.shared_conn(); }
  err::Error Close() { return client_.conn().Close(); }

 private:
  Client client_;
};

// Error reply body {"Error": text}.
struct ErrorRet {
  std::string Error;
  static auto WireFields() { return std::make_tuple(wire::F("Error", &ErrorRet::Error)); }
};

// The text of an error after its last ':' and one blank following it; the
// whole text without ':'; "" when ':' ends it.
std::string GetShortError(std::string_view text);
std::string GetShortError(const err::Error& e);

// Reply codes as error values: the registered text of the code, or
// "errno:<code>".
struct ErrnoMsg {
  int32_t Errno;
  std::string Msg;
};
err::Error Errno(int32_t code);
const err::Domain& ErrnoDomain();
// Adds or replaces texts. Call during start-up, before serving.
void RegisterErrno(const std::vector<ErrnoMsg>& list);

// The handler of every connection of a server.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnClose(Cookie cookie, const err::Error& e) = 0;
  virtual std::pair<Cookie, err::Error> OnConnect(ResponseWriter& w) = 0;
  virtual void Process(ResponseWriter& w, const Request& r) = 0;
  // The server stops: end whatever keeps a connection's thread inside
  // Process (Server::Stop waits for those threads).
  virtual void OnShutdown() {}
};

using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// Dispatch by request code. Handlers are registered before serving starts
// and only read afterwards, so the table needs no lock.
class ServeMux : public Handler {
 public:
  void Init() { handlers_.clear(); }
  void HandleFunc(int32_t code, HandlerFunc fn) { handlers_[code] = std::move(fn); }
  // An unknown code gets 400 {"Error":"Bad method"}.
  void Process(ResponseWriter& w, const Request& r) override;
  std::pair<Cookie, err::Error> OnConnect(ResponseWriter&) override { return {0, nullptr}; }
  void OnClose(Cookie, const err::Error&) override {}

 private:
  std::map<int32_t, HandlerFunc> handlers_;
};

std::shared_ptr<ServeMux> NewServeMux();
std::shared_ptr<ServeMux> DefaultServeMux();

// The connection loop: OnConnect, then read a frame (at most kMaxRequest
// long) and Process it until a read fails; then OnClose and close.
void session(const std::shared_ptr<Conn>& conn, Handler& handler);

// The accept loop with one thread per connection. Stop (from another
// thread, or the destructor) ends Serve, closes every live connection and
// waits for their threads. An exception escaping a handler goes to the
// fault logger (onexit), which ends the process. A connection beyond
// `max_conns` live ones, or one whose thread cannot start, is logged and
// closed at once; accepting goes on.
class Server {
 public:
  using StartThread = std::function<std::thread(std::function<void()>)>;
  // `start` runs a connection's thread body (default: a std::thread; it
  // throws std::system_error when no thread can be made).
  Server(std::unique_ptr<unixsock::UnixListener> l, std::shared_ptr<Handler> h,
         size_t max_conns = kMaxConnections, StartThread start = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Returns the error that ended accepting; closes the listener.
  err::Error Serve();
  void Stop();

 private:
  void reap();

  std::unique_ptr<unixsock::UnixListener> listener_;
  std::shared_ptr<Handler> handler_;
  const size_t maxConns_;
  const StartThread start_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  struct Live {
    std::shared_ptr<Conn> conn;  // null once its thread has ended
    std::thread thread;
    bool done = false;
  };
  std::list<Live> live_;
  bool stopped_ = false;
};

// Listens on `address` (network "unix") and serves it; a null handler means
// DefaultServeMux(). Logs "net.Listen:" when the listener cannot be opened.
// Returns only when accepting fails; the connections then end too.
err::Error ListenAndServe(const std::string& address, std::shared_ptr<Handler> handler);
err::Error Serve(std::unique_ptr<unixsock::UnixListener> l, std::shared_ptr<Handler> handler);

}  // namespace ipc
