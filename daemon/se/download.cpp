// The file-writing half of the local adapter: downloads into work files,
// conflict copies, and the checks that let an equal local file stand.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <unordered_set>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/cc/fold.h"
#include "daemon/base/etag/etag.h"
#include "daemon/base/log/log.h"
#include "daemon/se/internal.h"
#include "daemon/se/localfs.h"
#include "daemon/service/fs/fs.h"
#include "daemon/shfile/shfile.h"
#include "daemon/zse/bfs.h"

namespace se {

namespace {

err::Error writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return cc::LastErrno();
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return nullptr;
}

// The copy and hash buffer of the calling thread, made once: a download of
// a small file would otherwise spend more on zeroing a fresh buffer than on
// its data. copyTo and hashOf never run nested on one thread.
struct Buffer {
  char* data;
  size_t size;
};
constexpr size_t kBufferSize = size_t{1} << 20;
constexpr size_t kCopyPiece = 256 * 1024;  // what one read of the body asks for

Buffer threadBuffer() {
  thread_local const std::unique_ptr<char[]> buf(new char[kBufferSize]);
  return {buf.get(), kBufferSize};
}

const err::Error& ErrTooLong() {
  static const err::Error e = err::New("more data than the file's size");
  return e;
}

// Copies the rest of `src` to the end of the file, but no further than
// `limit` bytes: a source with more fails with ErrTooLong() after at most one
// byte beyond the limit was read (a service that streams on without end
// cannot fill the disk). The count is what was written, also on failure.
// What is written also goes into `digest`, when given.
std::pair<int64_t, err::Error> copyTo(int fd, io::Reader& src, int64_t limit, etag::Digest* digest) {
  const Buffer buf = threadBuffer();
  int64_t n = 0;
  for (;;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kCopyPiece), limit - n + 1));
    auto [r, e] = src.Read(buf.data, want);
    if (n + static_cast<int64_t>(r) > limit) return {n, ErrTooLong()};
    if (r > 0) {
      if (err::Error we = writeAll(fd, buf.data, r)) return {n, we};
      if (digest) digest->Write(buf.data, r);
      n += static_cast<int64_t>(r);
    }
    if (e) {
      if (e.Is(io::Eof())) return {n, nullptr};
      return {n, e};
    }
  }
}

// The content hash of the whole open file.
std::pair<std::string, err::Error> hashOf(int fd) {
  etag::Digest d;
  const Buffer buf = threadBuffer();
  int64_t off = 0;
  for (;;) {
    ssize_t r = ::pread(fd, buf.data, buf.size, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {"", cc::LastErrno()};
    }
    if (r == 0) break;
    d.Write(buf.data, static_cast<size_t>(r));
    off += r;
  }
  return {etag::Text(d), nullptr};
}

// The 2 s tolerance lets a file whose time the disk keeps coarser pass for
// the remote one, but an edit of the same size made within 2 s of a download
// passes too: unless the time is exact, the content decides.
bool sameContentNearTime(const std::string& full, const ino::FileInfo& fi, int64_t editTime,
                         const std::string& hash) {
  if (fi.Mtime_ns == editTime * 100) return true;
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto [local, e] = hashOf(fd);
  ::close(fd);
  const bool same = !e && local == hash;
  MLOG << "check notModified: " << fi.Name << (same ? " holds" : " does not hold") << " the remote content";
  return same;
}

err::Error linkAside(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return cc::LastErrno();
  if (::unlink(from.c_str()) != 0) {
    err::Error e = cc::LastErrno();
    ::unlink(to.c_str());
    return e;
  }
  return nullptr;
}

}  // namespace

err::Error renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return nullptr;
  return cc::LastErrno();
}

std::string freeConflictPath(const std::string& folder, const std::string& alt, int64_t editTime) {
  // Names are compared in the base table's lower case (which folds the ASCII
  // letters the model folds): a name that differs only in case from one in
  // the folder is no free name, the model would refuse the entry as a case
  // twin and it would never sync.
  std::unordered_set<std::string> taken;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (struct dirent* de = ::readdir(d)) taken.insert(cc::FoldCase(de->d_name));
    ::closedir(d);
  }
  for (;;) {
    std::string name = fs::NameWithTime(alt, editTime);
    std::string path = folder + "/" + name;
    struct stat st;
    // The lstat covers a folder that could not be read; any failure counts as free.
    if (!taken.count(cc::FoldCase(name)) && ::lstat(path.c_str(), &st) != 0) return path;
    editTime += 10000000;
  }
}

