/*
 * Holds one user's file tree in memory. entries_ maps id to Entry, children_ indexes live entries
 * by (parent id, folded name), by_ver_ maps each version to the entry that last got it for the
 * change feed, and used_ sums the sizes of live files. Load rebuilds this state from stored
 * entries, and MakeRoot creates the root when there is none. Resolve and ParentAndName turn a Ref
 * into entries, and the changes made by MkdirAll, Move, Delete and Put each end in Bump, which
 * sets the next version and passes the entry to sink_. CodeText gives the error text for HTTP and
 * service codes.
 */
#include "devcloud/tree.h"

namespace devcloud {

// Covers the HTTP codes and the service's 5xx, 6xx and 7xx codes. Any other code becomes "error
// <n>".
std::string CodeText(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "invalid arguments";
    case 401: return "bad token";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "bad request method";
    case 416: return "range not satisfiable";
    case 500: return "internal error";
    case 503: return "too many requests";
    case 598: return "version too old";
    case 599: return "function fail";
    case 607: return "out of space";
    case 608: return "file modified";
    case 610: return "not a file";
    case 611: return "not a directory";
    case 612: return "no such file or directory";
    case 614: return "file exists";
    case 615: return "circular action";
    case 616: return "no such directory";
    case 618: return "directory not empty";
    case 701: return "invalid chan";
    case 702: return "fd out of range or not open";
    case 703: return "i/o error";
    case 704: return "expired";
    case 705: return "no file";
    default: return "error " + std::to_string(code);
  }
}

Tree::Tree(IdSource new_id, Sink sink) : new_id_(std::move(new_id)), sink_(std::move(sink)) {}

void Tree::Load(const Entry& e) {
  // insert_or_assign makes loading the same id again replace the entry. An entry with an empty pid
  // is taken as the root, which is never put in by_ver_ or children_.
  auto [it, inserted] = entries_.insert_or_assign(e.id, e);
  const Entry& stored = it->second;
  if (stored.pid.empty()) {
    root_ = &stored;
  } else {
    // Deleted entries keep their version slot, so a pull still reports the deletion, but they are
    // neither linked nor counted in used_.
    if (stored.ver > 0) by_ver_[stored.ver] = stored.id;
    if (!stored.deleted) {
      Link(stored);
      if (stored.type == kTypeFile) used_ += stored.fsize;
    }
  }
  if (stored.ver > ver_) ver_ = stored.ver;
}

// The root is created as a folder with version 0, so it stays out of by_ver_. It is passed to
// sink_ directly instead of through Bump.
void Tree::MakeRoot() {
  Entry root;
  root.id = new_id_();
  root.type = kTypeFolder;
  auto [it, inserted] = entries_.emplace(root.id, root);
  root_ = &it->second;
  sink_(*root_);
}

