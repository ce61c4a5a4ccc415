// The real mivod against hostile peers: several connections at once send
// thousands of malformed frames (bad magic, negative and oversize lengths,
// truncated bodies, random bytes, random JSON, deep nesting, subscriptions
// with odd masks, unsubscriptions of strangers, abrupt closes, subscribers
// that never read). Meanwhile a well-behaved client keeps calling on its own
// connection and a log subscriber keeps receiving. Afterwards the daemon is
// still up, still serves, its resident memory did not grow beyond a bounded
// margin, and it shuts down cleanly.
//
// The traffic is random but seeded: MIVO_SEED=<n> replays a run; the seed is
// printed on failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/common.h"
#include "testing/mivod.h"

namespace {

constexpr int32_t kSubscribe = 0x80FF;
constexpr int32_t kUnsubscribe = 0x80FE;
constexpr int32_t kUnknown = 0x9999;
constexpr int32_t kLogEvent = mivotest::Mivod::kLogEvent;
constexpr const char* kLogCode = "kemubcrdlsbqgbcnnchcrnbsdhuus";

// Hostile connections at once, and connections each of them opens per round.
constexpr int kPeers = 6;
constexpr int kConnsPerPeer = 150;
// Rounds after the warm-up round; resident memory is compared between the
// end of the warm-up and the end of the last round.
constexpr int kRounds = 3;
// Allowed growth of resident memory: allocator caches and thread stacks
// settle during the warm-up; a leak of a couple of KiB per connection over
// the rounds' thousands of connections exceeds this.
constexpr long kRssMarginKiB = 6 * 1024;
// Threads beyond the quiet count: the good client's fresh connection.
constexpr long kThreadMargin = 2;

void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A number field of /proc/<pid>/status ("VmRSS:" in KiB, "Threads:"), or -1.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == name) {
      long kib = -1;
      f >> kib;
      return kib;
    }
    f.ignore(INT_MAX, '\n');
  }
  return -1;
}

std::string Header(int32_t tag, int32_t code, int32_t len) {
  unsigned char b[common::kHeaderSize];
  common::EncodeHeader({tag, code, len}, b);
  return std::string(reinterpret_cast<char*>(b), sizeof b);
}

std::string Frame(int32_t code, const std::string& body) {
  return Header(common::kFrameMagic, code, static_cast<int32_t>(body.size())) + body;
}

