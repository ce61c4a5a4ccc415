#include "tests/scenario/runner.h"

#include <fcntl.h>
#include <json/json.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/common.h"
#include "common/wire.h"
#include "daemon/entry/ignore.h"
#include "tests/scenario/check.h"
#include "testing/devcloud.h"
#include "testing/mivod.h"

namespace scenario {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kLogin = 1;
constexpr int32_t kSyncState = 0x1003;
constexpr int32_t kTasks = 0x1006;
constexpr int32_t kSync = 0x1008;
constexpr int kStateReady = 0;
// The log-access code the daemon under test is given; its log lines go to
// failure reports.
constexpr const char* kLogCode = "scenario-log-access";
// Daemon log lines kept (across restarts); the last kLogShown go into a
// failure report, all of them to $MIVO_SCENARIO_LOG_DIR/seed-<N>.log.
constexpr size_t kLogKept = 200000;
constexpr size_t kLogShown = 150;

// The daemon under test: the syncers' pause, the remote poll, the local
// change handler's debounce (it also holds collection back this long after
// a removal) and the start-up thread's retry pause.
constexpr int kWaitMs = 100;
constexpr int kRemotePollMs = 250;
constexpr int kEventWaitMs = 250;
constexpr int kRetryMs = 1000;
// Both sides count as quiet once nothing changed for this long: twice the
// longest the idle daemon takes to notice a change it has not acted on yet
// (a local one: debounce + hold-back; a remote one: poll + pause), so that
// late work (its own writes coming back through the watcher or the poll)
// starts inside the window.
constexpr auto kQuietWindow =
    std::chrono::milliseconds(2 * std::max(2 * kEventWaitMs, kRemotePollMs + kWaitMs));
constexpr auto kSample = 50ms;
// Idle with differing trees for this long: the daemon will not converge.
constexpr auto kStuckWindow = 15s;

const char* const kFileNames[] = {"a.txt", "b.txt", "Notes.md", "photo.jpg", "x y.bin", "data", "Report.pdf"};
const char* const kDirNames[] = {"dir", "Docs", "sub", "p q", "deep"};
const char* const kIgnoredNames[] = {"Thumbs.db", "draft.tmp", "~$report.docx", "notes.swp", "old.bak", "Desktop.ini"};

// The daemon leaves out what the rule selects and everything below a folder
// it selects.
bool Ignored(const std::string& rel) {
  for (size_t k = rel.find('/'); k != std::string::npos; k = rel.find('/', k + 1)) {
    if (entry::Ignore("/sync", "/sync/" + rel.substr(0, k))) return true;
  }
  return entry::Ignore("/sync", "/sync/" + rel);
}

// The topmost ignored folder (or file) at or above `rel`, "" when none.
std::string IgnoredTop(const std::string& rel) {
  for (size_t k = rel.find('/'); k != std::string::npos; k = rel.find('/', k + 1)) {
    if (entry::Ignore("/sync", "/sync/" + rel.substr(0, k))) return rel.substr(0, k);
  }
  return entry::Ignore("/sync", "/sync/" + rel) ? rel : "";
}

std::string BaseName(const std::string& rel) {
  size_t k = rel.rfind('/');
  return k == std::string::npos ? rel : rel.substr(k + 1);
}

std::string Parent(const std::string& rel) {
  size_t k = rel.rfind('/');
  return k == std::string::npos ? "" : rel.substr(0, k);
}

std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string FlipCase(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
      return name;
    }
    if (c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
      return name;
    }
  }
  return name;
}

bool Within(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
}

// The daemon's log lines, read on a thread of their own from a log
// subscription so that a failure report can show what the daemon did.
class LogTap {
 public:
  ~LogTap() { Stop(); }

  // Subscribes to the log of the daemon `d` (call once it answers).
  void Start(const mivotest::Mivod& d) {
    Stop();
    fd_ = d.DialLog(kLogCode);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
      int32_t code;
      std::string line;
      while (common::ReadFrame(fd_, &code, &line) == 0) {
        if (code == mivotest::Mivod::kDropNotice) Add("--- daemon log lines lost here (the subscription's mailbox was full)");
        if (code != mivotest::Mivod::kLogEvent) continue;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // The runner's own polling connections say nothing.
        if (line.find("Connection created: ") != std::string::npos ||
            line.find("Connection closed: ") != std::string::npos) {
          continue;
        }
        Add(line);
      }
    });
  }
  // Ends the subscription (the daemon's exit ends it as well).
  void Stop() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Add(const std::string& line) {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    if (lines_.size() > kLogKept) lines_.pop_front();
  }
  // The last `n` lines, indented.
  std::string Text(size_t n) {
    std::lock_guard lk(mu_);
    std::string out;
    for (size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) out += "  " + lines_[i] + "\n";
    return out;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::string> lines_;
};

class Runner {
 public:
  explicit Runner(const Options& o) : o_(o), rng_(o.seed) {}

  Result Go();

 private:
  struct Reply {
    bool ok = false;  // a frame came back
    int32_t status = 0;
    Json::Value body;
    std::string raw;
  };

  // --- daemon ------------------------------------------------------------
  bool StartDaemon();
  Reply Call(int32_t code, const Json::Value& body);
  bool Running();
  void StopDaemon(bool kill9);
  // Reaps a daemon that is no longer running and says how it ended.
  std::string HowEnded();

  // --- the two sides -----------------------------------------------------
  std::string Content(int64_t size);
  int64_t SmallSize() { return 32 + int64_t(rng_() % 20000); }
  int64_t Size() {
    if (o_.large_files && rng_() % 25 == 0) return (int64_t(4) << 20) + 1 + int64_t(rng_() % (2 << 20));
    return SmallSize();
  }
  std::vector<std::pair<std::string, bool>> LocalList();  // (rel, dir), not ignored
  std::vector<std::pair<std::string, bool>> RemoteList();
  template <class T>
  const T* Pick(const std::vector<T>& v) {
    return v.empty() ? nullptr : &v[rng_() % v.size()];
  }
  std::string PickDir(const std::vector<std::pair<std::string, bool>>& list);
  std::string FreeName(const std::vector<std::pair<std::string, bool>>& list, const std::string& dir, bool dir_name);

