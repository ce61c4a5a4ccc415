// The command channel: request and reply frames on one connection to the
// daemon's (or the updater's) socket, one lock per channel for a whole
// request and reply, one deadline for a request and its whole reply, and
// one reopen-and-resend when sending fails.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/common.h"

// Result codes of every channel operation and typed command: 0 success; a
// reply status outside 200-299 as it stands; or one of these.
constexpr int32_t kResultNoHandle = -100;      // no connection, a bad reply frame, a 2xx body that is not JSON
constexpr int32_t kResultBadMember = 9998;     // a 2xx reply lacks a member or has one of another kind
// Codes of the system layer, kept with their established values.
constexpr int32_t kErrNoPipe = 2;              // the socket does not exist or nobody listens
constexpr int32_t kErrAccessDenied = 5;        // the peer runs as another user
constexpr int32_t kErrShortTransfer = 5;       // the peer closed in the middle of a transfer
constexpr int32_t kErrGenFailure = 31;         // any other system failure
constexpr int32_t kErrBrokenPipe = 109;        // the peer closed the connection
constexpr int32_t kErrOpenTimeout = 121;       // the open wait ran out (the listener's backlog stayed full)
constexpr int32_t kErrTimeout = 258;           // a transfer wait ran out

// Socket names of the two channels (placed by common::SocketPath).
constexpr const char* kDaemonChannelName = "mivo.engine";
constexpr const char* kUpdaterChannelName = "mivo.autoupdate";

// The open wait, in milliseconds.
constexpr int kOpenWaitMs = 400;
// The largest reply body a command takes. The longest real replies are the
// running transfers (an entry per transfer worker on each side, three by
// default, each a path of at most 4096 bytes, which JSON escaping can make
// six times longer: about 25 KiB an entry) and the signed web address; 1 MiB
// holds forty such worst-case entries. A longer one is refused like a bad
// header, so that one reply never costs more than a few tens of MiB once
// parsed.
constexpr int32_t kMaxReplyBody = 1 << 20;
// The process-wide time a request and its whole reply may take on every
// channel: 400 ms at start-up, 3500 ms once the facade has started.
constexpr int kStartupIoTimeoutMs = 400;
constexpr int kRunningIoTimeoutMs = 3500;
void SetCommandTimeout(int ms);
int CommandTimeout();

struct CommandChannel {
  explicit CommandChannel(std::string name) : name(std::move(name)) {}
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

  // From any thread: ends the request in flight at once and fails every
  // later one (kResultNoHandle) without dialling. For good: the engine
  // cancels its channels when the client quits.
  void Cancel();

  int fd = -1;       // the connection; -1 before the first request and after a failure
  std::string name;  // socket name
  std::mutex lock;   // held for a whole request and reply
  // Guards fd's value against Cancel, which shuts the connection down from
  // another thread; taken inside `lock`.
  std::mutex fdLock;
  std::atomic<bool> cancelled{false};
};

struct CommandReply {
  int32_t status = 0;
  std::string body;
};

// Connects to the socket `name` and checks that the peer is this user.
// Returns the descriptor or -1 with `err` set to a system-layer code.
int OpenCommandPipe(const std::string& name, int32_t* err);
// Closes the channel's connection.
void CloseCommandChannel(CommandChannel& ch);

// The steps of a call; `ch.lock` is held by the caller. Every transfer of
// one request and its reply ends by the same deadline (by default the
// command time-out from now).
common::Deadline RequestDeadline();
int32_t SendRequest(const std::string& body, int32_t code, CommandChannel& ch,
                    common::Deadline deadline = RequestDeadline());
int32_t SendJsonRequest(const Json::Value& v, int32_t code, CommandChannel& ch,
                        common::Deadline deadline = RequestDeadline());
int32_t ReadReply(CommandReply* reply, CommandChannel& ch, common::Deadline deadline = RequestDeadline());
int32_t ReceiveReply(Json::Value* out, CommandChannel& ch, int32_t* status,
                     common::Deadline deadline = RequestDeadline());
int32_t ParseReply(const CommandReply& reply, Json::Value* out);

// One request and its reply, with one reopen and resend when sending fails.
// `out` may be null. The caller holds ch.lock.
int32_t CallJson(CommandChannel& ch, const Json::Value& request, int32_t* status, Json::Value* out, int32_t code);
int32_t CallRaw(CommandChannel& ch, const std::string& body, int32_t* status, Json::Value* out, int32_t code);

// Compact JSON text of a value followed by one line feed.
std::string CompactJsonLine(const Json::Value& v);