const Entry* Tree::Get(const std::string& id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

const Entry* Tree::Live(const std::string& id) const {
  const Entry* e = Get(id);
  return e && !e->deleted ? e : nullptr;
}

const Entry* Tree::Child(const std::string& pid, std::string_view name) const {
  // The lookup uses the folded name, so names that Fold maps to the same key share one slot. Only
  // live entries are linked, so deleted ones are never found here.
  auto it = children_.find({pid, Fold(name)});
  return it == children_.end() ? nullptr : Get(it->second);
}

// Walks parent links up to the root. For example, b inside a gives "/a/b", and the root itself
// gives "/".
std::string Tree::PathOf(const Entry& e) const {
  std::string path;
  const Entry* cur = &e;
  while (cur && !cur->pid.empty()) {
    path = "/" + cur->name + path;
    cur = Get(cur->pid);
  }
  return path.empty() ? "/" : path;
}

std::pair<const Entry*, int> Tree::Resolve(const Ref& r) const {
  // An absolute path walks down from root_, and an empty path resolves to the root. A relative ref
  // is a live id plus an optional child name.
  if (r.absolute) {
    const Entry* cur = root_;
    for (const std::string& part : SplitPath(r.path)) {
      if (cur->type != kTypeFolder) return {nullptr, kNoSuchEntry};
      cur = Child(cur->id, part);
      if (!cur) return {nullptr, kNoSuchEntry};
    }
    return {cur, kOK};
  }
  const Entry* e = Live(r.id);
  if (!e) return {nullptr, kNoSuchEntry};
  if (r.name.empty()) return {e, kOK};
  if (e->type != kTypeFolder) return {nullptr, kNoSuchEntry};
  const Entry* c = Child(e->id, r.name);
  return c ? std::pair<const Entry*, int>{c, kOK} : std::pair<const Entry*, int>{nullptr, kNoSuchEntry};
}

// Splits a target into an existing parent folder and a final name that must pass ValidName. A
// missing folder on the way gives kNoSuchDirectory, and a file in its place gives kNotADirectory.
int Tree::ParentAndName(const Ref& r, const Entry** parent, std::string* name) const {
  if (r.absolute) {
    std::vector<std::string> parts = SplitPath(r.path);
    if (parts.empty()) return kBadArgs;
    *name = parts.back();
    parts.pop_back();
    const Entry* cur = root_;
    for (const std::string& part : parts) {
      const Entry* next = Child(cur->id, part);
      if (!next) return kNoSuchDirectory;
      if (next->type != kTypeFolder) return kNotADirectory;
      cur = next;
    }
    *parent = cur;
  } else {
    if (r.name.empty()) return kBadArgs;
    const Entry* p = Live(r.id);
    if (!p) return kNoSuchDirectory;
    if (p->type != kTypeFolder) return kNotADirectory;
    *parent = p;
    *name = r.name;
  }
  return ValidName(*name) ? kOK : kBadArgs;
}

void Tree::Bump(Entry& e) {
  // The old slot is dropped, so each entry appears once in by_ver_, under its newest version. For
  // example, an entry at version 3 bumped while ver_ is 7 moves to 8, and a pull after 5 sees it
  // once.
  if (e.ver > 0) by_ver_.erase(e.ver);
  e.ver = ++ver_;
  by_ver_[e.ver] = e.id;
  sink_(e);
}

void Tree::Link(const Entry& e) { children_[{e.pid, Fold(e.name)}] = e.id; }

// The slot is removed only if it still points at this entry.
void Tree::Unlink(const Entry& e) {
  auto it = children_.find({e.pid, Fold(e.name)});
  if (it != children_.end() && it->second == e.id) children_.erase(it);
}

// New ids are drawn until one is unused. The entry is linked but not bumped or counted, so callers
// fill its fields and then call Bump.
Entry& Tree::Create(const std::string& pid, const std::string& name, int type) {
  Entry e;
  do {
    e.id = new_id_();
  } while (entries_.count(e.id));
  e.pid = pid;
  e.name = name;
  e.type = type;
  Entry& stored = entries_.emplace(e.id, e).first->second;
  Link(stored);
  return stored;
}

std::pair<std::string, int> Tree::MkdirAll(const Ref& r, int64_t now) {
  const Entry* cur;
  std::vector<std::string> parts;
  if (r.absolute) {
    cur = root_;
    parts = SplitPath(r.path);
  } else {
    cur = Live(r.id);
    if (!cur) return {"", kNoSuchDirectory};
    if (cur->type != kTypeFolder) return {"", kNotADirectory};
    parts = SplitPath(r.name);
  }
  if (parts.empty()) return {"", kBadArgs};
  // Every name is checked before any folder is made, so a bad name anywhere creates nothing.
  for (const std::string& part : parts) {
    if (!ValidName(part)) return {"", kBadArgs};
  }
  // Existing folders are reused, and a file in the path gives kEntryExists. For example, with /a
  // present, "a/b" creates and bumps only b, and returns b's id.
  for (const std::string& part : parts) {
    const Entry* next = Child(cur->id, part);
    if (next) {
      if (next->type != kTypeFolder) return {"", kEntryExists};
      cur = next;
      continue;
    }
    Entry& made = Create(cur->id, part, kTypeFolder);
    made.edit_time = now;
    Bump(made);
    cur = &made;
  }
  return {cur->id, kOK};
}

int Tree::Move(const Ref& src, const Ref& dst) {
  auto [e, code] = Resolve(src);
  if (!e) return code;
  if (e == root_) return kBadArgs;
  const Entry* parent = nullptr;
  std::string name;
  code = ParentAndName(dst, &parent, &name);
  if (code != kOK) return code;
  // Walks from the new parent up to the root. Meeting the moved entry means a move into itself or
  // a descendant, which gives kCircular.
  for (const Entry* up = parent; up; up = up->pid.empty() ? nullptr : Get(up->pid)) {
    if (up == e) return kCircular;
  }
  const Entry* clash = Child(parent->id, name);
  // A clash with the entry itself is allowed, such as a rename to a name that folds to the same
  // key.
  if (clash && clash != e) return kEntryExists;
  // Moving an entry to exactly its current place changes nothing and bumps nothing.
  if (e->pid == parent->id && e->name == name) return kOK;
  Entry& m = Mutable(e->id);
  Unlink(m);
  m.pid = parent->id;
  m.name = name;
  Link(m);
  Bump(m);
  return kOK;
}

int Tree::Delete(const Ref& r) {
  auto [e, code] = Resolve(r);
  if (!e) return code;
  if (e == root_) return kBadArgs;
  if (e->type == kTypeFolder) {
    // children_ is ordered by (pid, name), so lower_bound with an empty name lands on the folder's
    // first child if it has any.
    auto it = children_.lower_bound({e->id, ""});
    if (it != children_.end() && it->first.first == e->id) return kDirNotEmpty;
  }
  Entry& m = Mutable(e->id);
  Unlink(m);
  // The entry is kept with its deleted flag set, and Bump gives the deletion a version for the
  // change feed.
  m.deleted = true;
  if (m.type == kTypeFile) used_ -= m.fsize;
  Bump(m);
  return kOK;
}

std::pair<const Entry*, int> Tree::Put(const PutArgs& a, int64_t quota) {
  // A ref given only by id overwrites that file. The same hash is a no-op, and a non-empty base
  // must equal the current hash. The quota counts the new size in place of the old one: used 900,
  // old 100 and new 150 give 950, which is allowed under a quota of 1000.
  if (!a.ref.absolute && a.ref.name.empty()) {
    const Entry* e = Live(a.ref.id);
    if (!e) return {nullptr, kNoSuchEntry};
    if (e->type != kTypeFile) return {nullptr, kNotAFile};
    if (e->hash == a.hash) return {e, kOK};
    if (!a.base.empty() && a.base != e->hash) return {nullptr, kFileModified};
    if (quota > 0 && used_ - e->fsize + a.fsize > quota) return {nullptr, kOutOfSpace};
    Entry& m = Mutable(e->id);
    used_ += a.fsize - m.fsize;
    m.hash = a.hash;
    m.fsize = a.fsize;
    m.edit_time = a.edit_time;
    if (a.perm) m.perm = a.perm;
    Bump(m);
    return {&m, kOK};
  }
  const Entry* parent = nullptr;
  std::string name;
  int code = ParentAndName(a.ref, &parent, &name);
  if (code != kOK) return {nullptr, code};
  if (const Entry* existing = Child(parent->id, name)) {
    // A file already holding the same content is returned as success, so a repeated upload to the
    // same name is harmless.
    if (existing->type == kTypeFile && existing->hash == a.hash) return {existing, kOK};
    return {nullptr, kEntryExists};
  }
  if (quota > 0 && used_ + a.fsize > quota) return {nullptr, kOutOfSpace};
  Entry& m = Create(parent->id, name, kTypeFile);
  m.hash = a.hash;
  m.fsize = a.fsize;
  m.edit_time = a.edit_time;
  // A new file without a perm gets 0644.
  m.perm = a.perm ? a.perm : 0644;
  used_ += a.fsize;
  Bump(m);
  return {&m, kOK};
}

// Returns copies of the entries whose version is after the given one, in ascending version order
// and at most limit of them. more is set only when another entry exists beyond the page.
std::vector<Entry> Tree::Changes(int64_t after, size_t limit, bool* more) const {
  std::vector<Entry> out;
  *more = false;
  for (auto it = by_ver_.upper_bound(after); it != by_ver_.end(); ++it) {
    if (out.size() >= limit) {
      *more = true;
      break;
    }
    out.push_back(entries_.at(it->second));
  }
  return out;
}

}  // namespace devcloud