  // The contents of the local files at or below `rel`.
  std::vector<Digest> LocalContentsWithin(const std::string& rel);
  void RetireLocal(const std::string& rel);
  // rm -r of the local `path`, each file's content retired as it goes: the
  // daemon may rename a file inside (a case twin set aside) while the tree
  // is read, and a content missed by a listing would still be deleted.
  void RemoveLocalTree(const std::string& path);
  // The other device deletes `rel` on the service; what it deleted is
  // retired. The service deletes only empty folders: with `all`, what the
  // folder holds goes first, deepest first. Returns the status of the delete
  // of `rel`.
  int RemoteDelete(const std::string& rel, bool all = false);
  void LocalWrite(const std::string& rel, int64_t size, const std::string& what);
  // A new case twin `rel` written in two halves through one open file, the
  // second once the daemon has set the twin aside.
  void TwinWrittenWhileSetAside(const std::string& rel);
  void RemoteWrite(const std::string& rel, int64_t size, const std::string& what);

  void LocalOp();
  void RemoteOp();
  void BothSidesOp();
  void Fault();

  // --- compound operations (each on one side: the other device's on the
  // service when `remote`) -------------------------------------------------
  bool Compound() const {
    return o_.wraps || o_.move_out_then_delete || o_.ignored_folder_renames || o_.crossed_moves;
  }
  void CompoundOp();
  // A 503 or a delay on the file service's next requests.
  void FileServiceFault();
  void Wrap(bool remote);
  void MoveOutThenDelete(bool remote);
  void IgnoredFolderRename(bool remote);
  void CrossedMoves(bool remote);
  // One side's plain steps; each notes what it did, true when it was done.
  std::vector<std::pair<std::string, bool>> List(bool remote) { return remote ? RemoteList() : LocalList(); }
  bool SideMkdir(bool remote, const std::string& rel);
  bool SideMove(bool remote, const std::string& from, const std::string& to);
  void SideDelete(bool remote, const std::string& rel);
  void SideCreate(bool remote, const std::string& rel) {
    remote ? RemoteWrite(rel, SmallSize(), "create") : LocalWrite(rel, SmallSize(), "create");
  }
  // A folder with a file in it (and sometimes a subfolder with a file),
  // for a compound operation of a later step that needs folders.
  void MakeFilledFolder(bool remote, const std::vector<std::pair<std::string, bool>>& list);
  // A name the ignore rule selects, made of `base` and a number of its own.
  std::string IgnoredFolderName(const std::string& base);
  // Where the folder named `name` now is on one side, ignored or not; "" when gone.
  std::string FindFolder(bool remote, const std::string& name);
  // Contents the other device keeps under ignored names below `rel` on the
  // service, which the daemon cannot see: a local delete of the folder takes
  // them on the service.
  void RetireForeignIgnoredWithin(const std::string& rel);
  // Whether `rel` lies at or below a folder the other device made or named
  // under an ignored name (it stays there and never comes here).
  // The remote paths a local one may stand for: a folder the other device
  // renamed to an ignored name may stay here, paired, and move along with
  // the folders above it. Each piece of the path that is such a folder's
  // name is tried under its new name.
  std::vector<std::string> Alias(const std::string& rel) const {
    std::vector<std::string> out = {""};
    bool renamed = false;
    for (size_t start = 0; start < rel.size();) {
      size_t end = rel.find('/', start);
      if (end == std::string::npos) end = rel.size();
      const std::string piece = rel.substr(start, end - start);
      std::vector<std::string> next;
      for (const std::string& head : out) {
        const std::string pre = head.empty() ? "" : head + "/";
        next.push_back(pre + piece);
        // Names match without regard to letter case on the service.
        for (const auto& [from, to] : renamed_ignored_) {
          if (strcasecmp(from.c_str(), piece.c_str()) == 0) next.push_back(pre + to), renamed = true;
        }
      }
      out = std::move(next);
      if (out.size() > 64) break;
      start = end + 1;
    }
    if (!renamed) out.clear();
    return out;
  }
  bool Foreign(const std::string& rel) const {
    const std::string top = IgnoredTop(rel);
    return !top.empty() && foreign_ignored_.count(BaseName(top)) > 0;
  }
  void DaemonEvent();

  // --- checks --------------------------------------------------------------
  bool WaitQuiet(std::string* why);
  std::vector<std::string> Check();
  void Note(const std::string& line) {
    log_.push_back("step " + std::to_string(step_) + ": " + line);
    log_tap_.Add("--- runner: " + log_.back());
  }
  Result Fail(const std::string& what);

  Options o_;
  std::mt19937_64 rng_;
  std::optional<mivotest::DevCloud> cloud_;
  std::optional<mivotest::Mivod> d_;
  LogTap log_tap_;
  std::string sync_, outside_;
  Snapshot outside_before_;
  Ledger ledger_;
  std::map<std::string, Digest> remote_cache_;
  std::vector<std::string> log_;
  uint64_t written_ = 0;
  int step_ = 0;
  Tree last_local_, last_remote_;
  Result times_;  // only the time fields and the counts
  int ignored_seq_ = 0;
  // Names of folders the other device made or renamed under an ignored name.
  std::set<std::string> foreign_ignored_;
  // Synced folders the other device renamed to an ignored name: old name ->
  // new name (each new name is one of its own).
  std::multimap<std::string, std::string> renamed_ignored_;
  // Ignored folders made and filled on each side (0 local, 1 remote), to be
  // given an acceptable name in a later step.
  std::vector<std::string> pending_ignored_[2];
};

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- daemon ----------------------------------------------------------------

bool Runner::StartDaemon() {
  std::map<std::string, std::string> env = {{"MIVO_WAIT_MS", std::to_string(kWaitMs)},
                                            {"MIVO_REMOTE_POLL_MS", std::to_string(kRemotePollMs)},
                                            {"MIVO_EVENT_WAIT_MS", std::to_string(kEventWaitMs)},
                                            {"MIVO_RETRY_MS", std::to_string(kRetryMs)},
                                            {"MIVO_LOG_ACCESS_CODE", kLogCode}};
  if (!d_->Start({"-h", "127.0.0.1", "-p", std::to_string(cloud_->port())}, env)) return false;
  if (!d_->WaitForSocket()) return false;
  log_tap_.Start(*d_);
  return true;
}

Runner::Reply Runner::Call(int32_t code, const Json::Value& body) {
  Reply r;
  int fd = d_->Dial();
  if (fd < 0) return r;
  std::string text = body.isNull() ? "" : wire::Compact(body);
  if (common::WriteFrame(fd, code, text) == 0 && common::ReadFrame(fd, &r.status, &r.raw) == 0) {
    r.ok = true;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(r.raw);
    if (!r.raw.empty()) Json::parseFromStream(b, in, &r.body, &errs);
  }
  ::close(fd);
  return r;
}

bool Runner::Running() {
  pid_t pid = d_->Pid();
  if (pid <= 0) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return false;
  size_t k = line.rfind(')');
  return k != std::string::npos && k + 2 < line.size() && line[k + 2] != 'Z';
}

