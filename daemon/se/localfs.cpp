#include "daemon/se/localfs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "daemon/base/api/api.h"
#include "daemon/base/b64/b64.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/log/log.h"
#include "daemon/base/osl/osl.h"
#include "daemon/entry/ignore.h"
#include "daemon/se/internal.h"
#include "daemon/service/ios/errors.h"
#include "daemon/shfile/shfile.h"

namespace se {

namespace {

void putLE64(unsigned char* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; i++) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

int64_t getLE64(const unsigned char* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u |= static_cast<uint64_t>(p[i]) << (8 * i);
  return static_cast<int64_t>(u);
}

// The folder of `dir` on disk whose name differs from `name` in letter case
// only (ASCII letters, as the model compares names); "" when there is none.
// Of several, the first in byte order. Only the names are read: an entry is
// looked at (lstat) only when its name matches, so a first pull making the
// folders of a large folder one by one does not stat all their siblings
// each time.
std::string caseVariantFolder(const std::string& dir, const std::string& name) {
  auto same = [](char a, char b) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return low(a) == low(b);
  };
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  std::string found;
  while (const struct dirent* ent = ::readdir(d)) {
    const std::string_view n = ent->d_name;
    if (n == name || !std::equal(n.begin(), n.end(), name.begin(), name.end(), same)) continue;
    if (!found.empty() && n >= found) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) found = n;
  }
  ::closedir(d);
  return found;
}

// Sets the model's page cache large (bulk) or small. Its size changes only
// the speed: a failure is logged. The caller holds the model's lock.
void setModelCache(lfs::FileSystem& fs, bool bulk) {
  if (err::Error e = fs.DirtySetBulkCache(bulk)) MLOG << "lfs: the model's cache size stays: " << e;
}

// Bulk work on the model (a load, a reconciliation) runs with the model's
// large page cache; the small one is back when the work ends, whatever its
// outcome. The model's lock is held throughout.
class BulkCache {
 public:
  explicit BulkCache(lfs::FileSystem& fs) : fs_(fs) { setModelCache(fs_, true); }
  BulkCache(const BulkCache&) = delete;
  BulkCache& operator=(const BulkCache&) = delete;
  ~BulkCache() { setModelCache(fs_, false); }

 private:
  lfs::FileSystem& fs_;
};

}  // namespace

std::string encodeHash(int64_t size, int64_t editTime) {
  unsigned char b[18] = {};
  putLE64(b, size);
  putLE64(b + 8, editTime);
  return b64::EncodeURL(b, sizeof b);
}

std::tuple<int64_t, int64_t, err::Error> decodeHash(const std::string& text) {
  auto [data, e] = b64::DecodeURL(text);
  if (e || data.size() < 16) return {0, 0, api::Errno(api::EInvalidArgs)};
  auto* p = reinterpret_cast<const unsigned char*>(data.data());
  return {getLE64(p), getLE64(p + 8), nullptr};
}

int32_t errcode(const err::Error& e) {
  if (!e) return 200;
  if (auto c = api::CodeOf(e)) return *c;
  return 599;
}

bool notModified(const ino::FileInfo& fi, int64_t size, int64_t editTime) {
  MLOG << "check notModified: " << fi.Name << " " << fi.Size << " " << size << " ; " << editTimeOf(fi) << " "
       << editTime;
  if (!fi.IsRegular() || fi.Size != size) return false;
  int64_t d = fi.Mtime_ns - editTime * 100;
  return d < 2000000000LL && d > -2000000000LL;
}

bool unchangedSinceSync(const ino::FileInfo& fi, int64_t size, int64_t editTime) {
  return fi.IsRegular() && fi.Size == size && editTimeOf(fi) == editTime;
}

bool IsSafeName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

LocalFS::LocalFS(std::string syncDir, std::string downloadDir, std::shared_ptr<zse::BaseFS> bfs,
                 lfs::IgnoreFunc ignore)
    : SyncDir(std::move(syncDir)),
      downloadDirSlash(std::move(downloadDir) + "/"),
      bfs_(std::move(bfs)),
      ignore_(ignore ? std::move(ignore) : entry::IgnoreFor(SyncDir)) {}

LocalFS::~LocalFS() { Close(); }

