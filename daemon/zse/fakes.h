// In-memory stand-ins of a sync direction's two sides, for the sync core's
// tests.
//
// MemSide is a tree with a versioned change log. It serves as a source (the
// test changes it through Mkdir/Write/Rename/Remove) and as a destination
// (the syncer changes it); a destination's changes enter its own change log,
// so that a side used both ways sees its own writes again in its later
// pulls (the echo). Every destination call is recorded; single operations
// can be made to fail, and file writes can be held at a gate after their
// first chunk.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/base/cc/fold.h"
#include "daemon/base/io/io.h"
#include "daemon/zse/zse.h"

namespace zse::testing {

// The per-item delete result of a folder that still holds entries.
constexpr int32_t kCodeNotEmpty = 618;

// A gate that callers wait at until it opens.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    waiting_--;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int Waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// A body that owns its bytes.
class StringReader final : public Source {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  std::pair<size_t, err::Error> Read(void* buf, size_t n) override {
    if (n == 0) return {0, nullptr};
    if (off_ >= data_.size()) return {0, io::Eof()};
    size_t k = std::min(n, data_.size() - off_);
    data_.copy(static_cast<char*>(buf), k, off_);
    off_ += k;
    return {k, nullptr};
  }
  std::pair<int64_t, err::Error> Seek(int64_t off, int whence) override {
    int64_t base = whence == io::kSeekStart ? 0 : whence == io::kSeekCurrent ? off_ : data_.size();
    if (base + off < 0) return {0, io::InvalidArgument()};
    off_ = static_cast<size_t>(base + off);
    return {static_cast<int64_t>(off_), nullptr};
  }
  err::Error Close() override { return nullptr; }