void Runner::StopDaemon(bool kill9) {
  d_->Signal(kill9 ? SIGKILL : SIGTERM);
  std::optional<int> st = d_->WaitExit();
  log_tap_.Stop();
  log_tap_.Add(kill9 ? "--- daemon killed (kill -9) ---" : "--- daemon stopped (SIGTERM) ---");
  if (!kill9 && st != 0) Note("daemon after SIGTERM: " + (d_->Ended().empty() ? std::string("no exit in time") : d_->Ended()));
}

std::string Runner::HowEnded() {
  // The process is a zombie by now (or gone): reaping it takes no time.
  d_->WaitExit(1s);
  const std::string& how = d_->Ended();
  if (how.empty()) return "how it ended is unknown (not reaped)";
  std::string out = "it ended with " + how;
  if (how.find("signal") != std::string::npos && how.find("core dumped") == std::string::npos) {
    out += "; for a core file run the test with `ulimit -c unlimited` (it goes to the daemon's working folder)";
  }
  return out;
}

// --- the two sides -----------------------------------------------------------

std::string Runner::Content(int64_t size) {
  char head[40];
  int n = std::snprintf(head, sizeof head, "mivo-scn %016" PRIx64 " %08" PRIx64 "\n", o_.seed, ++written_);
  std::string s(size_t(size), '\0');
  std::copy(head, head + std::min<int64_t>(n, size), s.begin());
  for (size_t i = size_t(n); i < s.size(); i += 8) {
    uint64_t v = rng_();
    std::memcpy(&s[i], &v, std::min<size_t>(8, s.size() - i));
  }
  return s;
}

std::vector<std::pair<std::string, bool>> Runner::LocalList() {
  std::vector<std::pair<std::string, bool>> out;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(sync_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(sync_).generic_string();
    if (it.depth() == 0 && rel == ".mivo") {
      it.disable_recursion_pending();
      continue;
    }
    if (Ignored(rel)) continue;
    stdfs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (stdfs::is_directory(st) || stdfs::is_regular_file(st)) out.emplace_back(rel, stdfs::is_directory(st));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::string, bool>> Runner::RemoteList() {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [path, e] : cloud_->server().List(cloud_->user())) {
    // What the other device keeps under ignored names is touched only by
    // the compound operations that made it.
    if (Ignored(path.substr(1))) continue;
    out.emplace_back(path.substr(1), e.type == devcloud::kTypeFolder);
  }
  return out;
}

std::string Runner::PickDir(const std::vector<std::pair<std::string, bool>>& list) {
  std::vector<std::string> dirs = {""};
  for (const auto& [rel, dir] : list) {
    if (dir) dirs.push_back(rel);
  }
  return *Pick(dirs);
}

std::string Runner::FreeName(const std::vector<std::pair<std::string, bool>>& list, const std::string& dir,
                             bool dir_name) {
  for (int attempt = 0;; ++attempt) {
    std::string name = dir_name ? kDirNames[rng_() % std::size(kDirNames)] : kFileNames[rng_() % std::size(kFileNames)];
    if (attempt > 3) name = std::to_string(rng_() % 1000) + "-" + name;
    std::string rel = Join(dir, name);
    bool taken = false;
    for (const auto& [other, d] : list) {
      // Free on both sides whatever the letter case.
      if (other.size() == rel.size() && strcasecmp(other.c_str(), rel.c_str()) == 0) taken = true;
    }
    if (!taken) return rel;
  }
}

std::vector<Digest> Runner::LocalContentsWithin(const std::string& rel) {
  // Only what lies at `rel` is read: a listing of the whole folder ends
  // early when the daemon removes a folder meanwhile, and would miss it.
  const std::string top = sync_ + "/" + rel;
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(top, ec))) {
    auto [d, ok] = DigestOfFile(top);
    if (ok) return {d};
    return {};
  }
  std::vector<Digest> out;
  std::string err;
  Tree t = ReadLocal(top, nullptr, &err);
  for (const auto& [path, n] : t) {
    if (!n.dir) out.push_back(n.digest);
  }
  return out;
}

void Runner::RetireLocal(const std::string& rel) {
  for (const Digest& d : LocalContentsWithin(rel)) ledger_.Retired(d);
}

void Runner::RemoveLocalTree(const std::string& path) {
  std::error_code ec;
  for (int pass = 0; pass < 20; ++pass) {
    stdfs::file_status st = stdfs::symlink_status(path, ec);
    if (!stdfs::exists(st)) return;
    if (!stdfs::is_directory(st)) {
      auto [d, ok] = DigestOfFile(path);
      if (ok) ledger_.Retired(d);
      stdfs::remove(path, ec);
      continue;
    }
    std::vector<std::string> kids;
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) kids.push_back(it->path());
    for (const std::string& k : kids) RemoveLocalTree(k);
    stdfs::remove(path, ec);  // not empty: something came in meanwhile, the next pass takes it
  }
}

int Runner::RemoteDelete(const std::string& rel, bool all) {
  devcloud::Server& s = cloud_->server();
  // Remote names match without regard to letter case.
  auto within = [&](const std::string& path) {
    return strncasecmp(path.c_str(), rel.c_str(), rel.size()) == 0 &&
           (path.size() == rel.size() || path[rel.size()] == '/');
  };
  Tree t = ReadRemote(s, cloud_->user(), nullptr, &remote_cache_);
  int code = 612;
  // Children before their folder: the tree's order reversed.
  for (auto it = t.rbegin(); it != t.rend(); ++it) {
    if (!within(it->first) || (!all && it->first.size() != rel.size())) continue;
    code = s.Delete(cloud_->user(), "/" + it->first);
    if (code == 200 && !it->second.dir) ledger_.Retired(it->second.digest);
  }
  return code;
}

void Runner::LocalWrite(const std::string& rel, int64_t size, const std::string& what) {
  std::string data = Content(size);
  // The folder is not made again: the daemon may have moved or renamed it
  // since the listing, and a program saving into it then fails as here. A
  // new file is made only where none stands: a download may have put one
  // there since the listing, and a program making a new file does not
  // overwrite another.
  const bool fresh = what.rfind("create", 0) == 0 || what == "initial";
  // Opening cuts the file, and the bytes land a page at a time: the daemon
  // may find the file empty or holding any whole number of pages of the new
  // content, and sync that before the rest lands.
  ledger_.Passed(DigestOf(""));
  for (const Digest& d : PrefixDigests(data, 4096)) ledger_.Passed(d);
  Overwrite w = WriteFileOver(sync_ + "/" + rel, data, fresh);
  if (!w.opened) {
    Note("local " + what + " " + rel + " not written: " + std::strerror(w.err));
    return;
  }
  if (w.replaced) ledger_.Retired(*w.replaced);
  if (!w.whole) {
    Note("local " + what + " " + rel + " not written in full");
    return;
  }
  ledger_.Wrote(DigestOf(data), "step " + std::to_string(step_) + " local " + what + " " + rel);
  Note("local " + what + " " + rel + " (" + std::to_string(size) + " bytes)");
}

