#include "client/enginelink/channel.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

void SetTimeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void CloseFd(CommandChannel& ch) {
  if (ch.fd >= 0) ::close(ch.fd);
  ch.fd = -1;
}

}  // namespace

void SetCommandTimeout(int ms) { ioTimeoutMs = ms; }
int CommandTimeout() { return ioTimeoutMs; }

CommandChannel::~CommandChannel() { CloseCommandChannel(*this); }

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

int32_t SendRequest(const std::string& body, int32_t code, CommandChannel& ch) {
  if (ch.fd < 0) return kResultNoHandle;
  if (body.size() > static_cast<size_t>(common::kMaxBody)) return kErrGenFailure;
  SetTimeouts(ch.fd, CommandTimeout());
  unsigned char h[common::kHeaderSize];
  common::EncodeHeader({common::kFrameMagic, code, static_cast<int32_t>(body.size())}, h);
  if (int e = common::WriteAll(ch.fd, h, sizeof h)) return TransferError(e, 0);
  if (body.empty()) return 0;
  return TransferError(common::WriteAll(ch.fd, body.data(), body.size()), 0);
}

int32_t SendJsonRequest(const Json::Value& v, int32_t code, CommandChannel& ch) {
  return SendRequest(CompactJsonLine(v), code, ch);
}

int32_t ReadReply(CommandReply* reply, CommandChannel& ch) {
  if (ch.fd < 0) return kResultNoHandle;
  unsigned char h[common::kHeaderSize];
  size_t got = 0;
  if (int e = common::ReadAll(ch.fd, h, sizeof h, &got)) return TransferError(e, got);
  common::FrameHeader fh = common::DecodeHeader(h);
  // A body over the cap is refused like a bad magic: nothing is allocated.
  if (!common::ValidHeader(fh)) return kResultNoHandle;
  reply->status = fh.code;
  reply->body.clear();
  if (fh.len == 0) return 0;
  reply->body.resize(static_cast<size_t>(fh.len));
  got = 0;
  int e = common::ReadAll(ch.fd, reply->body.data(), reply->body.size(), &got);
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

int32_t ReceiveReply(Json::Value* out, CommandChannel& ch, int32_t* status) {
  CommandReply reply;
  int32_t r = ReadReply(&reply, ch);
  if (r != 0) {
    CloseFd(ch);
    *status = r;
    return r;
  }
  *status = reply.status;
  return ParseReply(reply, out);
}

namespace {

template <typename Send>
int32_t Call(CommandChannel& ch, int32_t* status, Json::Value* out, Send send) {
  if (send() != 0) {
    CloseFd(ch);
    int32_t err = 0;
    ch.fd = OpenCommandPipe(ch.name, &err);
    if (ch.fd < 0) {
      *status = err;
      return err;
    }
    if (int32_t r = send()) {
      CloseFd(ch);
      *status = r;
      return r;
    }
  }
  return ReceiveReply(out, ch, status);
}

}  // namespace

int32_t CallJson(CommandChannel& ch, const Json::Value& request, int32_t* status, Json::Value* out, int32_t code) {
  std::string body = CompactJsonLine(request);
  return Call(ch, status, out, [&] { return SendRequest(body, code, ch); });
}

int32_t CallRaw(CommandChannel& ch, const std::string& body, int32_t* status, Json::Value* out, int32_t code) {
  return Call(ch, status, out, [&] { return SendRequest(body, code, ch); });
}
