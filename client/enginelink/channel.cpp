#include "client/enginelink/channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>

#include "common/common.h"
#include "common/wire.h"

namespace {

std::atomic<int> ioTimeoutMs{kStartupIoTimeoutMs};

// A system error of a transfer as a result code.
int32_t TransferError(int e, size_t got) {
  switch (e) {
    case 0:
      return 0;
    case EAGAIN:
    case ETIMEDOUT:
      return kErrTimeout;
    case EPIPE:
    case ECONNRESET:
      return got > 0 ? kErrShortTransfer : kErrBrokenPipe;
    default:
      return kErrGenFailure;
  }
}

void CloseFd(CommandChannel& ch) {
  std::lock_guard<std::mutex> g(ch.fdLock);
  if (ch.fd >= 0) ::close(ch.fd);
  ch.fd = -1;
}

// Makes `fd` the channel's connection, unless the channel was cancelled
// meanwhile (then it is closed and -1 stored).
void SetFd(CommandChannel& ch, int fd) {
  std::lock_guard<std::mutex> g(ch.fdLock);
  if (fd >= 0 && ch.cancelled) {
    ::close(fd);
    fd = -1;
  }
  ch.fd = fd;
}

}  // namespace

void SetCommandTimeout(int ms) { ioTimeoutMs = ms; }
int CommandTimeout() { return ioTimeoutMs; }

common::Deadline RequestDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(CommandTimeout());
}

CommandChannel::~CommandChannel() { CloseCommandChannel(*this); }

void CommandChannel::Cancel() {
  std::lock_guard<std::mutex> g(fdLock);
  cancelled = true;
  // A blocked read or write returns at once; the request's owner closes
  // the descriptor.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void CloseCommandChannel(CommandChannel& ch) { CloseFd(ch); }

int OpenCommandPipe(const std::string& name, int32_t* err) {
  auto [fd, e] = common::Dial(name, kOpenWaitMs);
  if (fd < 0) {
    switch (e) {
      case ENOENT:
      case ECONNREFUSED:
        *err = kErrNoPipe;
        break;
      case EAGAIN:  // the open wait ran out: the daemon does not accept
      case ETIMEDOUT:
        *err = kErrOpenTimeout;
        break;
      case EPERM:
      case EACCES:
        *err = kErrAccessDenied;
        break;
      default:
        *err = kErrGenFailure;
    }
    return -1;
  }
  *err = 0;
  return fd;
}

std::string CompactJsonLine(const Json::Value& v) { return wire::Compact(v) + "\n"; }

int32_t SendRequest(const std::string& body, int32_t code, CommandChannel& ch, common::Deadline deadline) {
  if (ch.fd < 0) return kResultNoHandle;
  if (body.size() > static_cast<size_t>(common::kMaxBody)) return kErrGenFailure;
  unsigned char h[common::kHeaderSize];
  common::EncodeHeader({common::kFrameMagic, code, static_cast<int32_t>(body.size())}, h);
  std::string frame(reinterpret_cast<const char*>(h), sizeof h);
  frame += body;
  return TransferError(common::WriteAllBefore(ch.fd, frame.data(), frame.size(), deadline), 0);
}

int32_t SendJsonRequest(const Json::Value& v, int32_t code, CommandChannel& ch, common::Deadline deadline) {
  return SendRequest(CompactJsonLine(v), code, ch, deadline);
}

int32_t ReadReply(CommandReply* reply, CommandChannel& ch, common::Deadline deadline) {
  if (ch.fd < 0) return kResultNoHandle;
  unsigned char h[common::kHeaderSize];
  size_t got = 0;
  if (int e = common::ReadAllBefore(ch.fd, h, sizeof h, deadline, &got)) return TransferError(e, got);
  common::FrameHeader fh = common::DecodeHeader(h);
  // A body over the reply cap is refused like a bad magic: nothing is
  // allocated.
  if (fh.tag != common::kFrameMagic || fh.len < 0 || fh.len > kMaxReplyBody) return kResultNoHandle;
  reply->status = fh.code;
  reply->body.clear();
  if (fh.len == 0) return 0;
  reply->body.resize(static_cast<size_t>(fh.len));
  got = 0;
  int e = common::ReadAllBefore(ch.fd, reply->body.data(), reply->body.size(), deadline, &got);
  return TransferError(e, got);
}

int32_t ParseReply(const CommandReply& reply, Json::Value* out) {
  if (reply.status / 100 != 2) return reply.status;
  if (out && !reply.body.empty()) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(reply.body.data(), reply.body.data() + reply.body.size(), out, nullptr)) return kResultNoHandle;
  }
  return 0;
}

int32_t ReceiveReply(Json::Value* out, CommandChannel& ch, int32_t* status, common::Deadline deadline) {
  CommandReply reply;
  int32_t r = ReadReply(&reply, ch, deadline);
  if (r != 0) {
    CloseFd(ch);
    *status = r;
    return r;
  }
  *status = reply.status;
  return ParseReply(reply, out);
}

namespace {

// The request and its whole reply share one deadline, set when the request
// is sent; a resend on a freshly opened connection starts it again (the
// first send did not reach a daemon that answers).
int32_t Call(CommandChannel& ch, const std::string& body, int32_t code, int32_t* status, Json::Value* out) {
  if (ch.cancelled) {
    CloseFd(ch);
    *status = kResultNoHandle;
    return kResultNoHandle;
  }
  common::Deadline deadline = RequestDeadline();
  if (SendRequest(body, code, ch, deadline) != 0) {
    CloseFd(ch);
    int32_t err = 0;
    SetFd(ch, OpenCommandPipe(ch.name, &err));
    if (ch.fd < 0) {
      if (err == 0) err = kResultNoHandle;  // cancelled while dialling
      *status = err;
      return err;
    }
    deadline = RequestDeadline();
    if (int32_t r = SendRequest(body, code, ch, deadline)) {
      CloseFd(ch);
      *status = r;
      return r;
    }
  }
  return ReceiveReply(out, ch, status, deadline);
}

}  // namespace

int32_t CallJson(CommandChannel& ch, const Json::Value& request, int32_t* status, Json::Value* out, int32_t code) {
  return Call(ch, CompactJsonLine(request), code, status, out);
}

int32_t CallRaw(CommandChannel& ch, const std::string& body, int32_t* status, Json::Value* out, int32_t code) {
  return Call(ch, body, code, status, out);
}