void Runner::TwinWrittenWhileSetAside(const std::string& rel) {
  const std::string data = Content(SmallSize());
  const size_t half = data.size() / 2;
  const std::string path = sync_ + "/" + rel;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    Note("local create case twin " + rel + " not written: " + std::strerror(errno));
    return;
  }
  // The daemon may sync any prefix the file holds on the way.
  ledger_.Passed(DigestOf(""));
  for (const Digest& d : PrefixDigests(data, 4096)) ledger_.Passed(d);
  ledger_.Passed(DigestOf(data.substr(0, half)));
  auto put = [&](size_t from, size_t to) {
    while (from < to) {
      ssize_t k = ::write(fd, data.data() + from, to - from);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      from += size_t(k);
    }
    return true;
  };
  bool whole = put(0, half);
  // The second half waits until the daemon has renamed the twin (or a
  // deadline passed): it lands in the file under its new name.
  std::error_code ec;
  const auto deadline = Clock::now() + 3s;
  bool moved = false;
  while (whole && Clock::now() < deadline && !(moved = !stdfs::exists(path, ec))) std::this_thread::sleep_for(5ms);
  whole = whole && put(half, data.size());
  if (::close(fd) != 0) whole = false;
  if (!whole) {
    Note("local create case twin " + rel + " not written in full");
    return;
  }
  if (moved) times_.twins_written_after_set_aside++;
  ledger_.Wrote(DigestOf(data), "step " + std::to_string(step_) + " local case twin " + rel + " written while set aside");
  Note("local create case twin " + rel + " (" + std::to_string(data.size()) + " bytes), its second half written " +
       (moved ? "after the daemon set it aside" : "with the twin still at its name"));
}

void Runner::RemoteWrite(const std::string& rel, int64_t size, const std::string& what) {
  // The second device writes over what it sees there now and nothing else:
  // a file the daemon puts there meanwhile turns the write down (as a client
  // sending its base version), so the ledger never takes a content the
  // device did not see for one it overwrote.
  devcloud::Server& s = cloud_->server();
  std::optional<devcloud::Entry> seen = s.Stat(cloud_->user(), "/" + rel);
  std::string expect;
  std::optional<Digest> old;
  if (seen && seen->type == devcloud::kTypeFile) {
    expect = seen->hash;
    if (auto c = remote_cache_.find(expect); c != remote_cache_.end()) {
      old = c->second;
    } else if (std::optional<std::string> bytes = s.ReadFile(cloud_->user(), "/" + rel)) {
      old = DigestOf(*bytes);
    }
  }
  std::string data = Content(size);
  int code = s.PutFile(cloud_->user(), "/" + rel, data, 0, expect).code;
  if (code == 200 && old) ledger_.Retired(*old);
  if (code == 200) ledger_.Wrote(DigestOf(data), "step " + std::to_string(step_) + " remote " + what + " " + rel);
  Note("remote " + what + " " + rel + " (" + std::to_string(size) + " bytes): " + std::to_string(code));
}

void Runner::LocalOp() {
  auto list = LocalList();
  std::vector<std::string> files, dirs;
  for (const auto& [rel, dir] : list) (dir ? dirs : files).push_back(rel);
  int kind = int(rng_() % 100);
  std::error_code ec;
  if (kind < 22 || (files.empty() && kind < 60)) {
    LocalWrite(FreeName(list, PickDir(list), false), Size(), "create");
  } else if (kind < 32 && !files.empty()) {
    std::string f = *Pick(files);
    LocalWrite(f, int64_t(stdfs::file_size(sync_ + "/" + f, ec)), "modify same size");
  } else if (kind < 42 && !files.empty()) {
    LocalWrite(*Pick(files), Size(), "modify new size");
  } else if (kind < 50) {
    std::string rel = FreeName(list, PickDir(list), true);
    stdfs::create_directories(sync_ + "/" + rel, ec);
    Note("local mkdir " + rel);
  } else if (kind < 58 && !list.empty()) {
    // Rename in place; sometimes only the letter case changes.
    std::string from = Pick(list)->first;
    std::string to = rng_() % 3 == 0 ? Join(Parent(from), FlipCase(stdfs::path(from).filename().string()))
                                     : FreeName(list, Parent(from), false);
    if (to != from && !stdfs::exists(sync_ + "/" + to, ec)) {
      stdfs::rename(sync_ + "/" + from, sync_ + "/" + to, ec);
      Note("local rename " + from + " -> " + to + (ec ? " failed: " + ec.message() : ""));
    }
  } else if (kind < 66 && !list.empty()) {
    std::string from = Pick(list)->first;
    std::string dir = PickDir(list);
    if (!Within(dir, from) && dir != Parent(from)) {
      if (o_.fresh_folder_moves && rng_() % 2 == 0) {
        const std::string fresh = FreeName(list, dir, true);
        if (stdfs::create_directory(sync_ + "/" + fresh, ec)) {
          Note("local mkdir " + fresh + ", then at once:");
          dir = fresh;
        }
      }
      std::string to = FreeName(list, dir, false);
      stdfs::rename(sync_ + "/" + from, sync_ + "/" + to, ec);
      Note("local move " + from + " -> " + to + (ec ? " failed: " + ec.message() : ""));
    }
  } else if (kind < 72 && files.size() >= 2) {
    std::string from = *Pick(files), to = *Pick(files);
    if (from != to) {
      RetireLocal(to);
      stdfs::rename(sync_ + "/" + from, sync_ + "/" + to, ec);
      Note("local rename over an existing file " + from + " -> " + to + (ec ? " failed: " + ec.message() : ""));
    }
  } else if (kind < 80 && !files.empty()) {
    std::string f = *Pick(files);
    RetireLocal(f);
    stdfs::remove(sync_ + "/" + f, ec);
    Note("local delete " + f);
  } else if (kind < 85 && !dirs.empty()) {
    std::string dir = *Pick(dirs);
    RetireForeignIgnoredWithin(dir);
    RemoveLocalTree(sync_ + "/" + dir);
    Note("local delete folder " + dir);
  } else if (kind < 90 && o_.case_twins && !files.empty()) {
    std::string f = *Pick(files);
    std::string twin = Join(Parent(f), FlipCase(stdfs::path(f).filename().string()));
    if (twin != f && !stdfs::exists(sync_ + "/" + twin, ec)) {
      if (o_.twin_writes_while_set_aside && rng_() % 2 == 0) {
        TwinWrittenWhileSetAside(twin);
      } else {
        LocalWrite(twin, SmallSize(), "create case twin");
      }
    }
  } else {
    std::string rel = Join(PickDir(list), kIgnoredNames[rng_() % std::size(kIgnoredNames)]);
    if (!stdfs::exists(sync_ + "/" + rel, ec)) LocalWrite(rel, SmallSize(), "create ignored");
  }
}

