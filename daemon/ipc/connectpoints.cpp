#include "daemon/ipc/connectpoints.h"

#include <thread>

#include "daemon/base/cc/time.h"
#include "daemon/base/log/log.h"

namespace ipc::connectpoints {

using ::connectpoints::Event;

connection::connection(std::shared_ptr<Conn> conn, int32_t eventTypes, int mailBoxSize)
    : client_(std::move(conn)), eventTypes_(eventTypes), capacity_(static_cast<size_t>(mailBoxSize)) {}

bool connection::Push(int32_t type, std::shared_ptr<const std::string> data) {
  std::lock_guard lock(mu_);
  if (events_.size() >= capacity_) {
    errno_ = ::connectpoints::kDropNotice;
    return false;
  }
  events_.push_back(Event{type, std::move(data)});
  cv_.notify_one();
  return true;
}

void connection::Close() {
  client_.conn().Close();
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_one();
}

void connection::session() {
  // A subscriber only reads. Its hang-up must still end the pump at once:
  // otherwise a subscriber of events that seldom fire keeps its thread and
  // socket until the next such event. The watcher reads and drops whatever
  // arrives and closes the subscription at the end of input or on an error;
  // the pump's own Close below ends the watcher's read in every other case.
  std::thread watcher([this] {
    char buf[512];
    while (!client_.conn().Read(buf, sizeof buf).second) {
    }
    Close();
  });
  for (;;) {
    Event ev;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || errno_ != 0 || !events_.empty(); });
      if (closed_) break;
      if (errno_ != 0) {
        ev.EventType = errno_;
        errno_ = 0;
      } else {
        ev = std::move(events_.front());
        events_.pop_front();
      }
    }
    err::Error e = ev.Data ? client_.SendBytes(ev.EventType, *ev.Data) : client_.Send(ev.EventType);
    if (e) break;
  }
  client_.conn().Close();
  watcher.join();
  MLOG << "cp.Session closed";
}

ConnectPoints::ConnectPoints(int mailBoxSize, std::string logAccessCode)
    : mailBoxSize_(static_cast<size_t>(mailBoxSize > 0 ? mailBoxSize : MailBoxSize.load())),
      logAccessCode_(std::move(logAccessCode)),
      baseFd_(cc::time::Seconds()) {
  mux_.Init();
  mux_.HandleFunc(::connectpoints::kSubscribe,
                  [this](ResponseWriter& w, const Request& r) { handleLongPullEvents(w, r); });
  mux_.HandleFunc(::connectpoints::kUnsubscribe,
                  [this](ResponseWriter& w, const Request& r) { handleUnsubscribe(w, r); });
}

std::shared_ptr<ConnectPoints> New(int mailBoxSize, std::string logAccessCode) {
  return std::make_shared<ConnectPoints>(mailBoxSize, std::move(logAccessCode));
}

std::pair<Cookie, err::Error> ConnectPoints::OnConnect(ResponseWriter&) {
  std::lock_guard lock(mu_);
  return {++baseFd_, nullptr};
}

void ConnectPoints::OnClose(Cookie cookie, const err::Error&) {
  std::shared_ptr<connection> gone;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  auto it = conns_.find(cookie);
  if (it == conns_.end()) return;
  gone = std::move(it->second);
  conns_.erase(it);
  rewant();
}

void ConnectPoints::OnShutdown() {
  std::map<int64_t, std::shared_ptr<connection>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(conns_);
    rewant();
  }
  for (auto& [fd, c] : all) c->Close();
}

err::Error ConnectPoints::Close(int64_t fd) {
  std::shared_ptr<connection> c;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(fd);
    if (it == conns_.end()) return nullptr;
    c = std::move(it->second);
    conns_.erase(it);
    rewant();
  }
  c->Close();
  return nullptr;
}

void ConnectPoints::rewant() {
  int32_t mask = 0;
  for (const auto& [fd, c] : conns_) mask |= c->eventTypes();
  wanted_.store(mask, std::memory_order_release);
}

void ConnectPoints::push(int32_t type, std::shared_ptr<const std::string> data) {
  if (!Wanted(type)) return;
  std::lock_guard lock(mu_);
  for (auto& [fd, c] : conns_) {
    if (c->eventTypes() & type) c->Push(type, data);
  }
}

void ConnectPoints::Fire(int32_t type) { push(type, nullptr); }

void ConnectPoints::Fire(int32_t type, const Json::Value& data) {
  if (!Wanted(type)) return;
  if (data.isNull()) return push(type, nullptr);
  push(type, std::make_shared<const std::string>(json::Write(data)));
}

void ConnectPoints::FireBytes(int32_t type, std::string bytes) {
  push(type, std::make_shared<const std::string>(std::move(bytes)));
}

namespace {
// Compares without an early exit, so the time taken tells nothing about
// how much of the code a guess got right.
bool SameCode(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() != b.size();
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

void ConnectPoints::handleLongPullEvents(ResponseWriter& w, const Request& r) {
  ::connectpoints::LongPollingArgs args;
  if (r.Decode(args) || args.EventTypes == 0) {
    w.ReplyWithCode(400);
    w.Close();
    return;
  }
  int32_t mask = args.EventTypes;
  if (!SameCode(args.EventCode, logAccessCode_)) mask &= ~::connectpoints::kLogEvent;
  auto c = std::make_shared<connection>(w.conn(), mask, static_cast<int>(mailBoxSize_));
  {
    std::lock_guard lock(mu_);
    conns_[r.cookie] = c;
    rewant();
  }
  if (w.Reply(::connectpoints::LongPollingFd{r.cookie})) {
    // The connection is closed now; its next read ends it and OnClose
    // forgets the subscriber.
    return;
  }
  c->session();
}

void ConnectPoints::handleUnsubscribe(ResponseWriter& w, const Request& r) {
  ::connectpoints::LongPollingFd fd;
  if (r.Decode(fd)) fd.Fd = 0;
  Close(fd.Fd);
  w.Reply();
}

std::pair<size_t, err::Error> Writer::Write(const void* buf, size_t n) {
  if (!cp_->Wanted(::connectpoints::kLogEvent)) return {n, nullptr};
  cp_->FireIntern(std::string(static_cast<const char*>(buf), n));
  return {n, nullptr};
}

}  // namespace ipc::connectpoints