std::pair<std::unique_ptr<LocalFS>, err::Error> OpenLocalFS(sqlite::Conn* conn, const std::string& syncDir,
                                                          const std::string& downloadDir,
                                                          std::shared_ptr<zse::BaseFS> bfs,
                                                          lfs::IgnoreFunc ignore) {
  std::unique_ptr<LocalFS> a(new LocalFS(syncDir, downloadDir, std::move(bfs), std::move(ignore)));
  a->fs_ = std::make_unique<lfs::FileSystem>();
  err::Error e = a->fs_->Init(conn);
  a->fs_->SetCaseTwin(renameCaseTwin);
  if (!e) {
    // Single-row changes (a first pull's downloads) may come before the
    // start's load: the cache is small from here on, except for bulk work.
    auto lk = a->fs_->Lock();
    setModelCache(*a->fs_, false);
  }
  if (!e) {
    if (err::Error me = osl::MkdirAll(downloadDir, 0700)) MLOG << "lfs: download folder: " << me;
  }
  return {std::move(a), e};
}

err::Error LocalFS::Close() {
  if (evh_) evh_->Close();
  return fs_ ? fs_->Close() : nullptr;
}

fsevh::Instance* LocalFS::OpenFSEvHandler(lfs::IgnoreFunc ignore, fsevh::ChangedFunc changed, int64_t baseVer,
                                          bool atOnce) {
  evh_ = fsevh::Open(fs_.get(), SyncDir, std::move(ignore), std::move(changed), baseVer, cc::time::System(), nullptr,
                     atOnce);
  return evh_.get();
}

// ---- Start

struct LocalFS::baseRows {
  std::vector<zse::BFSInstance::OwnRow> rows;  // grouped by own parent
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> kids;  // own parent id -> [first, end) of rows

  err::Error read(zse::BFSInstance& base) {
    err::Error e;
    std::tie(rows, e) = base.ListOwn();
    if (e) return e;
    for (size_t k = 0; k < rows.size();) {
      size_t end = k + 1;
      while (end < rows.size() && rows[end].Pid == rows[k].Pid) ++end;
      kids.emplace(rows[k].Pid, std::make_pair(k, end));
      k = end;
    }
    return nullptr;
  }
};

err::Error LocalFS::loadBFS(const baseRows& base, std::vector<lfs::Entry>& out, const std::function<void()>& added,
                            const std::string& pid, const std::string& path, int depth) {
  if (depth >= zse::kMaxDepth) return lfs::EUnexcepted();
  auto it = base.kids.find(pid);
  if (it == base.kids.end()) return nullptr;
  for (size_t k = it->second.first; k < it->second.second; ++k) {
    const zse::BFSInstance::OwnRow& b = base.rows[k];
    const std::string childPath = path + "/" + b.Name;
    // An entry the scan would skip must not be taken for a local deletion.
    if (ignored(SyncDir + childPath)) {
      MLOG << "lfs.loadBFS skip ignored: " << childPath;
      continue;
    }
    // Parents that form a cycle would list rows again: the vector must
    // not grow past what was reserved, its rows are being read.
    if (out.size() == out.capacity()) return lfs::EUnexcepted();
    lfs::Entry& en = out.emplace_back();
    en.Id = b.Id;
    en.Pid = pid;
    en.Name = b.Name;
    en.Type = b.Hash.empty() ? lfs::kTypeDir : lfs::kTypeFile;
    if (en.Type == lfs::kTypeFile) {
      err::Error de;
      std::tie(en.Fsize, en.EditTime, de) = decodeHash(b.Hash);
      if (de) {
        MLOG << "lfs.loadBFS decodeHash failed: " << de;
        return de;
      }
      added();
    } else {
      added();
      if (err::Error e = loadBFS(base, out, added, b.Id, childPath, depth + 1)) return e;
    }
  }
  return nullptr;
}