 private:
  std::string data_;
  size_t off_ = 0;
};

// A short digest of data, the same on every side.
inline std::string Digest(const std::string& data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

class MemSide : public FileSystemSrc, public FileSystemDest {
 public:
  struct Node {
    std::string pid, name;
    bool dir = false;
    std::string data;
    int64_t ver = 0;
    bool deleted = false;
  };

  // `prefix` names this side's ids ("R1", "L1") and content identities.
  explicit MemSide(std::string prefix) : prefix_(std::move(prefix)) {
    std::lock_guard lk(mu_);
    nodes_[Root()] = Node{"$", "", true, "", 0, false};
  }

  std::string Root() const { return prefix_ + "0"; }
  // This side's content identity of some data.
  std::string Identity(const std::string& data) const { return prefix_ + ":" + Digest(data); }

  // Changes made by the test (as a source).
  std::string Mkdir(const std::string& pid, const std::string& name) {
    std::lock_guard lk(mu_);
    return add(pid, name, true, "");
  }
  std::string Write(const std::string& pid, const std::string& name, const std::string& data) {
    std::lock_guard lk(mu_);
    for (auto& [id, n] : nodes_) {
      if (!n.deleted && !n.dir && n.pid == pid && n.name == name) {
        n.data = data;
        n.ver = ++ver_;
        return id;
      }
    }
    return add(pid, name, false, data);
  }
  void Rename(const std::string& id, const std::string& pid, const std::string& name) {
    std::lock_guard lk(mu_);
    Node& n = nodes_.at(id);
    n.pid = pid;
    n.name = name;
    n.ver = ++ver_;
  }
  void Remove(const std::string& id) {
    std::lock_guard lk(mu_);
    remove(id);
  }
  // The live entry named by a "/"-joined path, or "".
  std::string Find(const std::string& path) {
    std::lock_guard lk(mu_);
    std::string cur = Root();
    size_t pos = 1;
    while (pos <= path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(pos, end - pos);
      std::string next;
      for (auto& [id, n] : nodes_) {
        if (!n.deleted && n.pid == cur && n.name == name) next = id;
      }
      if (next.empty()) return "";
      cur = next;
      pos = end + 1;
    }
    return cur;
  }
  std::string Data(const std::string& id) {
    std::lock_guard lk(mu_);
    return nodes_.at(id).data;
  }
  // Every live entry as "path" (folders end in "/") with its data.
  std::map<std::string, std::string> Tree() {
    std::lock_guard lk(mu_);
    std::map<std::string, std::string> t;
    for (auto& [id, n] : nodes_) {
      if (n.deleted || id == Root()) continue;
      std::string p = path(id);
      if (p.empty()) continue;  // below a removed folder
      t[n.dir ? p + "/" : p] = n.data;
    }
    return t;
  }

  // Destination calls, as "Op args".
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Makes the next call of `op` ("Get:<id>", "MkdirAll:<name>", "Mkfile:<name>",
  // "Modfile:<id>", "Move:<id>", "Delete:<id of the entry deleted>", "Pull")
  // fail with code and error; `times` < 0: every call.
  void Fail(const std::string& op, int32_t code, err::Error e, int times = 1) {
    std::lock_guard lk(mu_);
    fails_[op] = {code, std::move(e), times};
  }
  // Like a local folder: a move onto a name another entry holds goes, under
  // a conflict name of its own, instead of being refused.
  void MoveToConflictNames() {
    std::lock_guard lk(mu_);
    conflictNames_ = true;
  }
  // Like a local folder's ignore rule: names for which `keptOut` holds are
  // refused (kCodeBadData, EIgnoredName()) by MkdirAll, Move, IsNotModified
  // and Mkfile.
  void KeepOut(std::function<bool(const std::string& name)> keptOut) {
    std::lock_guard lk(mu_);
    keptOut_ = std::move(keptOut);
  }
  // Like the service: a new file's name is matched without regard to letter
  // case; a file there of the same content is given back unchanged, any
  // other entry there refuses the name (614).
  void NamesWithoutCase() {
    std::lock_guard lk(mu_);
    foldNames_ = true;
  }
  // Holds writes of `name` after their first chunk until the gate opens.
  void Hold(const std::string& name, Gate* g) {
    std::lock_guard lk(mu_);
    gates_[name] = g;
  }
  // Replaces the answer of Delete.
  void ScriptDelete(std::function<DeleteResult(const std::vector<DeleteItem>&)> fn) {
    std::lock_guard lk(mu_);
    deleteScript_ = std::move(fn);
  }
  int64_t Version() {
    std::lock_guard lk(mu_);
    return ver_;
  }
  std::vector<int64_t> PullsFrom() {
    std::lock_guard lk(mu_);
    return pullsFrom_;
  }

  // FileSystemSrc
  PullResult Pull(int64_t version) override {
    std::lock_guard lk(mu_);
    pullsFrom_.push_back(version);
    PullResult r;
    if (auto f = failing("Pull")) {
      r.Err = f->second;
      return r;
    }
    std::vector<std::pair<int64_t, std::string>> changed;
    for (auto& [id, n] : nodes_) {
      if (n.ver > version && id != Root()) changed.push_back({n.ver, id});
    }
    std::sort(changed.begin(), changed.end());
    for (auto& [v, id] : changed) r.Entries.push_back(entry(id));
    r.Next = std::max(version, ver_);
    return r;
  }
  GetResult Get(const std::string& id, const std::string& base) override {
    std::lock_guard lk(mu_);
    GetResult g;
    if (auto f = failing("Get:" + id)) {
      g.Code = f->first;
      g.Err = f->second;
      return g;
    }
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.deleted) {
      g.Code = kCodeNoEntry;
      g.Err = err::New("no such file or directory");
      return g;
    }
    g.Body = std::make_unique<StringReader>(it->second.data);
    g.Meta.Fsize = static_cast<int64_t>(it->second.data.size());
    return g;
  }

  // FileSystemDest
  DeleteResult Delete(const std::vector<DeleteItem>& items) override {
    std::unique_lock lk(mu_);
    std::string c = "Delete";
    for (const DeleteItem& i : items) c += " " + i.Id;
    calls_.push_back(c);
    if (deleteScript_) return deleteScript_(items);
    DeleteResult r;
    if (auto f = items.empty() ? std::nullopt : failing("Delete:" + items.back().Id)) {
      r.Code = f->first;
      r.Err = f->second;
      return r;
    }
    // Like both real destinations, a folder that still holds an entry
    // stays (618).
    for (const DeleteItem& i : items) {
      auto it = nodes_.find(i.Id);
      if (it == nodes_.end() || it->second.deleted) {
        r.Results.push_back(kCodeNoEntry);
      } else if (it->second.dir && hasChildren(i.Id)) {
        r.Results.push_back(kCodeNotEmpty);
        r.Code = kCodePartial;
        r.Err = err::New("directory not empty");
      } else {
        remove(i.Id);
        r.Results.push_back(kCodeDeleted);
      }
    }
    return r;
  }
  NotModifiedResult IsNotModified(const std::string& pid, const std::string& name,
                                  const PullEntry& e) override {
    std::lock_guard lk(mu_);
    calls_.push_back("IsNotModified " + pid + " " + name);
    NotModifiedResult r;
    // Like the real destination, it refuses before the fetch what Mkfile
    // would refuse.
    if (refused("IsNotModified:" + name, pid, r)) return r;
    std::string want = e.Hash.substr(e.Hash.find(':') + 1);
    for (auto& [id, n] : nodes_) {
      if (!n.deleted && !n.dir && n.pid == pid && sameName(n.name, name) && Digest(n.data) == want) {
        r.Yes = true;
        r.Ret = {id, Identity(n.data), ""};
      }
    }
    return r;
  }
  MkdirResult MkdirAll(const std::string& pid, const std::string& name) override {
    std::lock_guard lk(mu_);
    calls_.push_back("MkdirAll " + pid + " " + name);
    MkdirResult r;
    if (refused("MkdirAll:" + name, pid, r)) return r;
    for (auto& [id, n] : nodes_) {
      if (!n.deleted && n.dir && n.pid == pid && n.name == name) {
        r.Id = id;
        return r;
      }
    }
    r.Id = add(pid, name, true, "");
    return r;
  }
  PutResult Mkfile(const std::string& pid, const std::string& name, const std::string& alt,
                   io::ReadSeeker& data, const FileMeta& meta, const std::string& hash) override {
    if (keptOut(name)) return {{}, kCodeBadData, EIgnoredName()};
    return put("Mkfile " + pid + " " + name, "Mkfile:" + name, "", pid, name, data);
  }
  PutResult Modfile(const std::string& id, const std::string& alt, const std::string& base,
                    io::ReadSeeker& data, const FileMeta& meta, const std::string& hash) override {
    return put("Modfile " + id + " " + base, "Modfile:" + id, id, "", alt, data);
  }
  OpResult Move(const std::string& id, const std::string& pid, const std::string& name) override {
    std::lock_guard lk(mu_);
    calls_.push_back("Move " + id + " " + pid + " " + name);
    OpResult r;
    if (auto f = failing("Move:" + id)) return {f->first, f->second};
    if (keptOut_ && keptOut_(name)) return {kCodeBadData, EIgnoredName()};
    auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.deleted) return {kCodeNoEntry, err::New("no such entry")};
    if (!liveDir(pid)) return {kNoDirectory, err::New("no such directory")};
    // Like the service, a move into the entry itself or below it is refused.
    for (std::string up = pid; up != Root(); up = nodes_.at(up).pid) {
      if (up == id) return {kCircular, err::New("circular action")};
    }
    // Like the service, a name another entry of the folder holds is refused.
    std::string to = name;
    for (auto& [other, n] : nodes_) {
      if (other != id && !n.deleted && n.pid == pid && n.name == name) {
        if (!conflictNames_) return {kExists, err::New("file exists")};
        to = name + " (conflict " + std::to_string(++seq_) + ")";
      }
    }
    it->second.pid = pid;
    it->second.name = to;
    it->second.ver = ++ver_;
    return r;
  }

 private:
  // Entries are made, and moved, only into a live folder.
  static constexpr int32_t kNoDirectory = 616;
  static constexpr int32_t kExists = 614;
  static constexpr int32_t kCircular = 615;
  bool sameName(const std::string& a, const std::string& b) {
    return foldNames_ ? cc::FoldCase(a) == cc::FoldCase(b) : a == b;
  }
  bool liveDir(const std::string& id) {
    auto it = nodes_.find(id);
    return it != nodes_.end() && !it->second.deleted && it->second.dir;
  }
  // Puts the scripted failure of `op`, or else a parent `pid` that is not a
  // live folder, in r; whether there was either.
  template <class R>
  bool refused(const std::string& op, const std::string& pid, R& r) {
    if (auto f = failing(op)) {
      r.Code = f->first;
      r.Err = f->second;
      return true;
    }
    if (keptOut_ && keptOut_(op.substr(op.find(':') + 1))) {
      r.Code = kCodeBadData;
      r.Err = EIgnoredName();
      return true;
    }
    if (liveDir(pid)) return false;
    r.Code = kNoDirectory;
    r.Err = err::New("no such directory");
    return true;
  }
  std::string add(const std::string& pid, const std::string& name, bool dir,
                  const std::string& data) {
    std::string id = prefix_ + std::to_string(++seq_);
    nodes_[id] = Node{pid, name, dir, data, ++ver_, false};
    return id;
  }
  bool hasChildren(const std::string& id) {
    for (auto& [cid, n] : nodes_) {
      if (!n.deleted && n.pid == id) return true;
    }
    return false;
  }
  void remove(const std::string& id) {
    for (auto& [cid, n] : nodes_) {
      if (!n.deleted && n.pid == id) remove(cid);
    }
    Node& n = nodes_.at(id);
    n.deleted = true;
    n.ver = ++ver_;
  }
  std::string path(const std::string& id) {
    std::string p;
    std::string cur = id;
    while (cur != Root()) {
      auto it = nodes_.find(cur);
      if (it == nodes_.end() || it->second.deleted) return "";
      p = "/" + it->second.name + p;
      cur = it->second.pid;
    }
    return p;
  }
  PullEntry entry(const std::string& id) {
    const Node& n = nodes_.at(id);
    PullEntry e;
    e.Id = id;
    e.Ver = n.ver;
    if (n.deleted) {
      e.Deleted = 1;
      e.Type = n.dir ? kTypeFolder : kTypeFile;
      return e;
    }
    e.Pid = n.pid;
    e.Name = n.name;
    e.Type = n.dir ? kTypeFolder : kTypeFile;
    if (!n.dir) {
      e.Hash = Identity(n.data);
      e.Fsize = static_cast<int64_t>(n.data.size());
    }
    return e;
  }
  // The scripted failure of `op`, if any is left.
  std::optional<std::pair<int32_t, err::Error>> failing(const std::string& op) {
    auto it = fails_.find(op);
    if (it == fails_.end() || it->second.times == 0) return std::nullopt;
    if (it->second.times > 0) it->second.times--;
    return std::make_pair(it->second.code, it->second.e);
  }
  PutResult put(const std::string& call, const std::string& op, std::string id,
                const std::string& pid, const std::string& name, io::ReadSeeker& data) {
    Gate* gate = nullptr;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(call);
      if (auto f = failing(op)) return {{}, f->first, f->second};
      auto g = gates_.find(name);
      if (g != gates_.end()) gate = g->second;
    }
    // Read the body in small chunks, outside the lock, as a transfer would.
    std::string got;
    char buf[4];
    bool first = true;
    for (;;) {
      auto [n, e] = data.Read(buf, sizeof buf);
      got.append(buf, n);
      if (first && gate != nullptr) gate->Pass();
      first = false;
      if (e == io::Eof()) break;
      if (e) return {{}, 0, e};
    }
    std::lock_guard lk(mu_);
    if (id.empty() && !liveDir(pid)) return {{}, kNoDirectory, err::New("no such directory")};
    if (id.empty() && foldNames_) {
      for (auto& [nid, n] : nodes_) {
        if (n.deleted || n.pid != pid || !sameName(n.name, name)) continue;
        if (n.dir || n.data != got) return {{}, kExists, err::New("file exists")};
        return {{nid, Identity(got), ""}, 0, nullptr};
      }
    }
    if (id.empty()) {
      for (auto& [nid, n] : nodes_) {
        if (!n.deleted && !n.dir && n.pid == pid && n.name == name) id = nid;
      }
    }
    if (id.empty()) {
      id = add(pid, name, false, got);
    } else {
      auto it = nodes_.find(id);
      if (it == nodes_.end() || it->second.deleted) {
        return {{}, kCodeNoEntry, err::New("no such file or directory")};
      }
      it->second.data = got;
      it->second.ver = ++ver_;
    }
    return {{id, Identity(got), ""}, 0, nullptr};
  }