// Random JSON text, well-formed or not.
std::string RandomJson(std::mt19937_64& rng, int depth = 0) {
  static const char* kKeys[] = {"evts", "EVTS", "code", "fd", "Fd", "x", ""};
  switch (rng() % (depth > 4 ? 4 : 7)) {
    case 0: return std::to_string(static_cast<int64_t>(rng()));
    case 1: return std::to_string(static_cast<uint64_t>(rng())) + "0";  // beyond 64 bits
    case 2: return "\"\\u00e9\\ud800x\"";
    case 3: return rng() % 2 ? "1e999" : "null";
    case 4: {
      std::string s = "[";
      for (int i = rng() % 4; i > 0; --i) s += RandomJson(rng, depth + 1) + (i > 1 ? "," : "");
      return s + (rng() % 8 ? "]" : "");
    }
    default: {
      std::string s = "{";
      for (int i = rng() % 4; i > 0; --i) {
        s += std::string("\"") + kKeys[rng() % 7] + "\":" + RandomJson(rng, depth + 1) + (i > 1 ? "," : "");
      }
      return s + (rng() % 8 ? "}" : "");
    }
  }
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A subscription body with an odd mask and maybe a code.
std::string OddSubscription(std::mt19937_64& rng) {
  static const int64_t kMasks[] = {0, -1, INT32_MIN, INT32_MAX, kLogEvent, kLogEvent | 1, 1, 8704,
                                   int64_t(1) << 40, -int64_t(1) << 40};
  std::string body = "{\"evts\":" + std::to_string(kMasks[rng() % 10]);
  switch (rng() % 4) {
    case 0: body += std::string(",\"code\":\"") + kLogCode + "\""; break;
    case 1: body += ",\"code\":\"wrong\""; break;
    case 2: body += ",\"code\":7"; break;
    default: break;
  }
  return body + "}";
}

// Reads whatever the daemon sends until it closes or goes quiet.
void Drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// One hostile connection: a random kind of misbehaviour. Returns the
// number of frames (or frame-like attempts) sent.
int Misbehave(const mivotest::Mivod& d, std::mt19937_64& rng, int64_t protect_fd, std::vector<int>& stuck) {
  int fd = d.Dial();
  if (fd < 0) return 0;
  SetTimeouts(fd, 5);
  int frames = 1;
  std::string out;
  bool keep_open = false;
  bool subscribing = false;  // a subscriber's pump never reads: no half-close then
  switch (rng() % 12) {
    case 0:  // bad magic, then junk
      out = Header(static_cast<int32_t>(rng()) | 1, kUnknown, 2) + RandomBytes(rng, rng() % 64);
      break;
    case 1:  // negative length
      out = Header(common::kFrameMagic, kUnknown, -1 - static_cast<int32_t>(rng() % INT32_MAX));
      break;
    case 2:  // oversize length
      out = Header(common::kFrameMagic, kSubscribe,
                   common::kMaxBody + 1 + static_cast<int32_t>(rng() % (INT32_MAX - common::kMaxBody)));
      break;
    case 3:  // a body announced but cut short, up to the largest length
      out = Header(common::kFrameMagic, kUnknown, static_cast<int32_t>(rng() % (common::kMaxBody + 1))) +
            RandomBytes(rng, rng() % 512);
      break;
    case 4:  // random bytes
      out = RandomBytes(rng, rng() % 256);
      break;
    case 5:  // a header cut short
      out = Header(common::kFrameMagic, kUnknown, 0).substr(0, rng() % common::kHeaderSize);
      break;
    case 6:  // random JSON under the daemon's codes and random ones
      frames = 1 + rng() % 8;
      for (int i = 0; i < frames; ++i) {
        static const int32_t kCodes[] = {kSubscribe, kUnsubscribe, kUnknown, 0, -1, 200};
        out += Frame(rng() % 4 ? kCodes[rng() % 6] : static_cast<int32_t>(rng()), RandomJson(rng));
      }
      break;
    case 7: {  // deep nesting
      size_t depth = 1000 + rng() % 200000;
      char open = rng() % 2 ? '[' : '{';
      std::string body(depth, open);
      if (open == '{') {
        body.clear();
        for (size_t i = 0; i < depth / 6; ++i) body += "{\"a\":";
      }
      out = Frame(rng() % 2 ? kSubscribe : kUnsubscribe, body);
      break;
    }
    case 8:  // an odd subscription, sometimes left open and never read
      out = Frame(kSubscribe, OddSubscription(rng));
      keep_open = rng() % 4 == 0;
      subscribing = true;
      break;
    case 9: {  // end a stranger's subscription, or with a body of the wrong kind
      static const char* kBodies[] = {"{\"fd\":-1}", "{\"fd\":0}", "{\"fd\":\"3\"}", "{\"fd\":1.5}",
                                      "{\"fd\":99999999999999999999}", "[]", "", "{\"fd\":null}"};
      std::string body = kBodies[rng() % 8];
      int64_t n = static_cast<int64_t>(rng() % 100000);
      if (rng() % 2 && n != protect_fd) body = "{\"fd\":" + std::to_string(n) + "}";
      out = Frame(kUnsubscribe, body);
      break;
    }
    case 10: {  // several frames in one write, the last one cut
      frames = 2 + rng() % 6;
      for (int i = 0; i < frames; ++i) out += Frame(kUnknown, RandomJson(rng));
      out.resize(out.size() - 1 - rng() % 12);
      break;
    }
    default: {  // an abrupt close with a reset in the middle of a frame
      out = Frame(kSubscribe, OddSubscription(rng));
      out.resize(rng() % out.size());
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
  }
  common::WriteAll(fd, out.data(), out.size());
  if (keep_open) {
    stuck.push_back(fd);
    return frames;
  }
  if (!subscribing && rng() % 2) {
    ::shutdown(fd, SHUT_WR);
    Drain(fd);
  }
  ::close(fd);
  return frames;
}

// A client that behaves: one request after another on its own connection,
// and now and then on a fresh one.
struct GoodClient {
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::string first_failure;

  void Run(const mivotest::Mivod& d, const std::atomic<bool>& stop) {
    int fd = d.Dial();
    if (fd < 0) {
      Fail("dial failed");
      return;
    }
    SetTimeouts(fd, 10);
    while (!stop.load()) {
      Call(fd);
      if (calls.load() % 20 == 0) {
        int fresh = d.Dial();
        if (fresh < 0) {
          Fail("fresh dial failed");
        } else {
          SetTimeouts(fresh, 10);
          Call(fresh);
          ::close(fresh);
        }
      }
      if (failures.load() > 0) break;
    }
    ::close(fd);
  }

  void Call(int fd) {
    if (int e = common::WriteFrame(fd, kUnknown, "{}")) return Fail("write: " + std::to_string(e));
    int32_t code = 0;
    std::string body;
    if (int e = common::ReadFrame(fd, &code, &body)) return Fail("read: " + std::to_string(e));
    if (code != 400 || body != R"({"Error":"Bad method"})") return Fail("reply " + std::to_string(code) + " " + body);
    calls++;
  }

  void Fail(const std::string& why) {
    if (failures.fetch_add(1) == 0) first_failure = why;
  }
};

// Runs one round: kPeers hostile threads with kConnsPerPeer connections
// each. Returns the frames sent.
int HostileRound(const mivotest::Mivod& d, uint64_t seed, int64_t protect_fd) {
  std::vector<std::thread> peers;
  std::vector<int> frames(kPeers, 0);
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([&, p] {
      std::mt19937_64 rng(seed * 1000003 + p);
      std::vector<int> stuck;
      for (int i = 0; i < kConnsPerPeer; ++i) frames[p] += Misbehave(d, rng, protect_fd, stuck);
      for (int fd : stuck) ::close(fd);
    });
  }
  for (auto& t : peers) t.join();
  int total = 0;
  for (int f : frames) total += f;
  return total;
}

// Waits until the daemon's thread count is at most `limit` (threads of
// connections just closed end a moment later); the last count seen.
long SettledThreads(pid_t pid, long limit) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long n = StatusField(pid, "Threads:");
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = StatusField(pid, "Threads:");
  }
  return n;
}