err::Error LocalFS::loadOneByOne(const std::vector<lfs::Entry>& rows, const std::vector<bool>& held) {
  sqlite::Conn* conn = fs_->conn();
  if (err::Error e = conn->BeginTransaction()) return e;
  err::Error e;
  {
    // Written flagged: the reconciliation relates or deletes every loaded
    // row, and flagging them one by one afterwards costs an update of each
    // row and of the flag's index.
    lfs::FileSystem::Inserter ins(*fs_, 1);
    for (size_t i = 0; i < rows.size(); i++) {
      // A row the model holds already in the same place (a download of the
      // first full pull, recorded) is left as it is without a try: the table
      // would refuse its insert and then find the name held by the row itself.
      if (held[i]) continue;
      const lfs::Entry& b = rows[i];
      e = ins.Mkentry(b.Id, b.Pid, b.Name, b.Type, b.Fsize, b.EditTime).second;
      if (e) {
        // A download of the first full pull that had to take another name
        // than its base row's is in the model already: it goes under the
        // base row's name, so that the reconciliation reports the name on
        // disk as a move of it.
        if (auto [en, ge] = fs_->DirtyGet(b.Id); !ge && en.Type == b.Type) e = fs_->DirtyMove(b.Id, b.Pid, b.Name);
      }
      if (e) {
        MLOG << "lfs.loadBFS Mkentry failed: " << e;
        break;
      }
    }
  }
  if (!e) e = conn->Commit();
  if (e) conn->Rollback();
  return e;
}

err::Error LocalFS::reportUnrecorded(const std::vector<std::string>& written, const std::vector<lfs::Entry>& stored) {
  std::unordered_set<std::string_view> recorded;
  recorded.reserve(stored.size());
  for (const lfs::Entry& b : stored) recorded.insert(b.Id);
  for (const std::string& id : written) {
    if (recorded.count(id)) continue;
    auto [en, ge] = fs_->DirtyGet(id);
    if (ge) continue;  // gone from the disk: the reconciliation took it out
    // The same place under a new version: the push side looks at it again.
    if (err::Error e = fs_->DirtyMove(id, en.Pid, en.Name)) {
      MLOG << "lfs.Start: " << e << " " << en.Name;
      return e;
    }
  }
  return nullptr;
}

std::pair<lfs::DiskScan, err::Error> LocalFS::scanDisk() {
  MLOG << "Loading NFS ...";
  auto [scan, e] = fs_->DirtyScanDisk(SyncDir, ignore_);
  if (e) MLOG << "lfs.LoadNFS failed: " << e;
  return {std::move(scan), e};
}

std::pair<int64_t, err::Error> LocalFS::Start(zse::BFSInstance& base) {
  auto lk = fs_->Lock();
  BulkCache bulk(*fs_);

  MLOG << "Loading BFS ...";
  auto load = [&](std::vector<lfs::Entry>& stored, const std::function<void()>& added) -> err::Error {
    baseRows rows;
    err::Error e = rows.read(base);
    if (e) MLOG << "lfs.loadBFS bfs.List failed: " << e;
    // At most one row each: the rows are written while they are loaded.
    stored.reserve(rows.rows.size());
    if (!e) e = loadBFS(rows, stored, added, lfs::RootId, "", 0);
    if (e) MLOG << "lfs.LoadBFS failed: " << e;
    return e;
  };
  // The stored rows are read while the disk is scanned; they are related in
  // memory and only the outcome is written. A model that holds rows already
  // (a first pull's downloads) takes the stored rows one by one, as its
  // table's rules decide.
  std::vector<lfs::Entry> stored;
  auto [ver, e] = fs_->DirtyLoadAndReconcile(load, stored, SyncDir, ignore_);
  if (e == lfs::ELoadOneByOne()) {
    // What the model holds before the load, the first full pull wrote. Its
    // rows are read once, while the disk is scanned: to find the stored
    // rows it holds in the same place, the ids of those the stored rows
    // lack (in the order of the ids, as they are reported), and, when it
    // holds every stored row so that none is loaded, for the relating.
    std::vector<lfs::Entry> rows;
    bool unchanged = false, loaded = false;
    std::vector<std::string> written;
    MLOG << "Loading NFS ...";
    auto [scan, se] = fs_->DirtyScanDiskWhile(SyncDir, ignore_, [&]() -> err::Error {
      err::Error re;
      std::tie(rows, re) = fs_->DirtyRows();
      if (re) {
        MLOG << "lfs.LoadBFS failed: " << re;
        return re;
      }
      std::vector<bool> held(stored.size());
      {
        std::unordered_map<std::string_view, size_t> storedById;
        storedById.reserve(stored.size());
        for (size_t i = 0; i < stored.size(); i++) storedById.emplace(stored[i].Id, i);
        for (const lfs::Entry& en : rows) {
          auto it = storedById.find(en.Id);
          if (it == storedById.end()) {
            written.push_back(en.Id);
            continue;
          }
          const lfs::Entry& b = stored[it->second];
          held[it->second] = b.Pid == en.Pid && b.Name == en.Name && b.Type == en.Type;
        }
      }
      std::sort(written.begin(), written.end());
      unchanged = std::find(held.begin(), held.end(), false) == held.end();
      if (!unchanged) rows = {};
      re = loadOneByOne(stored, held);
      if (re) MLOG << "lfs.LoadBFS failed: " << re;
      loaded = !re;
      return re;
    });
    if (se) {
      if (loaded) MLOG << "lfs.LoadNFS failed: " << se;
      return {0, se};
    }
    ver = fs_->GetVer();
    MLOG << "Transform ...";
    constexpr int kMode = lfs::FileSystem::kRelateByIno | lfs::FileSystem::kStoredUnrelated;
    e = unchanged ? fs_->DirtyTransform(std::move(scan), kMode, std::move(rows))
                  : fs_->DirtyTransform(std::move(scan), kMode);
    if (!e) e = reportUnrecorded(written, stored);
  }
  if (e) {
    MLOG << "lfs.Transform failed: " << e;
    return {0, e};
  }
  MLOG << "Transform finished";
  return {ver, nullptr};
}