void Runner::RemoteOp() {
  devcloud::Server& s = cloud_->server();
  const std::string user = cloud_->user();
  auto list = RemoteList();
  std::vector<std::string> files, dirs;
  for (const auto& [rel, dir] : list) (dir ? dirs : files).push_back(rel);
  int kind = int(rng_() % 100);
  if (kind < 25 || (files.empty() && kind < 60)) {
    RemoteWrite(FreeName(list, PickDir(list), false), Size(), "create");
  } else if (kind < 42 && !files.empty()) {
    RemoteWrite(*Pick(files), SmallSize(), "modify");
  } else if (kind < 50) {
    std::string rel = FreeName(list, PickDir(list), true);
    Note("remote mkdir " + rel + ": " + std::to_string(s.Mkdir(user, "/" + rel).code));
  } else if (kind < 62 && !list.empty()) {
    std::string from = Pick(list)->first;
    std::string to = rng_() % 3 == 0 ? Join(Parent(from), FlipCase(stdfs::path(from).filename().string()))
                                     : FreeName(list, Parent(from), false);
    if (to != from) Note("remote rename " + from + " -> " + to + ": " + std::to_string(s.Move(user, "/" + from, "/" + to)));
  } else if (kind < 72 && !list.empty()) {
    std::string from = Pick(list)->first;
    std::string dir = PickDir(list);
    if (!Within(dir, from) && dir != Parent(from)) {
      std::string to = FreeName(list, dir, false);
      Note("remote move " + from + " -> " + to + ": " + std::to_string(s.Move(user, "/" + from, "/" + to)));
    }
  } else if (kind < 86 && !files.empty()) {
    std::string f = *Pick(files);
    Note("remote delete " + f + ": " + std::to_string(RemoteDelete(f)));
  } else if (!dirs.empty()) {
    std::string dir = *Pick(dirs);
    Note("remote delete folder " + dir + ": " + std::to_string(RemoteDelete(dir)));
  }
}

// Both sides act on the same entry before the daemon syncs: edits of one
// file (a conflict), or a remote delete of a folder the local side fills.
void Runner::BothSidesOp() {
  auto list = LocalList();
  std::vector<std::string> files, dirs;
  for (const auto& [rel, dir] : list) (dir ? dirs : files).push_back(rel);
  if (rng_() % 2 == 0 && !files.empty()) {
    std::string f = *Pick(files);
    LocalWrite(f, SmallSize(), "conflicting edit");
    RemoteWrite(f, SmallSize(), "conflicting edit");
  } else if (!dirs.empty()) {
    std::string dir = *Pick(dirs);
    LocalWrite(FreeName(list, dir, false), SmallSize(), "create in a folder deleted remotely");
    Note("remote delete folder " + dir + ": " + std::to_string(RemoteDelete(dir)));
  }
}

void Runner::Fault() {
  devcloud::Server& s = cloud_->server();
  switch (rng_() % 8) {
    case 0: s.FailNext("/io/chan/", 701, 1 + int(rng_() % 2)); Note("fault: 701 on channels"); break;
    case 1: s.FailNext("/dl/", 704, 1 + int(rng_() % 2)); Note("fault: 704 on downloads"); break;
    case 2: s.FailNext("/fs/", 503, 1 + int(rng_() % 3)); Note("fault: 503 on the file service"); break;
    case 3: s.FailNext("/io/", 500, 1); Note("fault: 500 on the transfer service"); break;
    case 4: {
      int64_t n = int64_t(rng_() % 30000);
      s.CutUploadAfter(n);
      Note("fault: upload cut after " + std::to_string(n));
      break;
    }
    case 5: {
      int64_t n = int64_t(rng_() % 30000);
      s.CutDownloadAfter(n);
      Note("fault: download cut after " + std::to_string(n));
      break;
    }
    case 6: s.Delay("/fs/", 300ms, 2); Note("fault: file service delayed"); break;
    default: s.AdvanceClock(std::chrono::seconds(1000)); Note("fault: access tokens expired"); break;
  }
}

// --- compound operations -------------------------------------------------

void Runner::CompoundOp() {
  std::vector<void (Runner::*)(bool)> kinds;
  if (o_.wraps) kinds.push_back(&Runner::Wrap);
  if (o_.move_out_then_delete) kinds.push_back(&Runner::MoveOutThenDelete);
  if (o_.ignored_folder_renames) kinds.push_back(&Runner::IgnoredFolderRename);
  if (o_.crossed_moves) kinds.push_back(&Runner::CrossedMoves);
  auto op = kinds[rng_() % kinds.size()];
  const bool remote = rng_() % 2 == 0;
  if (o_.faults && rng_() % 3 == 0) FileServiceFault();
  times_.compound_ops++;
  (this->*op)(remote);
}

void Runner::FileServiceFault() {
  devcloud::Server& s = cloud_->server();
  const int times = 1 + int(rng_() % 4);
  switch (rng_() % 5) {
    case 0: s.FailNext("/fs/move/", 503, times); Note("fault: 503 on the next " + std::to_string(times) + " moves"); break;
    case 1: s.FailNext("/fs/batch", 503, times); Note("fault: 503 on the next " + std::to_string(times) + " deletes"); break;
    case 2: s.FailNext("/fs/mkdir_p/", 503, times); Note("fault: 503 on the next " + std::to_string(times) + " mkdirs"); break;
    case 3: s.FailNext("/fs/", 503, times); Note("fault: 503 on the file service x" + std::to_string(times)); break;
    default: {
      auto d = std::chrono::milliseconds(100 + rng_() % 900);
      s.Delay("/fs/", d, times);
      Note("fault: file service delayed " + std::to_string(d.count()) + " ms x" + std::to_string(times));
      break;
    }
  }
}

bool Runner::SideMkdir(bool remote, const std::string& rel) {
  if (remote) {
    int code = cloud_->server().Mkdir(cloud_->user(), "/" + rel).code;
    Note("remote mkdir " + rel + ": " + std::to_string(code));
    return code == 200;
  }
  std::error_code ec;
  bool made = stdfs::create_directory(sync_ + "/" + rel, ec);
  Note("local mkdir " + rel + (made ? "" : " failed: " + (ec ? ec.message() : std::string("it exists"))));
  return made;
}

