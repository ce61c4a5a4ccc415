// One user's tree of entries: the model behind the file-system service.
//
// Every entry has a 16-character id of [A-Za-z0-9_-] and a version. A
// per-user counter gives every create, content change, rename, move and
// delete the next version, so versions are unique within a tree and the
// change list is simply the entries ordered by version. Deleted entries stay
// as tombstones. Live names are unique per folder without regard to letter
// case (Fold).
//
// Not thread-safe: the owner serializes every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devcloud/escape.h"

namespace devcloud {

inline constexpr int kTypeFile = 1;
inline constexpr int kTypeFolder = 2;

// Result codes of the services (HTTP statuses of their replies).
enum Code : int {
  kOK = 200,
  kBadArgs = 400,
  kBadToken = 401,
  kNotFound = 404,
  kBadMethod = 405,
  kOutOfSpace = 607,
  kFileModified = 608,
  kNotAFile = 610,
  kNotADirectory = 611,
  kNoSuchEntry = 612,
  kEntryExists = 614,
  kCircular = 615,
  kNoSuchDirectory = 616,
  kDirNotEmpty = 618,
  kInvalidChan = 701,
  kOutOfRange = 702,
  kIoError = 703,
  kExpired = 704,
  kNoFile = 705,
};

// The error text sent with a code (no ':' in any of them).
std::string CodeText(int code);

struct Entry {
  std::string id;
  std::string pid;  // "" for the root
  std::string name;
  int type = 0;
  std::string hash;  // content-hash text; "" for folders
  int64_t fsize = 0;
  int64_t edit_time = 0;  // 100-ns units since the Unix epoch
  int64_t ver = 0;
  bool deleted = false;
  uint32_t perm = 0;
};

// What an upload's callback asks the file-system service to store.
struct PutArgs {
  Ref ref;                 // pid:name (new file), id: (new version) or an absolute path
  std::string hash;        // content hash of the stored bytes
  int64_t fsize = 0;
  int64_t edit_time = 0;   // already defaulted by the caller
  uint32_t perm = 0;       // 0: keep (new version) or default
  std::string base;        // id: form only; "" = unconditional
};

class Tree {
 public:
  // Called with every entry right after its record changed.
  using Sink = std::function<void(const Entry&)>;
  using IdSource = std::function<std::string()>;

  Tree(IdSource new_id, Sink sink);

  // Adds a stored entry (the root has an empty pid); used when loading.
  void Load(const Entry& e);
  // Makes a fresh root; for a new user.
  void MakeRoot();

  const Entry& Root() const { return *root_; }
  int64_t Version() const { return ver_; }
  int64_t Used() const { return used_; }

  const Entry* Get(const std::string& id) const;   // tombstones included
  const Entry* Live(const std::string& id) const;  // live entries only
  const Entry* Child(const std::string& pid, std::string_view name) const;
  // "/"-joined names from the root; "/" for the root.
  std::string PathOf(const Entry& e) const;

  // The live entry a reference names; 612 when none.
  std::pair<const Entry*, int> Resolve(const Ref& r) const;

  // mkdir -p: the name (or path) may hold several '/'-separated levels.
  std::pair<std::string, int> MkdirAll(const Ref& r, int64_t now);
  int Move(const Ref& src, const Ref& dst);
  int Delete(const Ref& r);
  std::pair<const Entry*, int> Put(const PutArgs& a, int64_t quota);

  // Entries with a version above `after`, ascending, at most `limit`;
  // `more` tells whether further ones exist. The root is never listed.
  std::vector<Entry> Changes(int64_t after, size_t limit, bool* more) const;

 private:
  // The live folder and the leaf name that a pid:name or absolute path names.
  int ParentAndName(const Ref& r, const Entry** parent, std::string* name) const;
  Entry& Mutable(const std::string& id) { return entries_.at(id); }
  void Bump(Entry& e);
  void Link(const Entry& e);
  void Unlink(const Entry& e);
  Entry& Create(const std::string& pid, const std::string& name, int type);

  IdSource new_id_;
  Sink sink_;
  std::unordered_map<std::string, Entry> entries_;
  // (pid, folded name) -> id, live entries only.
  std::map<std::pair<std::string, std::string>, std::string> children_;
  std::map<int64_t, std::string> by_ver_;
  const Entry* root_ = nullptr;
  int64_t ver_ = 0;
  int64_t used_ = 0;
};

}  // namespace devcloud