err::Error LocalFS::Rescan() {
  auto lk = fs_->Lock();
  BulkCache bulk(*fs_);
  // The last reconciliation left its rows flagged as related: a row that no
  // file relates to this time must read as unrelated, or what was removed
  // while notifications were lost would stay in the model.
  if (err::Error e = fs_->ClearProcessingFlag(lfs::RootId, true)) return e;
  auto [scan, se] = scanDisk();
  if (se) return se;
  MLOG << "Transform ...";
  if (err::Error e = fs_->DirtyTransform(std::move(scan), lfs::FileSystem::kRelateByIno)) {
    MLOG << "lfs.Transform failed: " << e;
    return e;
  }
  MLOG << "Transform finished";
  return nullptr;
}

// ---- Source

zse::PullResult LocalFS::Pull(int64_t version) {
  std::vector<zse::PullEntry> deleted, entries;
  auto [next, e] = fs_->Pull(
      version,
      [&](const std::string& id, int64_t ver) {
        zse::PullEntry p;
        p.Id = id;
        p.Ver = ver;
        p.Deleted = 1;
        deleted.push_back(std::move(p));
      },
      [&](const lfs::Entry& en) {
        zse::PullEntry p;
        p.Id = en.Id;
        p.Pid = en.Pid;
        p.Name = en.Name;
        p.Hash = encodeHash(en.Fsize, en.EditTime);
        p.Fsize = en.Fsize;
        p.EditTime = en.EditTime;
        p.Ver = en.Ver;
        p.Type = en.Type;
        entries.push_back(std::move(p));
      });
  zse::PullResult r;
  r.Entries = std::move(deleted);
  r.Entries.insert(r.Entries.end(), entries.begin(), entries.end());
  r.Next = next;
  r.Err = e;
  return r;
}