bool Runner::SideMove(bool remote, const std::string& from, const std::string& to) {
  if (remote) {
    int code = cloud_->server().Move(cloud_->user(), "/" + from, "/" + to);
    Note("remote move " + from + " -> " + to + ": " + std::to_string(code));
    return code == 200;
  }
  std::error_code ec;
  // A rename onto a free name only, as a file manager does it.
  if (stdfs::exists(stdfs::symlink_status(sync_ + "/" + to, ec))) {
    Note("local move " + from + " -> " + to + " not done: the name is taken");
    return false;
  }
  stdfs::rename(sync_ + "/" + from, sync_ + "/" + to, ec);
  Note("local move " + from + " -> " + to + (ec ? " failed: " + ec.message() : ""));
  return !ec;
}

void Runner::SideDelete(bool remote, const std::string& rel) {
  if (remote) {
    Note("remote delete folder " + rel + " with all it holds: " + std::to_string(RemoteDelete(rel, true)));
    return;
  }
  RetireForeignIgnoredWithin(rel);
  RemoveLocalTree(sync_ + "/" + rel);
  std::error_code ec;
  Note("local delete folder " + rel + (stdfs::exists(stdfs::symlink_status(sync_ + "/" + rel, ec)) ? " failed" : ""));
}

void Runner::RetireForeignIgnoredWithin(const std::string& rel) {
  if (foreign_ignored_.empty()) return;
  Tree t = ReadRemote(cloud_->server(), cloud_->user(), nullptr, &remote_cache_);
  for (const auto& [path, n] : t) {
    if (!n.dir && Within(path, rel) && Foreign(path)) ledger_.Retired(n.digest);
  }
}

void Runner::MakeFilledFolder(bool remote, const std::vector<std::pair<std::string, bool>>& list) {
  const std::string dir = FreeName(list, PickDir(list), true);
  Note(std::string(remote ? "remote" : "local") + " folders for a later compound operation:");
  if (!SideMkdir(remote, dir)) return;
  SideCreate(remote, FreeName({}, dir, false));
  if (rng_() % 2 == 0) {
    const std::string sub = FreeName({}, dir, true);
    if (SideMkdir(remote, sub)) SideCreate(remote, FreeName({}, sub, false));
  }
}

std::string Runner::IgnoredFolderName(const std::string& base) {
  const std::string n = std::to_string(++ignored_seq_);
  switch (rng_() % 4) {
    case 0: return base + "." + n + ".tmp";
    case 1: return base + n + ".bak";
    case 2: return "." + base + n;
    default: return base + n + ".part";
  }
}

std::string Runner::FindFolder(bool remote, const std::string& name) {
  if (remote) {
    for (const auto& [path, e] : cloud_->server().List(cloud_->user())) {
      if (e.type == devcloud::kTypeFolder && BaseName(path) == name) return path.substr(1);
    }
    return "";
  }
  std::error_code ec;
  stdfs::recursive_directory_iterator it(sync_, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string rel = it->path().lexically_relative(sync_).generic_string();
    if (it.depth() == 0 && rel == ".mivo") {
      it.disable_recursion_pending();
      continue;
    }
    if (BaseName(rel) == name && it->is_directory(ec)) return rel;
  }
  return "";
}

// mv A t; mkdir A; mv t A/inner (inner sometimes one folder deeper, and
// sometimes of A's own name), or the reverse: mv A/inner t; rm -r A; mv t A.
void Runner::Wrap(bool remote) {
  const std::string side = remote ? "remote" : "local";
  auto list = List(remote);
  std::vector<std::string> dirs, wrapped;  // wrapped: folders holding a folder
  for (const auto& [rel, dir] : list) {
    if (!dir) continue;
    dirs.push_back(rel);
    if (!Parent(rel).empty()) wrapped.push_back(Parent(rel));
  }
  if (dirs.empty()) return MakeFilledFolder(remote, list);
  if (!wrapped.empty() && rng_() % 2 == 0) {
    const std::string a = *Pick(wrapped);
    std::vector<std::string> inner;
    for (const std::string& d : dirs) {
      if (Parent(d) == a) inner.push_back(d);
    }
    const std::string in = *Pick(inner);
    const std::string tmp = FreeName(list, Parent(a), true);
    Note(side + " unwrap " + in + " into " + a + ":");
    if (!SideMove(remote, in, tmp)) return;
    SideDelete(remote, a);
    SideMove(remote, tmp, a);
    return;
  }
  const std::string a = *Pick(dirs);
  const std::string tmp = FreeName(list, Parent(a), true);
  Note(side + " wrap " + a + " into a new folder of its name:");
  if (!SideMove(remote, a, tmp)) return;
  if (!SideMkdir(remote, a)) return;
  std::string into = a;
  if (rng_() % 3 == 0) {
    const std::string mid = FreeName({}, a, true);
    if (SideMkdir(remote, mid)) into = mid;
  }
  SideMove(remote, tmp, rng_() % 2 == 0 ? Join(into, BaseName(a)) : FreeName({}, into, true));
}

// mv D/F F; rm -r D (F a folder or a file; sometimes two entries go out,
// sometimes to another folder than D's parent).
void Runner::MoveOutThenDelete(bool remote) {
  auto list = List(remote);
  std::vector<std::string> inside;  // entries in a folder
  for (const auto& [rel, dir] : list) {
    if (!Parent(rel).empty()) inside.push_back(rel);
  }
  if (inside.empty()) return MakeFilledFolder(remote, list);
  const std::string d = Parent(*Pick(inside));
  std::vector<std::string> children;
  for (const std::string& rel : inside) {
    if (Parent(rel) == d) children.push_back(rel);
  }
  std::string to_dir = Parent(d);
  if (rng_() % 3 == 0) {
    const std::string other = PickDir(list);
    if (!Within(other, d)) to_dir = other;
  }
  Note(std::string(remote ? "remote" : "local") + " move out of " + d + ", then delete it at once:");
  for (int n = rng_() % 3 == 0 ? 2 : 1; n > 0 && !children.empty(); --n) {
    const size_t k = rng_() % children.size();
    const std::string from = children[k];
    children.erase(children.begin() + long(k));
    bool is_dir = false;
    for (const auto& [rel, dir] : list) {
      if (rel == from) is_dir = dir;
    }
    // Under its own name where that is free, as a paste does.
    std::string to = Join(to_dir, BaseName(from));
    for (const auto& [rel, dir] : list) {
      if (rel.size() == to.size() && strcasecmp(rel.c_str(), to.c_str()) == 0) to = FreeName(list, to_dir, is_dir);
    }
    if (SideMove(remote, from, to)) list.emplace_back(to, is_dir);
  }
  SideDelete(remote, d);
}

