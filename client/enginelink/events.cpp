#include "client/enginelink/events.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>

#include "common/common.h"

namespace cp {
inline namespace client {
namespace {

// One diagnostic line on standard output.
void Say(const std::string& line) { std::cout << line << std::endl; }

bool ParseObject(const char* body, Json::Value* v) {
  if (!body) return false;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string text(body);
  return r->parse(text.data(), text.data() + text.size(), v, nullptr) && v->isObject();
}

bool String(const Json::Value& v, const char* key, std::string* out) {
  const Json::Value& m = v[key];
  if (!m.isString()) return false;
  *out = m.asString();
  return true;
}

// Integral: a JSON integer, unsigned integer or boolean (never a real, even
// one without a fraction). Negative or too large values do not fit.
bool Unsigned(const Json::Value& v, const char* key, uint32_t* out) {
  const Json::Value& m = v[key];
  switch (m.type()) {
    case Json::booleanValue:
      *out = m.asBool() ? 1 : 0;
      return true;
    case Json::intValue:
      if (m.asInt64() < 0 || m.asInt64() > std::numeric_limits<uint32_t>::max()) return false;
      *out = static_cast<uint32_t>(m.asInt64());
      return true;
    case Json::uintValue:
      if (m.asUInt64() > std::numeric_limits<uint32_t>::max()) return false;
      *out = static_cast<uint32_t>(m.asUInt64());
      return true;
    default:
      return false;
  }
}

// Fills *e from `body` only when every member is there with its kind.
template <typename Record, typename Fill>
bool Parse(const char* body, Record* e, Fill fill) {
  Json::Value v;
  Record r;
  bool ok = ParseObject(body, &v) && fill(v, &r);
  *e = ok ? r : Record{};
  return ok;
}

}  // namespace

bool ParseEvent(const char* body, api::se::StartSyncFileEvent* e) {
  return Parse(body, e, [](const Json::Value& v, api::se::StartSyncFileEvent* r) {
    return String(v, "id", &r->id) && String(v, "path", &r->path) && Unsigned(v, "type", &r->type);
  });
}

bool ParseEvent(const char* body, api::se::FinishSyncFileEvent* e) {
  return Parse(body, e, [](const Json::Value& v, api::se::FinishSyncFileEvent* r) {
    return String(v, "id", &r->id) && String(v, "path", &r->path) && String(v, "error", &r->error) &&
           Unsigned(v, "code", &r->code) && Unsigned(v, "type", &r->type);
  });
}

bool ParseEvent(const char* body, api::se::MkdirEvent* e) {
  return Parse(body, e, [](const Json::Value& v, api::se::MkdirEvent* r) {
    return String(v, "path", &r->path) && String(v, "error", &r->error) && Unsigned(v, "code", &r->code) &&
           Unsigned(v, "type", &r->type);
  });
}

bool ParseEvent(const char* body, api::se::MoveEvent* e) {
  return Parse(body, e, [](const Json::Value& v, api::se::MoveEvent* r) {
    return String(v, "from", &r->from) && String(v, "to", &r->to) && String(v, "error", &r->error) &&
           Unsigned(v, "code", &r->code) && Unsigned(v, "type", &r->type);
  });
}

bool ParseEvent(const char* body, api::se::DeleteEvent* e) {
  return Parse(body, e, [](const Json::Value& v, api::se::DeleteEvent* r) {
    return String(v, "path", &r->path) && String(v, "error", &r->error) && Unsigned(v, "code", &r->code) &&
           Unsigned(v, "type", &r->type);
  });
}

int32_t ParseStateEvent(const char* body) {
  Json::Value v;
  if (!ParseObject(body, &v)) return -1;
  const Json::Value& m = v["state"];
  switch (m.type()) {
    case Json::booleanValue:
      return m.asBool() ? 1 : 0;
    case Json::intValue:
    case Json::uintValue:
      if (!m.isInt()) return -1;
      return m.asInt();
    default:
      return -1;
  }
}

void SyncEventDispatcher::OnEvent(int32_t type, const char* body) {
  if (!target) return;
  switch (type) {
    case api::se::kEventStartSync:
      target->OnStartSync();
      return;
    case api::se::kEventFinishSync:
      target->OnFinishSync();
      return;
    case api::se::kEventStartSyncFile: {
      api::se::StartSyncFileEvent e;
      ParseEvent(body, &e);
      target->OnStartSyncFile(e);
      return;
    }
    case api::se::kEventFinishSyncFile: {
      api::se::FinishSyncFileEvent e;
      ParseEvent(body, &e);
      target->OnFinishSyncFile(e);
      return;
    }
    case api::se::kEventMkdir: {
      api::se::MkdirEvent e;
      ParseEvent(body, &e);
      target->OnMkdir(e);
      return;
    }
    case api::se::kEventMove: {
      api::se::MoveEvent e;
      ParseEvent(body, &e);
      target->OnMove(e);
      return;
    }
    case api::se::kEventDelete: {
      api::se::DeleteEvent e;
      ParseEvent(body, &e);
      target->OnDelete(e);
      return;
    }
    case api::se::kEventState:
      target->OnState(ParseStateEvent(body));
      return;
    default:
      SayUninterested(type, body);
  }
}

void SyncEventDispatcher::SayUninterested(int32_t type, const char* body) {
  auto now = std::chrono::steady_clock::now();
  lines_ = std::min<double>(kShownBurst, lines_ + std::chrono::duration<double>(now - refilled_).count());
  refilled_ = now;
  if (lines_ < 1) {
    ++leftOut_;
    return;
  }
  lines_ -= 1;
  std::string text = body ? body : "";
  size_t len = text.size();
  if (len > kShownHead) text.resize(kShownHead);
  std::string shown;  // control bytes escaped: one event, one line
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      shown += esc;
    } else {
      shown += static_cast<char>(c);
    }
  }
  std::string line = "Received uninterested events. Type: " + std::to_string(type) + ", Body: " + shown;
  if (len > kShownHead) line += "... (" + std::to_string(len) + " bytes)";
  if (leftOut_) line += " (" + std::to_string(leftOut_) + " more left out)";
  leftOut_ = 0;
  Say(line);
}