zse::GetResult LocalFS::Get(const std::string& id, const std::string& base) {
  zse::GetResult r;
  auto lk = fs_->Lock();
  auto [pt, re] = fs_->DirtyResolvePath(id);
  if (re) {
    MLOG << "lfs.Get failed: no such file or directory";
    r.Code = 612, r.Err = ENoSuchEntry();
    // An id the model no longer holds never comes back: the file was deleted
    // (its deletion is collected on its own) or a download replaced it and
    // it took a new id (collected under that id; an edit it replaced became
    // a conflict copy, a new file). A change queued under the old id is
    // given up like an upload whose file is gone, not retried for ever.
    if (fs_->DirtyGet(id).second == lfs::ENoSuchEntry()) r.Err = ios::EIoUnresumable();
    return r;
  }
  if (pt.Type != lfs::kTypeFile) {
    MLOG << "lfs.Get failed: not a file";
    r.Code = 610, r.Err = ENotAFile();
    return r;
  }
  const std::string full = SyncDir + pt.Path;
  auto [fi, se] = ino::Stat(full);
  if (se || !fi.IsRegular()) {
    MLOG << "lfs.Get failed: no such file or directory";
    r.Code = 612, r.Err = ENoSuchEntry();
    return r;
  }
  if (encodeHash(fi.Size, editTimeOf(fi)) != base) {
    MLOG << "lfs.Get failed: modified";
    // The model may have missed the change (its event named a path that a
    // folder rename had already moved): it takes the file's stamp, so the
    // change is collected as a newer version instead of failing for ever.
    if (err::Error me = fs_->DirtyModfile(id, fi.Size, editTimeOf(fi))) MLOG << "lfs.Get: " << me;
    r.Code = 608, r.Err = EFileModified();
    return r;
  }
  // A change of the file during the upload gives the change up (the edit is
  // collected again as a newer version). Its name going away does not: a
  // move of the file or of a folder above it (e.g. by the pull side) gives
  // the file no new version, so the upload is cancelled and retried, and
  // the retry finds the file under its new path (or, deleted, gone).
  auto [f, oe] = shfile::OpenEditable(full, ios::EIoUnresumable(), ios::EIoCanceled());
  if (oe) {
    MLOG << "lfs.Get failed: " << oe;
    r.Code = api::ENetwork, r.Err = oe;
    return r;
  }
  r.Meta = {fi.Size, editTimeOf(fi), fi.Permission()};
  r.Body = std::move(f);
  r.Code = 200;
  return r;
}

// ---- Destination: folders, moves, deletes

err::Error LocalFS::refusal(const char* op, const std::string& parentPath, const std::string& name) {
  if (!IsSafeName(name)) {
    MLOG << op << " refused: unsafe name from the service under " << (parentPath.empty() ? "/" : parentPath);
    return EBadData();
  }
  if (ignored(SyncDir + parentPath + "/" + name)) {
    MLOG << op << " refused: ignored name " << parentPath << "/" << name;
    return zse::EIgnoredName();
  }
  return nullptr;
}