namespace {

// Another name of the file folder/name (a hard link) that has the form of a
// conflict name of `alt`; "" when there is none.
std::string earlierConflictCopy(const std::string& folder, const std::string& name, const std::string& alt) {
  const std::string oldPath = folder + "/" + name;
  struct stat st;
  if (::lstat(oldPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) return "";
  const size_t dot = alt.rfind('.');
  const std::string stem = alt.substr(0, dot == std::string::npos ? alt.size() : dot) + "(";
  std::string ext = ")";
  if (dot != std::string::npos) ext.append(alt, dot);
  const size_t size = fs::NameWithTime(alt, 0).size();
  std::string found;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return "";
  while (struct dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n == name || n.size() != size || n.compare(0, stem.size(), stem) != 0 ||
        n.compare(n.size() - ext.size(), ext.size(), ext) != 0) {
      continue;
    }
    struct stat cs;
    const std::string path = folder + "/" + n;
    if (::lstat(path.c_str(), &cs) == 0 && cs.st_dev == st.st_dev && cs.st_ino == st.st_ino) {
      found = path;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

// Moves the user's file at folder/name aside to a free conflict name and
// returns that path. A hard link and an unlink rather than a rename: the
// change handler then sees the copy appear (a new local entry) and the name
// vanish (which the replacement's filter takes), never a rename that would
// carry the synced entry's identity to the copy. Never replaces anything.
std::pair<std::string, err::Error> resloveConflict(const std::string& folder, const std::string& name,
                                                   const std::string& alt, int64_t editTime) {
  const std::string oldPath = folder + "/" + name;
  // A move aside cut between its link and its unlink (the daemon was killed)
  // left the file under both names: finish that move rather than link it to
  // a second copy, which would share the content with the first for ever.
  std::string earlier = earlierConflictCopy(folder, name, alt);
  if (!earlier.empty()) {
    if (::unlink(oldPath.c_str()) != 0) {
      err::Error e = cc::LastErrno();
      MLOG << "lfs.resloveConflict failed: " << e << " " << oldPath;
      return {"", e};
    }
    MLOG << "lfs.resloveConflict: " << oldPath << " was already set aside as " << earlier;
    return {earlier, nullptr};
  }
  for (int tries = 0;; tries++) {
    std::string path = freeConflictPath(folder, alt, editTime);
    err::Error e = linkAside(oldPath, path);
    if (!e) {
      MLOG << "lfs.resloveConflict succeeded: " << oldPath << " => " << path;
      return {path, nullptr};
    }
    if (e == cc::Errno(EEXIST) && tries < 100) continue;  // taken meanwhile
    MLOG << "lfs.resloveConflict failed: " << e << " " << oldPath << " => " << path;
    return {"", e};
  }
}

std::pair<std::string, err::Error> renameCaseTwin(const std::string& folder, const std::string& name,
                                                  const ino::FileInfo& fi) {
  const std::string oldPath = folder + "/" + name;
  for (int tries = 0;; tries++) {
    std::string path = freeConflictPath(folder, name, editTimeOf(fi));
    err::Error e = renameNoReplace(oldPath, path);
    if (!e) {
      MLOG << "[WARN] lfs: " << oldPath << " differs only in case from another entry, renamed to " << path;
      return {ino::BaseName(path), nullptr};
    }
    if (e == cc::Errno(EEXIST) && tries < 100) continue;  // taken meanwhile
    MLOG << "lfs.renameCaseTwin failed: " << e << " " << oldPath << " => " << path;
    return {"", e};
  }
}

DownloadResult download(const std::string& workFile, const std::string& name, io::ReadSeeker& source,
                        const zse::FileMeta& meta, const std::string& etag) {
  DownloadResult r;
  auto [f, oe] = shfile::Open(workFile, shfile::kReadWrite | shfile::kCreate, 0, 0666);
  if (oe) {
    MLOG << "lfs.download: create temporary file failed - " << oe;
    r.Code = api::ENetwork, r.Err = oe;
    return r;
  }
  MLOG << "downloading " << name << " to " << workFile;
  const int fd = f.Fd();
  int64_t off = 0, copied = 0;
  err::Error e;
  // The content's hash, taken while it is written when the whole file is
  // written now; a resumed file is read back instead.
  etag::Digest digest;
  bool digested = false;
  if (meta.Fsize != 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      e = cc::LastErrno();
    } else {
      off = st.st_size;
    }
    if (e) {
    } else if (off == meta.Fsize) {
      MLOG << "lfs: resume downloaded file";
    } else if (off > meta.Fsize) {
      MLOG << "lfs: tempfile crashed, resume to start";
      off = 0;
      if (::ftruncate(fd, 0) != 0) e = cc::LastErrno();
      if (!e) e = source.Seek(0, 0).second;
      if (!e) std::tie(copied, e) = copyTo(fd, source, meta.Fsize, &digest);
      digested = true;
    } else {
      if (off > 0) MLOG << "lfs: resume to download - " << off;
      e = source.Seek(off, 0).second;
      // A file just opened is read and written from its start, which is its
      // end when it is empty.
      if (!e && off > 0 && ::lseek(fd, 0, SEEK_END) < 0) e = cc::LastErrno();
      digested = off == 0;
      if (!e) std::tie(copied, e) = copyTo(fd, source, meta.Fsize - off, digested ? &digest : nullptr);
    }
  }
  if (e == ErrTooLong()) {
    MLOG << "lfs.download failed: " << e << ", work file removed";
    ::unlink(workFile.c_str());
    r.Code = 619, r.Err = EBadData();
    return r;
  }
  if (e) {
    MLOG << "lfs.download failed: " << e;
    if (e.Text() == "invalid arguments") {
      r.Code = 619, r.Err = EBadData();
    } else {
      r.Code = api::ENetwork, r.Err = e;
    }
    return r;
  }
  MLOG << "downloaded: " << workFile;
  if (copied != (meta.Fsize > off ? meta.Fsize - off : 0)) {
    MLOG << "lfs.download failed: unexcepted EOF - " << copied;
    r.Code = api::ENetwork, r.Err = cc::Errno(EIO);
    return r;
  }
  // The content must be what the service says it is before it is put in
  // place; a bad work file would only be resumed again.
  auto [got, he] = digested ? std::pair<std::string, err::Error>{etag::Text(digest), nullptr} : hashOf(fd);
  if (he) {
    MLOG << "lfs.download failed: " << he;
    r.Code = api::ENetwork, r.Err = he;
    return r;
  }
  if (got != etag) {
    MLOG << "lfs.download failed: content hash " << got << " is not " << etag << ", work file removed";
    ::unlink(workFile.c_str());
    r.Code = 619, r.Err = EBadData();
    r.BadContent = true;
    return r;
  }
  const int64_t ns = meta.EditTime * 100;
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_sec--, ts[0].tv_nsec += 1000000000;
    ts[1] = ts[0];
  }
  ::futimens(fd, ts);
  // One look at the open file serves the permission and the caller, which
  // records the file from it; a changed permission is looked at again.
  uint32_t platformMode = 0;
  std::tie(r.Info, r.StatErr) = f.Stat(&platformMode);
  if (!r.StatErr && meta.Perm != 0) {
    // The service's permission only decides whether the file is read-only.
    const mode_t was = platformMode & 07777;
    const mode_t mode = (meta.Perm & 0200) ? (was | 0200) : (was & ~static_cast<mode_t>(0222));
    if (mode != was) {
      ::fchmod(fd, mode);
      std::tie(r.Info, r.StatErr) = f.Stat();
    }
  }
  r.File = std::move(f);
  r.Code = 200;
  return r;
}

// ---- Destination: files

zse::PutResult LocalFS::dirtyCheckModified(const std::pair<lfs::FileSystem::PathType, err::Error>& parent,
                                           const std::string& pid, const std::string& name, int64_t editTime,
                                           int64_t size, const std::string& hash) {
  zse::PutResult r;
  const auto& [pt, re] = parent;
  if (re) {
    MLOG << "lfs.checkModified failed: no such file or directory";
    r.Code = 612, r.Err = ENoSuchEntry();
    return r;
  }
  std::string full;
  if (!name.empty()) {
    if (pt.Type != lfs::kTypeDir) {
      MLOG << "lfs.checkModified failed: parent not a directory";
      r.Code = 611, r.Err = ENotADirectory();
      return r;
    }
    full = SyncDir + pt.Path + "/" + name;
  } else {
    if (pt.Type != lfs::kTypeFile) {
      MLOG << "lfs.checkModified failed: not a file";
      r.Code = 610, r.Err = ENotAFile();
      return r;
    }
    full = SyncDir + pt.Path;
  }
  auto [fi, se] = ino::Stat(full);
  if (se || !notModified(fi, size, editTime) || !sameContentNearTime(full, fi, editTime, hash)) {
    r.Code = 608;
    return r;
  }
  if (!name.empty()) {
    auto [id, me] = fs_->DirtyMkfile(pid, name, fi);
    if (me) {
      r.Code = errcode(me), r.Err = me;
      return r;
    }
    r.Ret.Id = id;
  } else if (err::Error me = fs_->DirtyModfile(pid, fi.Size, editTimeOf(fi))) {
    r.Code = errcode(me), r.Err = me;
    return r;
  }
  r.Ret.Hash = encodeHash(fi.Size, editTimeOf(fi));
  r.Code = 200;
  return r;
}

zse::NotModifiedResult LocalFS::IsNotModified(const std::string& pid, const std::string& name,
                                              const zse::PullEntry& e) {
  zse::NotModifiedResult r;
  if (!IsSafeName(name)) {
    MLOG << "lfs.Mkfile refused: unsafe name from the service";
    r.Code = 619, r.Err = EBadData();
    return r;
  }
  // Nearly every new file's name is free, and a look without the lock tells
  // that much; any other answer is found again under the lock. A change made
  // meanwhile can make the look wrong only towards fetching the file, which
  // is safe: the placing of the file looks at the folder and the name again
  // under the lock, and the lock is released before the fetch anyway.
  if (nameSeemsFree(pid, name)) return r;
  auto lk = fs_->Lock();
  const auto parent = fs_->DirtyResolvePath(pid);
  if (err::Error re = parent.second ? nullptr : refusal("lfs.Mkfile", parent.first.Path, name)) {
    r.Code = 619, r.Err = re;
    return r;
  }
  zse::PutResult c = dirtyCheckModified(parent, pid, name, e.EditTime, e.Fsize, e.Hash);
  if (c.Err) {
    r.Code = c.Code, r.Err = c.Err;
    return r;
  }
  if (c.Code != 200) return r;
  r.Yes = true;
  r.Ret = c.Ret;
  return r;
}

bool LocalFS::nameSeemsFree(const std::string& pid, const std::string& name) {
  auto [pt, e] = fs_->PeekPath(pid);
  if (e || pt.Type != lfs::kTypeDir) return false;
  const std::string full = SyncDir + pt.Path + "/" + name;
  if (ignored(full)) return false;
  struct stat st;
  return ::lstat(full.c_str(), &st) != 0 && errno == ENOENT;
}

zse::PutResult LocalFS::Mkfile(const std::string& pid, const std::string& name, const std::string& alt,
                               io::ReadSeeker& data, const zse::FileMeta& meta, const std::string& etag) {
  if (!IsSafeName(name)) {  // an empty name would address pid itself below
    MLOG << "lfs.Mkfile refused: unsafe name from the service";
    return {{}, 619, EBadData()};
  }
  return modfile(pid, name, alt, "", data, meta, etag);
}

zse::PutResult LocalFS::Modfile(const std::string& id, const std::string& alt, const std::string& base,
                                io::ReadSeeker& data, const zse::FileMeta& meta, const std::string& etag) {
  return modfile(id, "", alt, base, data, meta, etag);
}

err::Error LocalFS::dirtyModfileEx(const std::string& id, const ino::FileInfo& fi) {
  auto [newId, e] = fs_->DirtyModfileEx(id, fi);
  if (e) return e;
  if (newId != id && bfs_) return bfs_->ChgLocalId(id, newId);
  return nullptr;
}

static int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

err::Error LocalFS::badContentWait(const std::string& etag) {
  std::lock_guard lk(badMu_);
  auto it = badContent_.find(etag);
  if (it == badContent_.end() || SteadyNs() >= it->second.NotBefore) return nullptr;
  return err::New("downloaded data did not match its hash, tried again later");
}

void LocalFS::badContentResult(const std::string& etag, zse::PutResult& r, bool bad) {
  std::lock_guard lk(badMu_);
  if (!bad) {
    if (!r.Err) badContent_.erase(etag);
    return;
  }
  BadContent& b = badContent_[etag];
  if (++b.Failures >= kBadContentTries) {
    MLOG << "lfs.Modfile: data of " << etag << " did not match its hash " << b.Failures << " times, given up";
    badContent_.erase(etag);
    return;  // r holds the 619
  }
  b.NotBefore = SteadyNs() + (BadContentPause.load() << (b.Failures - 1));
  MLOG << "lfs.Modfile: data of " << etag << " did not match its hash, tried again (" << b.Failures << " of "
       << kBadContentTries - 1 << ")";
  r.Code = api::ENetwork, r.Err = err::New("downloaded data did not match its hash");
}

err::Error LocalFS::dirtySetAside(const std::string& pid, const std::string& folder, const std::string& holder,
                                  const std::string& alt, int64_t editTime) {
  auto [copy, ce] = resloveConflict(folder, holder, alt, editTime);
  if (ce) return ce;
  auto [occupant, ge] = fs_->getEntry(pid, holder);
  if (ge) return nullptr;
  err::Error me = fs_->DirtyMove(occupant.Id, pid, ino::BaseName(copy));
  if (!me) {
    // The row may predate the file's last writes, whose events name the old
    // path.
    auto [cfi, cse] = ino::Stat(copy);
    if (!cse) me = fs_->DirtyModfile(occupant.Id, cfi.Size, editTimeOf(cfi));
  }
  if (me) {
    // The name must not stay with the old row, or the new entry would be
    // recorded as that one: the copy is then a new entry.
    MLOG << "lfs: conflict copy " << copy << " not recorded as a move: " << me;
    fs_->DirtyDelete(occupant.Id);
  }
  return nullptr;
}

zse::PutResult LocalFS::modfile(const std::string& pid, const std::string& name, const std::string& alt,
                                const std::string& base, io::ReadSeeker& source, const zse::FileMeta& meta,
                                const std::string& etag) {
  zse::PutResult r;
  // Checks of what the service sent, before anything touches the disk.
  if (!etag::IsText(etag) || meta.Fsize < 0) {
    MLOG << "lfs.Modfile refused: not a content hash or a size";
    r.Code = 619, r.Err = EBadData();
    return r;
  }
  // A new file's name was looked at by IsNotModified just before; a file's
  // new content may be there already.
  if (name.empty()) {
    auto lk = fs_->Lock();
    r = dirtyCheckModified(fs_->DirtyResolvePath(pid), pid, name, meta.EditTime, meta.Fsize, etag);
    if (r.Err || r.Code == 200) return r;
    r = {};
  }

  if (err::Error we = badContentWait(etag)) {
    r.Code = api::ENetwork, r.Err = we;
    return r;
  }
  const std::string workFile = downloadDirSlash + etag;
  DownloadResult d = download(workFile, name, source, meta, etag);
  r.Code = d.Code, r.Err = d.Err;
  badContentResult(etag, r, d.BadContent);
  if (r.Err) return r;
  r = {};
  // The work file stays open and locked until it is in place; its info comes
  // from the open file rather than another walk of its path.
  const ino::FileInfo& wfi = d.Info;
  if (const err::Error& we = d.StatErr) {
    MLOG << "lfs.Modfile failed: " << we;
    r.Code = errcode(we), r.Err = we;
    return r;
  }

  // Taken after the download and so released before its work file is
  // closed (when this returns): once renamed, the file is in place, and its
  // close need not hold up the other workers.
  auto lk = fs_->Lock();
  auto [pt, re] = fs_->DirtyResolvePath(pid);
  if (re) {
    MLOG << "lfs.Modfile failed: no such file or directory";
    r.Code = 612, r.Err = ENoSuchEntry();
    return r;
  }
  std::string localFile;
  std::string newName = name;
  std::shared_ptr<fsevh::Filter> filter;
  if (!name.empty()) {
    if (pt.Type != lfs::kTypeDir) {
      MLOG << "lfs.checkModified failed: parent not a directory";
      r.Code = 611, r.Err = ENotADirectory();
      return r;
    }
    // The syncer has IsNotModified refuse a name before anything is fetched;
    // here the work file of a refused name goes, as it would never be used.
    if (err::Error re = refusal("lfs.Mkfile", pt.Path, name)) {
      ::unlink(workFile.c_str());
      r.Code = 619, r.Err = re;
      return r;
    }
    const std::string folder = SyncDir + pt.Path;
    localFile = folder + "/" + name;
    // The service tells names apart without regard to letter case, and so
    // does the model: an entry whose name differs only in case holds the
    // name as well.
    // The name is looked at once on disk, and a case variant's only when
    // the model holds one.
    std::string holder = name;
    struct stat st;
    bool held = ::lstat(localFile.c_str(), &st) == 0;
    if (!held) {
      auto [variant, ve] = fs_->resolveEntry(pid, name);
      if (!ve && variant.Name != name) {
        holder = variant.Name;
        held = ::lstat((folder + "/" + holder).c_str(), &st) == 0;
      }
    }
    if (held && S_ISDIR(st.st_mode)) {
      // A folder cannot be set aside the way a file is: the new file takes
      // a conflict name and the folder stays.
      localFile = freeConflictPath(folder, alt.empty() ? name : alt, meta.EditTime);
      newName = ino::BaseName(localFile);
      MLOG << "lfs.Mkfile: " << pt.Path << "/" << name << " is a folder, writing " << newName;
    } else if (held) {
      // The name is taken by a local file that is not in sync: it becomes a
      // conflict copy and the download takes the name, so that the name
      // recorded in the base table is the one on disk. A row of the local
      // file keeps its id under the copy's name (the push side uploads it,
      // or moves its remote entry); without a row the copy is a new entry
      // for the change handler or the start-up scan. The filter takes the
      // removal and addition of the name that the replacement causes (a
      // case variant's removal names no row the handler could take).
      if (evh_ && holder == name) filter = evh_->AddModfileFilter(localFile);
      if (err::Error ce = dirtySetAside(pid, folder, holder, alt.empty() ? name : alt, meta.EditTime)) {
        if (filter) evh_->VoidFilter(filter);
        r.Code = errcode(ce), r.Err = ce;
        return r;
      }
    }
  } else {
    if (pt.Type != lfs::kTypeFile) {
      MLOG << "lfs.Modfile failed: not a file";
      r.Code = 610, r.Err = ENotAFile();
      return r;
    }
    localFile = SyncDir + pt.Path;
    auto [lfi, le] = ino::Stat(localFile);
    if (!le) {
      if (evh_) filter = evh_->AddModfileFilter(localFile);
      auto [size, editTime, de] = decodeHash(base);
      err::Error e = de;
      if (de) {
        MLOG << "lfs.modfile decodeHash failed: " << de << " localFile: " << localFile;
      } else if (unchangedSinceSync(lfi, size, editTime)) {
        if (::unlink(localFile.c_str()) != 0) {
          e = cc::LastErrno();
          MLOG << "Modfile failed: " << e << " localFile: " << localFile;
        }
      } else {
        // Changed on both sides: the user's version becomes a conflict copy,
        // a new local entry that the push side uploads as a new file; the
        // download keeps the synced identity.
        auto [en, ge] = fs_->DirtyGet(pid);
        auto slash = localFile.rfind('/');
        auto [copy, ce] = resloveConflict(localFile.substr(0, slash), localFile.substr(slash + 1),
                                          alt.empty() ? localFile.substr(slash + 1) : alt, meta.EditTime);
        e = ce;
        if (!ce && !ge) {
          auto [cfi, cse] = ino::Stat(copy);
          if (!cse) {
            auto [cid, me] = fs_->DirtyMkfile(en.Pid, ino::BaseName(copy), cfi);
            if (me) MLOG << "lfs.Modfile: conflict copy not recorded: " << me;
          }
        }
      }
      if (e) {
        if (filter) evh_->VoidFilter(filter);
        r.Code = errcode(e), r.Err = e;
        return r;
      }
    }
  }

  if (err::Error e = renameNoReplace(workFile, localFile)) {
    MLOG << "lfs.Modfile failed: " << e;
    if (filter) evh_->VoidFilter(filter);
    r.Code = api::ENetwork, r.Err = e;
    return r;
  }

  if (!name.empty()) {
    auto [id, me] = fs_->DirtyMkfile(pid, newName, wfi);
    if (me) {
      MLOG << "lfs.Mkfile failed: " << me;
      r.Code = errcode(me), r.Err = me;
      return r;
    }
    r.Ret.Id = id;
  } else if (err::Error me = dirtyModfileEx(pid, wfi)) {
    MLOG << "lfs.Modfile failed: " << me;
    r.Code = errcode(me), r.Err = me;
    return r;
  }
  r.Ret.Hash = encodeHash(wfi.Size, editTimeOf(wfi));
  r.Code = 200;
  return r;
}

}  // namespace se