// A folder made under an ignored name, filled, and renamed to an acceptable
// name at once or in a later step; or a synced folder renamed to an ignored
// name.
void Runner::IgnoredFolderRename(bool remote) {
  const std::string side = remote ? "remote" : "local";
  auto list = List(remote);
  std::vector<std::string>& pending = pending_ignored_[remote ? 1 : 0];
  if (!pending.empty() && rng_() % 2 == 0) {
    const std::string name = pending.back();
    pending.pop_back();
    const std::string at = FindFolder(remote, name);
    if (at.empty() || !IgnoredTop(Parent(at)).empty()) {
      Note(side + " folder " + name + " is gone, not renamed");
      return;
    }
    Note(side + " folder under an ignored name given an acceptable one:");
    SideMove(remote, at, FreeName(list, Parent(at), true));
    return;
  }
  std::vector<std::string> dirs;
  for (const auto& [rel, dir] : list) {
    if (dir) dirs.push_back(rel);
  }
  if (!dirs.empty() && rng_() % 3 == 0) {
    const std::string from = *Pick(dirs);
    const std::string to = Join(Parent(from), IgnoredFolderName(BaseName(from)));
    if (remote) foreign_ignored_.insert(BaseName(to));
    Note(side + " synced folder renamed to an ignored name:");
    if (SideMove(remote, from, to) && remote) renamed_ignored_.emplace(BaseName(from), BaseName(to));
    return;
  }
  const std::string parent = PickDir(list);
  const std::string name = IgnoredFolderName(kDirNames[rng_() % std::size(kDirNames)]);
  const std::string dir = Join(parent, name);
  if (remote) foreign_ignored_.insert(name);
  Note(side + " folder made under an ignored name and filled:");
  if (!SideMkdir(remote, dir)) return;
  for (int n = 1 + int(rng_() % 3); n > 0; --n) SideCreate(remote, FreeName({}, dir, false));
  if (rng_() % 3 == 0) {
    const std::string sub = FreeName({}, dir, true);
    if (SideMkdir(remote, sub)) SideCreate(remote, FreeName({}, sub, false));
  }
  if (rng_() % 2 == 0) {
    Note(side + " then at once given an acceptable name:");
    SideMove(remote, dir, FreeName(list, parent, true));
  } else {
    pending.push_back(name);
  }
}

// One side moves Y into X and renames an entry inside Y; the other moves X
// into Y, or into the renamed entry when that is a folder.
void Runner::CrossedMoves(bool remote) {
  // Folders both sides hold at the same place.
  auto local = LocalList(), there = RemoteList();
  std::set<std::string> remote_dirs;
  for (const auto& [rel, dir] : there) {
    if (dir) remote_dirs.insert(rel);
  }
  std::vector<std::string> common;
  for (const auto& [rel, dir] : local) {
    if (dir && remote_dirs.count(rel)) common.push_back(rel);
  }
  std::vector<std::pair<std::string, std::string>> pairs;  // (x, y)
  for (const std::string& x : common) {
    for (const std::string& y : common) {
      if (!Within(x, y) && !Within(y, x)) pairs.emplace_back(x, y);
    }
  }
  if (pairs.empty()) return MakeFilledFolder(remote, List(remote));
  const auto [x, y] = *Pick(pairs);
  // The mover of Y is this side (`remote`), the mover of X the other one.
  auto mine = List(remote), theirs = List(!remote);
  std::vector<std::pair<std::string, bool>> below;  // inside Y on this side
  for (const auto& entry : mine) {
    if (entry.first != y && Within(entry.first, y)) below.push_back(entry);
  }
  // The entry renamed inside Y; X goes into it when it is a folder the other
  // side holds too, else into Y or a folder below it.
  const std::pair<std::string, bool>* renamed = Pick(below);
  std::string into = y;
  std::vector<std::string> sub;
  for (const auto& [rel, dir] : theirs) {
    if (dir && rel != y && Within(rel, y)) sub.push_back(rel);
  }
  if (renamed && renamed->second && std::count(sub.begin(), sub.end(), renamed->first)) {
    into = renamed->first;
  } else if (!sub.empty() && rng_() % 2 == 0) {
    into = *Pick(sub);
  }
  Note("crossed moves of " + x + " and " + y + ":");
  const std::string y_to = FreeName(mine, x, true);
  auto move_y = [&] {
    if (!SideMove(remote, y, y_to) || !renamed) return;
    // A name free beside it, judged where it stood before Y moved.
    const std::string name = BaseName(FreeName(mine, Parent(renamed->first), renamed->second));
    const std::string at = y_to + renamed->first.substr(y.size());
    SideMove(remote, at, Join(Parent(at), name));
  };
  const bool y_first = rng_() % 2 == 0;
  if (y_first) move_y();
  SideMove(!remote, x, FreeName(theirs, into, true));
  if (!y_first) move_y();
}

void Runner::DaemonEvent() {
  int kind = int(rng_() % 3);
  if (kind == 0 && o_.restarts) {
    Note("daemon restart");
    StopDaemon(false);
    StartDaemon();
    return;
  }
  if (!o_.kills) return;
  if (kind == 1) {
    // Kill while a transfer is listed, or once the deadline passes.
    Note("daemon kill -9 during a transfer");
    auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      Reply r = Call(kTasks, Json::Value());
      if (r.ok && r.body.isObject() && r.body["doing"].size() > 0) break;
      std::this_thread::sleep_for(5ms);
    }
  } else {
    // Kill after a random number of state round trips.
    int polls = int(rng_() % 60);
    Note("daemon kill -9 after " + std::to_string(polls) + " state polls");
    for (int i = 0; i < polls; ++i) Call(kSyncState, Json::Value());
  }
  StopDaemon(true);
  StartDaemon();
}

// --- checks ----------------------------------------------------------------