zse::MkdirResult LocalFS::MkdirAll(const std::string& pid, const std::string& name) {
  zse::MkdirResult r;
  auto lk = fs_->Lock();
  auto [parent, re] = fs_->DirtyResolvePath(pid);
  if (re) {
    MLOG << "lfs.MkdirAll failed: no such file or directory " << re;
    r.Code = 612, r.Err = ENoSuchEntry();
    return r;
  }
  if (parent.Type != lfs::kTypeDir) {
    MLOG << "lfs.MkdirAll failed: parent not a directory";
    r.Code = 611, r.Err = ENotADirectory();
    return r;
  }
  if (err::Error re = refusal("lfs.MkdirAll", parent.Path, name)) {
    r.Code = 619, r.Err = re;
    return r;
  }
  // The service tells names apart without regard to letter case: a local
  // folder whose name differs only in case is this one (renamed here while
  // the daemon was down or before the pull saw it; after an unclean end the
  // model is still empty here). It keeps its name on disk; the base row
  // takes the service's name, so the push side moves the remote folder to
  // the local name. A second folder beside it would be a case twin.
  std::string local = name;
  struct stat st;
  if (::lstat((SyncDir + parent.Path + "/" + name).c_str(), &st) != 0) {
    std::string variant = caseVariantFolder(SyncDir + parent.Path, name);
    if (!variant.empty() && !ignored(SyncDir + parent.Path + "/" + variant)) {
      MLOG << "lfs.MkdirAll: " << parent.Path << "/" << name << " is the local folder " << variant;
      local = variant;
    }
  }
  const std::string full = SyncDir + parent.Path + "/" + local;
  // A symbolic link holding the name (links are not synced) is moved aside
  // to a conflict name, as a remote file's download does with it.
  if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    const int64_t editTime = (int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) / 100;
    auto [copy, ce] = resloveConflict(SyncDir + parent.Path, local, local, editTime);
    if (ce) {
      r.Code = errcode(ce), r.Err = ce;
      return r;
    }
    MLOG << "lfs.MkdirAll: the link " << parent.Path << "/" << local << " was set aside as " << copy;
  } else if (local == name && ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A local file holding the name is set aside as a conflict copy (the push
    // side uploads it under that name) and the folder takes the name: both
    // sides then hold both entries. The filter takes the removal of the name
    // and the folder's addition that the replacement causes.
    std::shared_ptr<fsevh::Filter> filter;
    if (evh_) filter = evh_->AddModfileFilter(full);
    auto [lfi, le] = ino::Stat(full);
    err::Error ae = le ? le : dirtySetAside(pid, SyncDir + parent.Path, name, name, editTimeOf(lfi));
    if (ae) {
      if (filter) evh_->VoidFilter(filter);
      MLOG << "lfs.MkdirAll failed: " << ae;
      r.Code = errcode(ae), r.Err = ae;
      return r;
    }
    MLOG << "lfs.MkdirAll: the local file " << parent.Path << "/" << name << " was set aside";
  }
  // Only the folder itself is made. A parent the model holds may be gone on
  // disk: moved or deleted by the user, the change not yet taken in. Made
  // anew here, it would stand at its old place beside the moved one, and
  // the new folder would be in it instead of in the moved folder. The task
  // is tried again once the model follows the disk.
  if (::mkdir(full.c_str(), 0777) != 0 && errno == ENOENT) {
    MLOG << "lfs.MkdirAll failed: " << parent.Path << " is gone on disk";
    r.Code = 616, r.Err = ENoSuchDirectory();
    return r;
  }
  // Any other failure is reported through the stat below.
  auto [fi, se] = ino::Stat(full);
  if (se) {
    MLOG << "lfs.MkdirAll failed: " << se;
    r.Code = 599, r.Err = se;
    return r;
  }
  if (!fi.IsDirectory()) {
    MLOG << "lfs.MkdirAll failed: not a directory";
    r.Code = 611, r.Err = ENotADirectory();
    return r;
  }
  auto [id, me] = fs_->DirtyMkdir(pid, local, fi);
  if (me) {
    MLOG << "lfs.MkdirAll failed: " << me;
    r.Code = 599, r.Err = me;
    return r;
  }
  r.Id = id;
  r.Code = 200;
  return r;
}

zse::OpResult LocalFS::Move(const std::string& id, const std::string& pid, const std::string& name) {
  auto lk = fs_->Lock();
  auto [parent, pe] = fs_->DirtyResolvePath(pid);
  if (pe) {
    MLOG << "lfs.Move failed: no such directory";
    return {616, ENoSuchDirectory()};
  }
  if (parent.Type != lfs::kTypeDir) {
    MLOG << "lfs.Move failed: parent not a directory";
    return {611, ENotADirectory()};
  }
  // A name never taken here is refused first, whether or not the entry is
  // still where the model had it: moved to such a name, the entry leaves
  // this side, which the caller does for an entry the user moved away meanwhile
  // as well (waiting for it to come back would never end).
  if (err::Error re = refusal("lfs.Move", parent.Path, name)) return {619, re};
  auto [self, se] = fs_->DirtyResolvePath(id);
  if (se) {
    MLOG << "lfs.Move failed: no such file or directory";
    return {612, ENoSuchEntry()};
  }
  const std::string from = SyncDir + self.Path;
  const std::string folder = SyncDir + parent.Path;
  std::string to = folder + "/" + name;
  std::string newName = name;
  if (to == from) return {200, nullptr};
  // Another entry at the model's path (the entry moved on, and another was
  // put in its place before the watcher's events were taken in): it is not
  // the one to move, and stays. The move is tried again once the model has
  // caught up with the disk.
  if (!fs_->DirtyIsOnDisk(id, from, ignore_)) {
    MLOG << "lfs.Move failed: " << self.Path << " on disk is not the entry moved";
    return {612, ENoSuchEntry()};
  }
  // A taken name is never overwritten: the moved entry takes a conflict name
  // and the entry found there stays as it is. Another entry of the model
  // whose name differs only in case holds the name as well (the model
  // would refuse the move after the rename on disk).
  auto [occupant, oe] = ino::Lstat(to);
  auto [variant, ve] = fs_->resolveEntry(pid, name);
  if (!oe || (!ve && variant.Id != id)) {
    auto [cur, ge] = fs_->DirtyGet(id);
    to = freeConflictPath(folder, name, ge ? 0 : cur.EditTime);
    newName = ino::BaseName(to);
    MLOG << "lfs.Move: " << parent.Path << "/" << name << " is taken, moving to " << newName;
  }
  if (err::Error e = renameNoReplace(from, to)) {
    MLOG << "lfs.Move failed: " << e;
    return {599, e};
  }
  if (err::Error e = fs_->DirtyMove(id, pid, newName)) {
    // The disk goes back to what the model holds.
    if (err::Error be = renameNoReplace(to, from)) MLOG << "lfs.Move: not moved back: " << be;
    MLOG << "lfs.Move failed: " << e;
    return {599, e};
  }
  return {200, nullptr};
}