  struct Failure {
    int32_t code = 0;
    err::Error e;
    int times = 0;
  };

  std::string prefix_;
  std::mutex mu_;
  std::map<std::string, Node> nodes_;
  int64_t ver_ = 0;
  int seq_ = 0;
  bool conflictNames_ = false;
  std::function<bool(const std::string&)> keptOut_;
  bool keptOut(const std::string& name) {
    std::lock_guard lk(mu_);
    return keptOut_ && keptOut_(name);
  }
  bool foldNames_ = false;
  std::vector<std::string> calls_;
  std::vector<int64_t> pullsFrom_;
  std::map<std::string, Failure> fails_;
  std::map<std::string, Gate*> gates_;
  std::function<DeleteResult(const std::vector<DeleteItem>&)> deleteScript_;
};

// Lines of text recorded from several threads.
class TextLog {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  size_t Count(const std::string& line) {
    std::lock_guard lk(mu_);
    return std::count(lines_.begin(), lines_.end(), line);
  }
  void add(std::string s) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(s));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records progress events as text lines.
class EventLog : public SyncEvent, public TextLog {
 public:
  void OnDelete(int32_t, const std::string& path, int32_t code, const err::Error&) override {
    add("Delete " + path + " " + std::to_string(code));
  }
  void OnFinishSync(int32_t) override { add("FinishSync"); }
  void OnFinishSyncFile(int32_t, const std::string& id, const std::string& path, int32_t code,
                        const err::Error&) override {
    add("FinishFile " + path + " " + std::to_string(code));
    Gate* g = nullptr;
    {
      std::lock_guard lk(holdMu_);
      if (auto it = holds_.find(path); it != holds_.end()) g = it->second;
    }
    if (g) g->Pass();
  }
  // Holds the thread that sends the finish event of `path` (once it is
  // logged) until the gate opens.
  void HoldFinish(const std::string& path, Gate* g) {
    std::lock_guard lk(holdMu_);
    holds_[path] = g;
  }
  void OnMkdir(int32_t, const std::string& path, int32_t code, const err::Error&) override {
    add("Mkdir " + path + " " + std::to_string(code));
  }
  void OnMove(int32_t, const std::string& src, const std::string& dst, int32_t code,
              const err::Error&) override {
    add("Move " + src + " " + dst + " " + std::to_string(code));
  }
  void OnStartSync(int32_t) override { add("StartSync"); }
  void OnStartSyncFile(int32_t, const std::string& id, const std::string& path) override {
    add("StartFile " + path);
  }

 private:
  std::mutex holdMu_;
  std::map<std::string, Gate*> holds_;
};

// Records per-entry results as "Finish <id>" and "Error <id> <code>".
class ResultLog : public TaskEvent, public TextLog {
 public:
  void OnError(int32_t, const PullEntry& e, int32_t code, const err::Error&) override {
    add("Error " + e.Id + " " + std::to_string(code));
  }
  void OnFinish(int32_t, const PullEntry& e, const err::Error&) override { add("Finish " + e.Id); }
};

}  // namespace zse::testing