bool Alive(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
  }
  return false;
}

TEST(HostilePeers, DaemonStaysUpServesOthersAndKeepsMemoryFlat) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("MIVO_SEED")) seed = std::strtoull(s, nullptr, 10);
  SCOPED_TRACE("MIVO_SEED=" + std::to_string(seed));

  mivotest::Mivod d;
  // Few malloc arenas: with one per connection thread (the default allows
  // 8 per core) freed memory stays spread over many arenas and resident
  // memory climbs for a while without any leak, which would hide one.
  ASSERT_TRUE(d.Start({"-l"}, {{"MALLOC_ARENA_MAX", "2"}}));
  ASSERT_TRUE(d.WaitForSocket()) << d.Stderr();

  // A log subscriber that keeps reading; its number is kept out of the
  // hostile unsubscriptions.
  int sub = d.DialLog(kLogCode);
  ASSERT_GE(sub, 0);
  SetTimeouts(sub, 30);
  int32_t code = 0;
  std::string sub_fd;
  ASSERT_EQ(common::ReadFrame(sub, &code, &sub_fd), 0);
  ASSERT_EQ(code, 200) << sub_fd;
  int64_t protect = std::strtoll(sub_fd.c_str() + sub_fd.find(':') + 1, nullptr, 10);
  std::atomic<int> events{0};
  std::atomic<int> bad_events{0};
  std::thread reader([&] {
    int32_t c;
    std::string b;
    while (common::ReadFrame(sub, &c, &b) == 0) {
      if (c == kLogEvent || c == mivotest::Mivod::kDropNotice) {
        events++;
      } else {
        bad_events++;
      }
    }
  });

  std::atomic<bool> stop{false};
  GoodClient good;
  std::thread client([&] { good.Run(d, stop); });
  while (good.calls.load() == 0 && good.failures.load() == 0) std::this_thread::yield();
  // Quiet: the main and helper threads, the subscriber's pump and watcher,
  // the good client's connection.
  const long threads_quiet = StatusField(d.Pid(), "Threads:");

  int frames = HostileRound(d, seed, protect);  // warm-up
  long threads_warm = SettledThreads(d.Pid(), threads_quiet + kThreadMargin);
  long rss_warm = StatusField(d.Pid(), "VmRSS:");
  for (int r = 1; r <= kRounds; ++r) frames += HostileRound(d, seed + r, protect);
  long threads_end = SettledThreads(d.Pid(), threads_quiet + kThreadMargin);
  long rss_end = StatusField(d.Pid(), "VmRSS:");

  stop = true;
  client.join();
  EXPECT_EQ(good.failures.load(), 0) << good.first_failure;
  EXPECT_GT(good.calls.load(), 0);
  EXPECT_GT(frames, 2000);

  ASSERT_TRUE(Alive(d.Pid())) << d.Stderr();
  ASSERT_GT(rss_warm, 0);
  EXPECT_LE(rss_end, rss_warm + kRssMarginKiB) << "VmRSS after warm-up " << rss_warm << " KiB, at the end "
                                               << rss_end << " KiB";
  // Connection threads end with their connections: thousands of closed
  // connections (subscribers among them) leave none behind.
  EXPECT_LE(threads_warm, threads_quiet + kThreadMargin) << "threads before " << threads_quiet;
  EXPECT_LE(threads_end, threads_quiet + kThreadMargin) << "threads before " << threads_quiet;
  RecordProperty("rss_warm_kib", std::to_string(rss_warm));
  RecordProperty("rss_end_kib", std::to_string(rss_end));
  RecordProperty("frames", std::to_string(frames));
  RecordProperty("threads_warm", std::to_string(threads_warm));
  RecordProperty("threads_end", std::to_string(threads_end));

  // A fresh client is served, and the log subscriber is still in its pump:
  // ending its subscription closes it after everything queued arrived.
  int fresh = d.Dial();
  ASSERT_GE(fresh, 0);
  SetTimeouts(fresh, 10);
  GoodClient check;
  check.Call(fresh);
  EXPECT_EQ(check.failures.load(), 0) << check.first_failure;
  std::string body;
  ASSERT_EQ(common::WriteFrame(fresh, kUnsubscribe, sub_fd), 0);
  ASSERT_EQ(common::ReadFrame(fresh, &code, &body), 0);
  EXPECT_EQ(code, 200);
  ::close(fresh);
  reader.join();
  ::close(sub);
  EXPECT_GT(events.load(), 0);
  EXPECT_EQ(bad_events.load(), 0);

  ASSERT_TRUE(d.Signal(SIGTERM));
  EXPECT_EQ(d.WaitExit(), 0) << d.Stderr();
}

}  // namespace