err::Error LocalFS::deleteEntry(const std::string& id, bool folder, int64_t size, int64_t editTime) {
  auto [en, ge] = fs_->DirtyGet(id);
  if (ge) {
    MLOG << "lfs.Delete failed: " << ge;
    return ge;
  }
  if (folder) {
    if (en.Type != lfs::kTypeDir) return ENotADirectory();
    auto [n, ce] = fs_->DirtyListCount(id);
    if (ce) return ce;
    if (n > 0) return EDirectoryNotEmpty();
  } else if (en.Type != lfs::kTypeFile) {
    return ENotAFile();
  }
  auto [parent, pe] = fs_->DirtyResolvePath(en.Pid);
  if (pe) {
    MLOG << "lfs.Delete failed: " << pe;
    return pe;
  }
  const std::string full = SyncDir + parent.Path + "/" + en.Name;
  if (folder) {
    // Only an empty folder goes. One that still holds entries the model
    // does not list (ignored names, or files not taken in yet) stays, and
    // like a file changed here it becomes a new local entry, which the push
    // side makes again: the other side must not lose a folder this side
    // still has.
    if (::rmdir(full.c_str()) != 0) {
      int no = errno;
      err::Error e = cc::Errno(no);
      auto [fi, le] = ino::Lstat(full);
      if ((no == ENOTEMPTY || no == EEXIST) && !le && fi.IsDirectory()) {
        MLOG << "lfs.Delete: keeping " << parent.Path << "/" << en.Name << ", it holds entries not synced";
        if (err::Error de = fs_->DirtyDelete(id)) return de;
        return fs_->DirtyMkdir(en.Pid, en.Name, fi).second;
      }
      MLOG << "lfs.Delete failed: " << e;
      return e;
    }
    return fs_->DirtyDelete(id);
  }
  auto [fi, se] = ino::Stat(full);
  if (!se && fi.IsRegular() && !unchangedSinceSync(fi, size, editTime)) {
    // Changed here since the last sync: the file stays and becomes a new
    // local entry, which the push side uploads as a new file.
    MLOG << "lfs.Delete: keeping " << parent.Path << "/" << en.Name << ", changed since the last sync";
    if (err::Error e = fs_->DirtyDelete(id)) return e;
    auto [nid, me] = fs_->DirtyMkfile(en.Pid, en.Name, fi);
    return me;
  }
  if (::unlink(full.c_str()) != 0) {
    err::Error e = cc::LastErrno();
    MLOG << "lfs.Delete failed: " << e;
    return e;
  }
  return fs_->DirtyDelete(id);
}

zse::DeleteResult LocalFS::Delete(const std::vector<zse::DeleteItem>& items) {
  zse::DeleteResult r;
  r.Code = 200;
  auto lk = fs_->Lock();
  for (const zse::DeleteItem& it : items) {
    err::Error e;
    if (it.Hash.empty()) {
      e = deleteEntry(it.Id, true, 0, 0);
    } else {
      auto [size, editTime, de] = decodeHash(it.Hash);
      e = de ? de : deleteEntry(it.Id, false, size, editTime);
    }
    r.Results.push_back(errcode(e));
    if (e) {
      MLOG << "lfs.Delete " << it.Id << " result: " << e;
      r.Code = 298;
    }
  }
  if (r.Code != 200) r.Err = api::Errno(r.Code);
  return r;
}

}  // namespace se
