/*
 * The client's end of the daemon's event channel. Connect builds a fresh self-redialing pipe under
 * pipeLock_ and subscribes on it. ReadEvents then loops over frames (a fixed-size header checked
 * for length and tag, then a body read within frameWaitMs) and hands each one to an IEventHandler.
 * SyncEventDispatcher is such a handler: it decodes the bodies of known types into records and
 * calls an ISyncEventHandler, and it prints any other type under a rate limit. There are two paths
 * to a new subscription: the pipe's own redial, through OnRedial, and ReadEvents' Redial after a
 * body fails to arrive.
 */
#include "client/enginelink/events.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "common/common.h"
#include "common/wire.h"

namespace cp {
inline namespace client {
namespace {

// One diagnostic line on standard output.
void Say(const std::string& line) { std::cout << line << std::endl; }

// A null body is false. Only a JSON object counts, so "not json", arrays and bare scalars all fail
// here before any member is looked at.
bool ParseObject(const char* body, Json::Value* v) {
  if (!body) return false;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string text(body);
  return r->parse(text.data(), text.data() + text.size(), v, nullptr) && v->isObject();
}

// Fills *e from `body` only when every member is there with its kind.
template <typename Record>
bool Parse(const char* body, Record* e) {
  // The decode goes into a local record, and *e is set from it whole: either the decoded record or
  // an empty one. A half-filled record therefore never escapes. For example, a finish body with
  // "code":2.0 leaves empty strings and zeros, which the tests print as "finishfile    0 0".
  Json::Value v;
  Record r;
  wire::Problem p;
  bool ok = ParseObject(body, &v) && wire::Decode(v, 0, wire::kEventRules, &r, &p);
  *e = ok ? r : Record{};
  return ok;
}

}  // namespace

bool ParseEvent(const char* body, api::se::StartSyncFileEvent* e) { return Parse(body, e); }
bool ParseEvent(const char* body, api::se::FinishSyncFileEvent* e) { return Parse(body, e); }
bool ParseEvent(const char* body, api::se::MkdirEvent* e) { return Parse(body, e); }
bool ParseEvent(const char* body, api::se::MoveEvent* e) { return Parse(body, e); }
bool ParseEvent(const char* body, api::se::DeleteEvent* e) { return Parse(body, e); }

// A failed parse gives -1. A boolean state passes the decode, so {"state":true} yields 1.
int32_t ParseStateEvent(const char* body) {
  api::se::SyncStateChangedEvent e;
  return Parse(body, &e) ? e.State : -1;
}

// With no target, every frame is dropped, including the printing of unknown types. Each parsing
// case ignores ParseEvent's result and passes on the record, empty when the body was bad. The
// handler therefore gets exactly one call per frame of a known type. Sync start and finish never
// look at the body.
void SyncEventDispatcher::OnEvent(int32_t type, const char* body) {
  if (!target) return;
  switch (type) {
    case api::se::kEventSyncStart:
      target->OnStartSync();
      return;
    case api::se::kEventSyncDone:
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
    case api::se::kEventSyncStateChanged:
      target->OnState(ParseStateEvent(body));
      return;
    default:
      SayUninterested(type, body);
  }
}

// A token bucket. lines_ gains one per second since the last call, capped at kShownBurst (10), and
// each printed line costs one. For example, 100 calls at once print 10 lines and count the other
// 90 in leftOut_. The next line printed after a second has passed then ends with "(90 more left
// out)".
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
  // len keeps the body's full size for the "... (N bytes)" suffix. The text is cut to kShownHead
  // (64) bytes before escaping, so escapes can make the shown part longer than 64 characters.
  if (len > kShownHead) text.resize(kShownHead);
  std::string shown;  // control bytes escaped: one event, one line
  for (unsigned char c : text) {
    // Control bytes and DEL become \xNN, so a newline in a body prints as \x0a and each event
    // stays on one line. Bytes from 0x80 upward pass unchanged.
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
  // Reset only once a line is actually printed, so the next report counts from here.
  leftOut_ = 0;
  Say(line);
}

// An empty name selects common::kEngineSocket.
Client::Client(std::string socketName)
    : socketName_(socketName.empty() ? std::string(common::kEngineSocket) : std::move(socketName)) {}

Client::~Client() = default;

// The flag and the pipe's cancel are done under the same lock that Connect uses to swap pipes. A
// blocked read on the current pipe is woken, and a Connect that runs later sees cancelled_ and
// gives up.
void Client::Cancel() {
  std::lock_guard<std::mutex> g(pipeLock_);
  cancelled_ = true;
  if (pipe_) pipe_->Cancel();
}

// The new pipe is prepared outside the lock. The old one is destroyed and replaced inside it, so
// Cancel never reaches a freed pipe. Setting redialHandler to this makes every automatic reconnect
// of the pipe resubscribe through OnRedial.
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
  // On failure the pipe is dropped, so a later ReadEvents refuses at once instead of reading from
  // an unconnected pipe.
  if (!pipe_->Connect(err)) {
    std::lock_guard<std::mutex> g(pipeLock_);
    pipe_.reset();
    return false;
  }
  // -1 has every bit set, so the subscription asks for all events.
  mask = -1;
  return Subscribe();
}

bool Client::Subscribe() {
  if (!pipe_) return false;
  // The body is sent exactly as {"evts":-1}, with no trailing line feed. The header carries
  // kFrameMagic, kSubscribe (0x80FF) and the body's length.
  std::string body = "{\"evts\":" + std::to_string(mask) + "}";
  unsigned char h[common::kHeaderSize];
  common::EncodeHeader({common::kFrameMagic, kSubscribe, static_cast<int32_t>(body.size())}, h);
  ipc::PipeError err;
  // The header and the body go out as two writes, and a short count on either one fails the whole
  // subscription.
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

// Called by the pipe after it reconnects by itself. The result is dropped, and a failure here
// surfaces only at the next read.
void Client::OnRedial() { Subscribe(); }

// Returns false at once with no handler, no pipe or a pipe that is not connected. Otherwise it
// returns only on failure.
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
    // The checks run in this order: negative length, then too long, then tag. A frame that breaks
    // several rules is reported for the first one. The tag is printed in decimal, so 0x12345678
    // shows as 305419896.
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
    // A zero-length frame reads no body and passes null, so a handler can tell "no body" from an
    // empty one.
    if (fh.len == 0) {
      handler->OnEvent(fh.code, nullptr);
      continue;
    }
    // body_ is reused across frames. Its c_str() hands the handler NUL-terminated text that stays
    // valid only until the next frame.
    body_.resize(static_cast<size_t>(fh.len));
    // Only the body read is bounded, by frameWaitMs (3500 ms unless set). The header read waits as
    // long as the channel stays idle.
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

// Reconnects the same pipe object, then subscribes. When either step fails, ReadEvents ends.
bool Client::Redial() {
  ipc::PipeError err;
  return pipe_->Connect(err) && Subscribe();
}

}  // namespace client
}  // namespace cp