Client::Client(std::string socketName)
    : socketName_(socketName.empty() ? std::string(common::kEngineSocket) : std::move(socketName)) {}

Client::~Client() = default;

void Client::Cancel() {
  std::lock_guard<std::mutex> g(pipeLock_);
  cancelled_ = true;
  if (pipe_) pipe_->Cancel();
}

bool Client::Connect() {
  auto pipe = std::make_unique<ipc::SyncNamedPipe>(socketName_);
  pipe->autoRedial = true;
  pipe->redialHandler = this;
  {
    std::lock_guard<std::mutex> g(pipeLock_);
    pipe_.reset();  // its destructor closes it
    if (cancelled_) return false;
    pipe_ = std::move(pipe);
  }
  ipc::PipeError err;
  if (!pipe_->Connect(err)) {
    std::lock_guard<std::mutex> g(pipeLock_);
    pipe_.reset();
    return false;
  }
  mask = -1;
  return Subscribe();
}

bool Client::Subscribe() {
  if (!pipe_) return false;
  std::string body = "{\"evts\":" + std::to_string(mask) + "}";
  unsigned char h[common::kHeaderSize];
  common::EncodeHeader({common::kFrameMagic, kSubscribe, static_cast<int32_t>(body.size())}, h);
  ipc::PipeError err;
  if (pipe_->Write(h, sizeof h, err) != sizeof h) {
    Say("Sending LongPullEvents header failed. Reason: " + err.message);
    return false;
  }
  if (pipe_->Write(body.data(), body.size(), err) != body.size()) {
    Say("Sending LongPullEvents body failed. Reason: " + err.message);
    return false;
  }
  return true;
}

void Client::OnRedial() { Subscribe(); }

bool Client::ReadEvents(IEventHandler* handler) {
  if (!handler || !pipe_ || !pipe_->IsConnected()) return false;
  for (;;) {
    ipc::PipeError err;
    unsigned char h[common::kHeaderSize];
    if (pipe_->Read(h, sizeof h, err) != sizeof h) {
      Say("Reading LongPullEvents header failed. Reason: " + err.message);
      return false;
    }
    common::FrameHeader fh = common::DecodeHeader(h);
    if (fh.len < 0) {
      Say("Received LongPullEvents has a negative body length. Len: " + std::to_string(fh.len));
      return false;
    }
    if (fh.len > common::kMaxBody) {
      Say("Received LongPullEvents has a too long body (>" + std::to_string(common::kMaxBody) +
          "). Len: " + std::to_string(fh.len));
      return false;
    }
    if (fh.tag != common::kFrameMagic) {
      Say("Received LongPullEvents failed at CRC. Expected: 0x56789AEF, Actual: " + std::to_string(fh.tag));
      return false;
    }
    if (fh.len == 0) {
      handler->OnEvent(fh.code, nullptr);
      continue;
    }
    body_.resize(static_cast<size_t>(fh.len));
    if (pipe_->ReadWithin(body_.data(), body_.size(), frameWaitMs, err) != body_.size()) {
      // The stream is out of step with its frames: only a new connection
      // and a new subscription bring it back.
      Say("Reading LongPullEvents body failed. Reason: " + err.message);
      if (!Redial()) return false;
      continue;
    }
    handler->OnEvent(fh.code, body_.c_str());
  }
}

bool Client::Redial() {
  ipc::PipeError err;
  return pipe_->Connect(err) && Subscribe();
}

}  // namespace client
}  // namespace cp
