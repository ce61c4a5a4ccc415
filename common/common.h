// What the daemon and its clients share: where the socket lives, the peer
// check, the frame header, and blocking frame I/O on a socket descriptor.
//
// Errors are system error numbers (0 is success) so that both programs can
// wrap them in their own error types.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace common {

// The daemon's socket name in the runtime folder.
constexpr const char* kEngineSocket = "mivo.engine";
// The daemon's single-instance lock file in the runtime folder, held with
// flock(LOCK_EX) while a daemon runs.
constexpr const char* kEngineMutex = "Mivo.Engine.Mutex";

// The per-user runtime folder: $XDG_RUNTIME_DIR when set, else
// <home>/.mivo/run (home from $HOME, else the password database; both
// folders created 0700 when missing). Either must be a real folder (not a link),
// owned by the effective user, with no access for group or others; otherwise
// the error is EPERM (ENOTDIR for a non-folder).
std::pair<std::string, int> RuntimeDir();

// What is wrong with the runtime folder `dir` after RuntimeDir gave error
// `e`, and what it must be: "<dir> is owned by uid 1001, mode 0755; it must
// be a folder of uid 1000 with mode 0700".
std::string RuntimeDirProblem(const std::string& dir, int e);

// The full path of a socket name: a name containing '/' is a path already;
// any other name is placed in the checked runtime folder. ENAMETOOLONG when
// the path does not fit a socket address.
std::pair<std::string, int> SocketPath(const std::string& name);

// The effective uid of the process at the other end of a connected Unix
// socket, taken when it connected.
std::pair<uid_t, int> PeerUid(int fd);
// 0 when the peer runs as this process's effective user, else EPERM.
int CheckPeer(int fd);

// Connects to the socket `name` (as for SocketPath) and checks the peer.
// Returns the connected descriptor (close-on-exec) or -1 and the error.
// With `waitMs` > 0, a listener whose backlog is full is waited for at most
// that long (then EAGAIN); 0 waits as long as it takes.
std::pair<int, int> Dial(const std::string& name, int waitMs = 0);

// Frames: a 12-byte header of three little-endian signed 32-bit integers
// {magic, code, body length}, then the body.
constexpr int32_t kFrameMagic = static_cast<int32_t>(0x56789AEF);
constexpr size_t kHeaderSize = 12;
// Longer bodies are refused like a bad magic: the connection ends and
// nothing is allocated for them.
constexpr int32_t kMaxBody = 16 << 20;

struct FrameHeader {
  int32_t tag = kFrameMagic;
  int32_t code = 0;
  int32_t len = 0;
};

void EncodeHeader(const FrameHeader& h, unsigned char out[kHeaderSize]);
FrameHeader DecodeHeader(const unsigned char in[kHeaderSize]);
// The magic is right and 0 <= len <= kMaxBody.
bool ValidHeader(const FrameHeader& h);

// Writes all n bytes (no SIGPIPE); 0 or the error.
int WriteAll(int fd, const void* buf, size_t n);
// Reads exactly n bytes; 0, or the error (EPIPE when the peer closed first;
// `got` tells how many bytes arrived).
int ReadAll(int fd, void* buf, size_t n, size_t* got = nullptr);

// The same bounded by one deadline for the whole count, however the bytes
// trickle in or out: ETIMEDOUT when it passes first (`got` tells how many
// bytes moved). The descriptor may be blocking or not.
using Deadline = std::chrono::steady_clock::time_point;
int WriteAllBefore(int fd, const void* buf, size_t n, Deadline deadline);
int ReadAllBefore(int fd, void* buf, size_t n, Deadline deadline, size_t* got = nullptr);

// One frame on a blocking descriptor. ReadFrame gives EPROTO for a bad
// header, EPIPE when the peer closed.
int WriteFrame(int fd, int32_t code, const std::string& body);
int ReadFrame(int fd, int32_t* code, std::string* body);

// A user name as a file name, as the daemon names a user's sync database
// "<name>.db" in the sync folder's work folder: letters, digits, '@', '.',
// '_' and '-' stay, every other byte (and a leading '.') becomes "%XX".
std::string SafeFileName(const std::string& name);

}  // namespace common