bool Runner::WaitQuiet(std::string* why) {
  const auto begin = Clock::now();
  auto deadline = begin + std::chrono::seconds(o_.quiet_deadline);
  std::string last_key;
  auto since = begin;
  std::vector<std::string> diff;
  std::string state_text;
  while (Clock::now() < deadline) {
    if (!Running()) {
      *why = "the daemon is not running: " + HowEnded();
      return false;
    }
    Reply st = Call(kSyncState, Json::Value());
    Reply tasks = Call(kTasks, Json::Value());
    std::string err;
    Tree local = ReadLocal(sync_, Ignored, &err);
    Tree remote = ReadRemote(cloud_->server(), cloud_->user(), Ignored, &remote_cache_);
    diff = Diff(
        local, remote, [this](const std::string& rel) { return Foreign(rel); },
        [this](const std::string& rel) { return Alias(rel); });
    state_text = "state " + st.raw + ", tasks " + tasks.raw;
    bool idle = st.ok && st.body.isObject() && st.body["state"].asInt() == kStateReady && tasks.ok &&
                tasks.status == 200 && tasks.body["doing"].size() == 0 && tasks.body["todoCount"].asInt64() == 0;
    std::ostringstream key;
    key << state_text;
    for (const Tree* t : {&local, &remote}) {
      for (const auto& [p, n] : *t) key << '|' << p << (n.dir ? "/" : ToString(n.digest));
      key << "||";
    }
    if (key.str() != last_key) {
      last_key = key.str();
      since = Clock::now();
    } else if (idle && diff.empty() && err.empty() && Clock::now() - since >= kQuietWindow) {
      last_local_ = std::move(local);
      last_remote_ = std::move(remote);
      log_tap_.Add("--- runner: step " + std::to_string(step_) + " quiet");
      times_.settle_s += Secs(since - begin);
      times_.quiet_s += Secs(Clock::now() - since);
      return true;
    } else if (idle && Clock::now() - since >= kStuckWindow) {
      break;  // the daemon is done and the trees still differ
    }
    std::this_thread::sleep_for(kSample);
  }
  std::ostringstream out;
  out << (Clock::now() < deadline ? "idle, but the trees differ; " : "not quiet in time; ") << state_text;
  for (const std::string& line : diff) out << "\n  " << line;
  *why = out.str();
  return false;
}

std::vector<std::string> Runner::Check() {
  std::vector<std::string> out;
  for (auto& line : ledger_.Missing(last_local_, last_remote_)) out.push_back(line);
  for (auto& line : ledger_.Unknown(last_local_)) out.push_back(line);
  for (auto& line : SnapshotDiff(outside_before_, TakeSnapshot(outside_))) out.push_back(line);
  Reply st = Call(kSyncState, Json::Value());
  if (!st.ok || st.status != 200) out.push_back("the daemon does not answer its socket");
  return out;
}

Result Runner::Fail(const std::string& what) {
  std::ostringstream out;
  out << "scenario seed " << o_.seed << " failed at step " << step_ << " (replay: MIVO_SCENARIO_SEED=" << o_.seed
      << " MIVO_SCENARIO_STEPS=" << o_.steps << ")\n"
      << what << "\noperations:\n";
  for (const std::string& line : log_) out << "  " << line << "\n";
  std::string err = d_ ? d_->Stderr() : "";
  if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
  out << "daemon standard error:\n" << err;
  out << "daemon log (last " << kLogShown << " lines";
  if (const char* dir = std::getenv("MIVO_SCENARIO_LOG_DIR"); dir && *dir) {
    std::string path = std::string(dir) + "/seed-" + std::to_string(o_.seed) + ".log";
    std::ofstream(path) << log_tap_.Text(kLogKept);
    out << "; all of it in " << path;
  }
  out << "):\n" << log_tap_.Text(kLogShown);
  Result r = times_;
  r.steps_done = step_;
  r.report = out.str();
  return r;
}

Result Runner::Go() {
  auto mark = Clock::now();
  auto lap = [&mark] {
    auto now = Clock::now();
    double s = Secs(now - mark);
    mark = now;
    return s;
  };
  cloud_.emplace();
  cloud_->server().SetTokenLifetime(900);
  d_.emplace();
  sync_ = d_->Root() + "/sync";
  outside_ = d_->Root() + "/outside";
  stdfs::create_directories(sync_);
  stdfs::create_directories(outside_ + "/sub");
  std::ofstream(outside_ + "/near.txt") << "next to the sync folder";
  std::ofstream(outside_ + "/sub/b.txt") << "below it";
  outside_before_ = TakeSnapshot(outside_);

  // Both sides start with a few entries of their own.
  for (int i = int(rng_() % 4); i > 0; --i) RemoteWrite(FreeName(RemoteList(), "", false), SmallSize(), "initial");
  for (int i = int(rng_() % 4); i > 0; --i) LocalWrite(FreeName(LocalList(), "", false), SmallSize(), "initial");

  if (!StartDaemon()) return Fail("the daemon did not start");
  Json::Value login(Json::objectValue);
  login["userName"] = cloud_->user();
  login["password"] = cloud_->password();
  login["deviceName"] = "scenario";
  Reply r = Call(kLogin, login);
  if (r.ok && r.status == 400 && r.raw.find("Bad method") != std::string::npos) {
    Result skip;
    skip.skipped = true;
    skip.report = "the daemon answers \"Bad method\" to the sign-in: it has no sync engine";
    return skip;
  }
  if (!r.ok || r.status != 200) return Fail("sign-in failed: " + std::to_string(r.status) + " " + r.raw);
  Json::Value sync(Json::objectValue);
  sync["remote"] = "/";
  sync["local"] = sync_;
  r = Call(kSync, sync);
  if (!r.ok || r.status != 200) return Fail("folder start failed: " + std::to_string(r.status) + " " + r.raw);
  times_.start_s = lap();

  for (step_ = 0; step_ <= o_.steps; ++step_) {
    if (step_ > 0) {
      bool fault = o_.faults && rng_() % 5 == 0;
      if (fault) Fault();
      for (int n = 1 + int(rng_() % 4); n > 0; --n) {
        if (Compound() && rng_() % 4 == 0) {
          CompoundOp();
          continue;
        }
        int k = int(rng_() % 10);
        if (k < 5) {
          LocalOp();
        } else if (k < 9) {
          RemoteOp();
        } else {
          BothSidesOp();
        }
      }
      if (rng_() % 6 == 0) DaemonEvent();
    }
    times_.ops_s += lap();
    std::string why;
    if (!WaitQuiet(&why)) return Fail(why);
    lap();
    cloud_->server().ClearFaults();
    std::vector<std::string> broken = Check();
    times_.check_s += lap();
    if (!broken.empty()) {
      std::string all;
      for (const std::string& line : broken) all += line + "\n";
      return Fail(all);
    }
  }
  Result ok = times_;
  ok.ok = true;
  ok.steps_done = o_.steps;
  d_->Signal(SIGTERM);
  d_->WaitExit();
  return ok;
}

}  // namespace

Result Run(const Options& options) {
  Runner r(options);
  return r.Go();
}

}  // namespace scenario
