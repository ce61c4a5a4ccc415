/*
 * Implements the client's blocking socket connection to the daemon. Connect dials with a very
 * short wait and maps the dial error to a PipeError code. Read and Write check their arguments
 * through CanTransfer and then run through Transfer, which may redial once. fdLock_ guards fd_
 * against Cancel from another thread, and Connect rechecks cancelled_ under it so a cancel that
 * races a dial still wins. Every failed transfer closes the descriptor, so the caller must Connect
 * again.
 */
#include "client/enginelink/pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/common.h"

namespace ipc {
inline namespace client {

namespace {
constexpr int kConnectWaitMs = 1;
}  // namespace

NamedPipe::NamedPipe() : name(common::kEngineSocket) {}

std::string GetLastErrorText(int err) {
  // Zero maps to an empty text, so callers can append the result without a check.
  if (err == 0) return "";
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? text : "";
}

SyncNamedPipe::~SyncNamedPipe() { CloseFd(); }

void SyncNamedPipe::CloseFd() {
  std::lock_guard<std::mutex> g(fdLock_);
  // Calling it again does nothing, as fd_ is already -1.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
}

void SyncNamedPipe::Cancel() {
  std::lock_guard<std::mutex> g(fdLock_);
  cancelled_ = true;
  // shutdown rather than close, so a blocked read on the owning thread returns while that thread
  // still owns the descriptor.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool SyncNamedPipe::Connect(PipeError& err) {
  // Any earlier connection is dropped first, even when this call then fails.
  CloseFd();
  if (cancelled_) {
    err = {"Connect cancelled", PipeError::kSetup};
    return false;
  }
  // The event thread must never hang in a connect: a full backlog is
  // waited for a moment only.
  auto [fd, e] = common::Dial(name, kConnectWaitMs);
  if (fd < 0) {
    // A missing socket or nobody listening is kWait, EAGAIN from a full backlog is kBusy, and any
    // other error is kSetup.
    if (e == ENOENT || e == ECONNREFUSED) {
      err = {"WaitNamedPipe failed", PipeError::kWait};
    } else {
      err = {"CreateFile failed" + GetLastErrorText(e), e == EAGAIN ? PipeError::kBusy : PipeError::kSetup};
    }
    return false;
  }
  std::lock_guard<std::mutex> g(fdLock_);
  // Checked again under fdLock_: a Cancel after the first check found no descriptor to shut down,
  // so this new connection is closed here instead.
  if (cancelled_) {
    ::close(fd);
    err = {"Connect cancelled", PipeError::kSetup};
    return false;
  }
  fd_ = fd;
  connected_ = true;
  return true;
}

bool SyncNamedPipe::Close(PipeError&) {
  CloseFd();
  return true;
}

bool SyncNamedPipe::Listen(PipeError& err) {
  err = {"Listen is the daemon's side", PipeError::kSetup};
  return false;
}

template <typename Op>
size_t SyncNamedPipe::Transfer(Op op, size_t count, const char* what, PipeError& err) {
  // op returns 0 on success, else an errno value.
  int e = op(fd_);
  if (e == 0) return count;
  // The daemon closed the connection: one reconnect, a new subscription,
  // and the transfer once more.
  bool closed = e == EPIPE || e == ECONNRESET;
  // redialing_ stops a transfer made inside OnRedial from redialling again, and cancelled_ stops a
  // redial after Cancel.
  if (closed && autoRedial && !cancelled_ && !redialing_) {
    PipeError ignored;
    if (Connect(ignored)) {
      if (redialHandler) {
        redialing_ = true;
        redialHandler->OnRedial();
        redialing_ = false;
      }
      // The handler's own transfers may have failed and closed the connection, so connected_ is
      // checked before the retry.
      if (connected_) {
        e = op(fd_);
        if (e == 0) return count;
      }
    }
  }
  err = {std::string(what) + " operation failed. Error: " + GetLastErrorText(e), PipeError::kTransfer};
  // Any failure, a failed retry included, leaves the pipe closed.
  CloseFd();
  return 0;
}

bool SyncNamedPipe::CanTransfer(const void* buf, size_t count, const char* notOpen, PipeError& err) {
  if (fd_ < 0) {
    err = {notOpen, PipeError::kNotOpen};
    return false;
  }
  // A zero count is rejected, so a return of 0 always means failure; a count equal to kMaxBody
  // passes, one more fails.
  if (!buf || count == 0 || count > static_cast<size_t>(common::kMaxBody)) {
    err = {"Invalid parameter", PipeError::kInvalidParam};
    return false;
  }
  return true;
}

size_t SyncNamedPipe::Read(void* buf, size_t count, PipeError& err) {
  if (!CanTransfer(buf, count, "Read invalid named pipe", err)) return 0;
  return Transfer([&](int fd) { return common::ReadAll(fd, buf, count); }, count, "Read", err);
}

size_t SyncNamedPipe::ReadWithin(void* buf, size_t count, int waitMs, PipeError& err) {
  if (!CanTransfer(buf, count, "Read invalid named pipe", err)) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // ReadAllBefore is called directly, not through Transfer, so autoRedial has no effect here.
  if (int e = common::ReadAllBefore(fd_, buf, count, deadline)) {
    err = {"Read operation failed. Error: " + GetLastErrorText(e), PipeError::kTransfer};
    CloseFd();
    return 0;
  }
  return count;
}

size_t SyncNamedPipe::Write(const void* buf, size_t count, PipeError& err) {
  if (!CanTransfer(buf, count, "Write invalid named pipe", err)) return 0;
  return Transfer([&](int fd) { return common::WriteAll(fd, buf, count); }, count, "Write", err);
}

}  // namespace client
}  // namespace ipc
