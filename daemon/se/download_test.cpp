#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <random>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/etag/etag.h"
#include "daemon/se/localfs.h"
#include "daemon/se/se_testing.h"
#include "daemon/service/ios/errors.h"

namespace se {
namespace {

using se_testing::Bytes;
using se_testing::Local;
using se_testing::LogRecorder;

constexpr int64_t kT = 1330837567LL * 1000000000LL;  // 2012-03-04 05:06:07 UTC, ns
constexpr int64_t kMiB = 1 << 20;

// A body that records where it was sought to, ends after `limit` bytes, or
// fails with `fail` instead of giving data.
class Source : public io::ReadSeeker {
 public:
  explicit Source(std::string data) : data_(std::move(data)), r_(data_), limit_(data_.size()) {}
  std::pair<size_t, err::Error> Read(void* p, size_t n) override {
    if (fail) return {0, fail};
    if (r_.Pos() >= limit_) return {0, io::Eof()};
    n = std::min(n, static_cast<size_t>(limit_ - r_.Pos()));
    auto [k, e] = r_.Read(p, n);
    read += static_cast<int64_t>(k);
    return {k, e};
  }
  std::pair<int64_t, err::Error> Seek(int64_t off, int whence) override {
    seeks.push_back(off);
    return r_.Seek(off, whence);
  }
  void EndAfter(int64_t n) { limit_ = n; }

  std::vector<int64_t> seeks;
  int64_t read = 0;
  err::Error fail;

 private:
  std::string data_;
  cc::BytesReader r_;
  int64_t limit_;
};

zse::FileMeta Meta(int64_t size, uint32_t perm = 0) { return {size, kT / 100, perm}; }

int64_t MtimeNs(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
}

// Within 2 s of the remote edit time a file of the same size is the remote
// one only when its content is (an edit of the same size made soon after a
// download differs from it by the time alone); an exact time is trusted.
TEST(NotModified, ToleranceOfTwoSeconds) {
  Local l;
  struct Case {
    const char* name;
    int64_t offsetNs;
    int64_t sizeDelta;
    const char* remote;  // the remote content (the local one is "content")
    bool equal;
  } cases[] = {
      {"later-1.5", 1500000000, 0, "content", true},
      {"earlier-1.5", -1500000000, 0, "content", true},
      {"later-1.5-edited", 1500000000, 0, "CONTENT", false},
      {"later-1ms-edited", 1000000, 0, "CONTENT", false},
      {"same-time", 0, 0, "CONTENT", true},
      {"later-2", 2000000000, 0, "content", false},
      {"earlier-2", -2000000000, 0, "content", false},
      {"same-time-other-size", 0, 1, "content", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    l.tree.Write(c.name, "content");
    l.SetMtime(c.name, kT + c.offsetNs);
    zse::PullEntry e;
    e.EditTime = kT / 100;
    e.Fsize = 7 + c.sizeDelta;
    e.Hash = etag::TextOf(c.remote);
    zse::NotModifiedResult r = l.fs->IsNotModified(lfs::RootId, c.name, e);
    EXPECT_EQ(r.Yes, c.equal);
    lfs::Entry row = l.Row(std::string("/") + c.name);
    EXPECT_EQ(!row.Id.empty(), c.equal);
    if (c.equal) {
      EXPECT_EQ(r.Ret.Id, row.Id);
      EXPECT_EQ(r.Ret.Hash, encodeHash(7, (kT + c.offsetNs) / 100));
    }
  }
  zse::PullEntry e;
  EXPECT_FALSE(l.fs->IsNotModified(lfs::RootId, "missing", e).Yes);
}

// The check before a download, for a name below the root: the local file is
// looked for at the folder's path, and only an equal file that the rule does
// not ignore is taken (and recorded); a parent that is no folder, or that
// the model does not hold, answers no.
TEST(NotModified, NameInAFolder) {
  Local l;
  l.ignore = [](const std::string& path) { return path.size() >= 8 && path.substr(path.size() - 8) == "/ignored"; };
  l.Open();
  LogRecorder log;
  l.tree.Mkdir("a/b/folder");
  l.tree.Write("a/b/afile", "x");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "a", nullptr));
  const std::string folderId = l.Row("/a/b").Id;
  const std::string fileId = l.Row("/a/b/afile").Id;
  ASSERT_FALSE(folderId.empty());
  ASSERT_FALSE(fileId.empty());
  l.tree.Write("a/b/equal", "content");
  l.tree.Write("a/b/ignored", "content");
  l.tree.Write("a/b/bigger", "content!");
  for (const char* name : {"equal", "ignored", "bigger", "folder"}) l.SetMtime("a/b/" + std::string(name), kT);
  struct Case {
    const char* name;
    std::string pid;
    bool equal;
    const char* log;  // a line the check writes, or null
  } cases[] = {
      {"equal", folderId, true, nullptr},
      {"absent", folderId, false, nullptr},
      {"ignored", folderId, false, nullptr},
      {"bigger", folderId, false, nullptr},
      {"folder", folderId, false, nullptr},
      {"equal", fileId, false, "lfs.checkModified failed: parent not a directory"},
      {"equal", "unknown", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + c.pid);
    zse::PullEntry e;
    e.EditTime = kT / 100;
    e.Fsize = 7;
    e.Hash = etag::TextOf("content");
    zse::NotModifiedResult r = l.fs->IsNotModified(c.pid, c.name, e);
    EXPECT_EQ(r.Yes, c.equal);
    if (c.log) {
      EXPECT_TRUE(log.Has(c.log));
    }
  }
  const lfs::Entry row = l.Row("/a/b/equal");
  ASSERT_FALSE(row.Id.empty());
  EXPECT_EQ(row.Pid, folderId);
  for (const char* other : {"/a/b/ignored", "/a/b/bigger", "/a/b/afile/equal"}) {
    EXPECT_TRUE(l.Row(other).Id.empty()) << other;
  }
}

// The look before a download answers a free name without the model's lock,
// which another thread may hold meanwhile (four downloads at a time each ask
// it once a file); every other answer is given under the lock, as above.
TEST(NotModified, FreeNameIsAnsweredWhileTheModelIsBusy) {
  Local l;
  auto lk = l.model().Lock();
  auto answer = std::async(std::launch::async, [&] {
    zse::PullEntry e;
    e.EditTime = kT / 100;
    e.Fsize = 7;
    e.Hash = etag::TextOf("content");
    return l.fs->IsNotModified(lfs::RootId, "absent", e);
  });
  const bool ready = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  lk.unlock();  // a look that waits for the lock ends now
  EXPECT_TRUE(ready) << "the look waited for the model's lock";
  zse::NotModifiedResult r = answer.get();
  EXPECT_FALSE(r.Yes);
  EXPECT_EQ(r.Code, 0);
  EXPECT_FALSE(r.Err);
}

TEST(Download, ResumesFromTheWorkFilesLength) {
  Local l;
  LogRecorder log;
  const std::string data = Bytes(5 * kMiB, 1);
  const std::string work = l.DownloadDir() + "/" + etag::TextOf(data);
  l.tree.Write(".mivo/download/" + etag::TextOf(data), data.substr(0, 3 * kMiB));
  Source src(data);
  DownloadResult d = download(work, "big.bin", src, Meta(5 * kMiB), etag::TextOf(data));
  ASSERT_FALSE(d.Err) << d.Err;
  EXPECT_EQ(src.seeks, (std::vector<int64_t>{3 * kMiB}));
  EXPECT_EQ(src.read, 2 * kMiB);
  EXPECT_TRUE(log.Has("lfs: resume to download - 3145728"));
  d.File.Close();
  EXPECT_EQ(l.Read(".mivo/download/" + etag::TextOf(data)), data);
  EXPECT_EQ(MtimeNs(work), kT);
}

TEST(Download, LongerWorkFileStartsOver) {
  Local l;
  LogRecorder log;
  const std::string data = Bytes(5 * kMiB, 2);
  const std::string name = etag::TextOf(data);
  l.tree.Write(".mivo/download/" + name, Bytes(6 * kMiB, 3));
  Source src(data);
  DownloadResult d = download(l.DownloadDir() + "/" + name, "big.bin", src, Meta(5 * kMiB), name);
  ASSERT_FALSE(d.Err) << d.Err;
  EXPECT_TRUE(log.Has("lfs: tempfile crashed, resume to start"));
  d.File.Close();
  EXPECT_EQ(l.Read(".mivo/download/" + name), data);
}

TEST(Download, CompleteWorkFileIsNotTransferredAgain) {
  Local l;
  LogRecorder log;
  const std::string data = Bytes(100000, 4);
  const std::string name = etag::TextOf(data);
  l.tree.Write(".mivo/download/" + name, data);
  Source src(data);
  DownloadResult d = download(l.DownloadDir() + "/" + name, "x", src, Meta(100000), name);
  ASSERT_FALSE(d.Err) << d.Err;
  EXPECT_EQ(src.read, 0);
  EXPECT_TRUE(log.Has("lfs: resume downloaded file"));
}

TEST(Download, EarlyEndKeepsThePartialWorkFile) {
  Local l;
  LogRecorder log;
  const std::string data = Bytes(5 * kMiB, 5);
  const std::string name = etag::TextOf(data);
  Source src(data);
  src.EndAfter(2 * kMiB);
  DownloadResult d = download(l.DownloadDir() + "/" + name, "x", src, Meta(5 * kMiB), name);
  EXPECT_EQ(d.Code, 9996);
  EXPECT_EQ(d.Err, cc::Errno(EIO));
  EXPECT_TRUE(log.Has("lfs.download failed: unexcepted EOF - 2097152"));
  d.File.Close();
  EXPECT_EQ(l.Read(".mivo/download/" + name).size(), static_cast<size_t>(2 * kMiB));

  // The next attempt continues from there.
  Source again(data);
  d = download(l.DownloadDir() + "/" + name, "x", again, Meta(5 * kMiB), name);
  ASSERT_FALSE(d.Err) << d.Err;
  EXPECT_EQ(again.seeks, (std::vector<int64_t>{2 * kMiB}));
}

TEST(Download, RefusedAndCorruptData) {
  Local l;
  const std::string data = Bytes(1000, 6);
  const std::string name = etag::TextOf(data);
  const std::string work = l.DownloadDir() + "/" + name;

  // The service refused the data (400): bad data, given up.
  Source refused(data);
  refused.fail = api::Errno(400);
  DownloadResult d = download(work, "x", refused, Meta(1000), name);
  EXPECT_EQ(d.Code, 619);
  d.File.Close();

  // Other read failures are retried.
  Source broken(data);
  broken.fail = cc::Errno(ECONNRESET);
  d = download(work, "x", broken, Meta(1000), name);
  EXPECT_EQ(d.Code, 9996);
  d.File.Close();

  // Data that does not match its hash never reaches its place; the work
  // file goes.
  Source wrong(Bytes(1000, 7));
  d = download(work, "x", wrong, Meta(1000), name);
  EXPECT_EQ(d.Code, 619);
  EXPECT_EQ(d.Err, api::Errno(619));
  EXPECT_FALSE(l.Exists(".mivo/download/" + name));

  // A stream longer than the file's size is read no further than one byte
  // beyond it: bad data, and the work file goes.
  Source endless(Bytes(3 * kMiB, 6));
  d = download(work, "x", endless, Meta(1000), name);
  EXPECT_EQ(d.Code, 619);
  EXPECT_LE(endless.read, 1001);
  EXPECT_FALSE(l.Exists(".mivo/download/" + name));
}

TEST(Download, OneWorkerPerWorkFile) {
  Local l;
  const std::string data = Bytes(1000, 8);
  const std::string name = etag::TextOf(data);
  const std::string work = l.DownloadDir() + "/" + name;
  Source a(data), b(data);
  DownloadResult first = download(work, "one", a, Meta(1000), name);
  ASSERT_FALSE(first.Err) << first.Err;
  DownloadResult second = download(work, "two", b, Meta(1000), name);
  EXPECT_EQ(second.Code, 9996);
  EXPECT_EQ(b.read, 0);
  first.File.Close();
  second = download(work, "two", b, Meta(1000), name);
  EXPECT_FALSE(second.Err) << second.Err;
}

TEST(Download, PermissionOnlyDecidesReadOnly) {
  Local l;
  const std::string data = "abc";
  const std::string name = etag::TextOf(data);
  const std::string work = l.DownloadDir() + "/" + name;
  ::umask(022);
  Source src(data);
  DownloadResult d = download(work, "x", src, Meta(3, 0444), name);
  ASSERT_FALSE(d.Err) << d.Err;
  d.File.Close();
  struct stat st;
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  Source src2(data);
  d = download(work, "x", src2, Meta(3, 07777), name);  // set-id, sticky and execute bits are not taken
  ASSERT_FALSE(d.Err) << d.Err;
  d.File.Close();
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// What download() says of the work file is the file as it is left: its
// time and permission set (looked at again when the permission had to be
// changed), whether the file was new, resumed or complete already.
TEST(Download, InfoIsTheWorkFileAsLeft) {
  ::umask(022);
  const std::string data = "abc";
  const std::string name = etag::TextOf(data);
  struct Case {
    const char* what;
    const char* before;  // the work file's content beforehand; null: none
    mode_t beforeMode;
    uint32_t perm;
    mode_t want;
  } cases[] = {
      {"new, no permission given", nullptr, 0, 0, 0644},
      {"new, read-only", nullptr, 0, 0444, 0444},
      {"new, writable", nullptr, 0, 0644, 0644},
      {"complete read-only file made writable", "abc", 0444, 0644, 0644},
      {"resumed, made read-only", "ab", 0600, 0444, 0400},
      {"resumed, already writable", "a", 0640, 0666, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Local l;
    const std::string work = l.DownloadDir() + "/" + name;
    if (c.before) {
      l.tree.Write(".mivo/download/" + name, c.before);
      ASSERT_EQ(::chmod(work.c_str(), c.beforeMode), 0);
    }
    Source src(data);
    DownloadResult d = download(work, "x", src, Meta(3, c.perm), name);
    ASSERT_FALSE(d.Err) << d.Err;
    ASSERT_FALSE(d.StatErr) << d.StatErr;
    struct stat st;
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
    auto [now, se] = ino::Stat(work);
    ASSERT_FALSE(se) << se;
    EXPECT_EQ(d.Info.Ino, now.Ino);
    EXPECT_EQ(d.Info.Size, 3);
    EXPECT_EQ(d.Info.Mtime_ns, kT);
    EXPECT_EQ(d.Info.Mode, now.Mode);
    EXPECT_EQ(d.Info.Mode & 0777, (c.want & 0200) ? ino::kPermReadWrite : ino::kPermReadOnly);
    d.File.Close();
    EXPECT_EQ(l.Read(".mivo/download/" + name), data);
  }
}

TEST(LocalMkfile, WritesNewFilesAndEmptyOnes) {
  Local l;
  for (const std::string& data : {std::string("hello"), std::string()}) {
    const std::string fname = data.empty() ? "empty" : "hello.txt";
    SCOPED_TRACE(fname);
    cc::BytesReader src(data);
    zse::PutResult r = l.fs->Mkfile(lfs::RootId, fname, fname, src, Meta(data.size(), 0666), etag::TextOf(data));
    ASSERT_FALSE(r.Err) << r.Err;
    EXPECT_EQ(r.Code, 200);
    EXPECT_EQ(l.Read(fname), data);
    EXPECT_EQ(MtimeNs(l.tree.Path(fname)), kT);
    EXPECT_EQ(l.Row("/" + fname).Id, r.Ret.Id);
    EXPECT_EQ(r.Ret.Hash, encodeHash(data.size(), kT / 100));
    EXPECT_FALSE(l.Exists(".mivo/download/" + etag::TextOf(data)));
  }
}

// A work file torn by a crash (its start is not the file's) makes the
// resumed download miss its hash: the work file goes and the download is
// retried (a temporary failure, not 619), after a pause, from the start.
// Data that keeps missing its hash is given up as bad data after
// kBadContentTries downloads.
TEST(LocalMkfile, DataThatMissesItsHashIsRetriedThenGivenUp) {
  Local l;
  l.fs->BadContentPause = 0;
  const std::string data = Bytes(100000, 8);
  const std::string hash = etag::TextOf(data);
  l.tree.Write(".mivo/download/" + hash, Bytes(40000, 9));
  cc::BytesReader torn(data);
  zse::PutResult r = l.fs->Mkfile(lfs::RootId, "torn.bin", "torn.bin", torn, Meta(data.size()), hash);
  EXPECT_EQ(r.Code, api::ENetwork);
  EXPECT_FALSE(l.Exists(".mivo/download/" + hash));
  EXPECT_FALSE(l.Exists("torn.bin"));
  cc::BytesReader again(data);
  r = l.fs->Mkfile(lfs::RootId, "torn.bin", "torn.bin", again, Meta(data.size()), hash);
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(l.Read("torn.bin"), data);

  const std::string other = Bytes(1000, 7), said = etag::TextOf(Bytes(1000, 6));
  std::vector<int32_t> codes;
  for (int i = 0; i < se::LocalFS::kBadContentTries; ++i) {
    cc::BytesReader wrong(other);
    codes.push_back(l.fs->Mkfile(lfs::RootId, "bad.bin", "bad.bin", wrong, Meta(1000), said).Code);
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{9996, 9996, 9996, 619}));
  EXPECT_FALSE(l.Exists("bad.bin"));

  // The pause between tries: a try before it has passed downloads nothing.
  l.fs->BadContentPause = int64_t{3600} * 1'000'000'000;
  cc::BytesReader wrong(other);
  EXPECT_EQ(l.fs->Mkfile(lfs::RootId, "bad.bin", "bad.bin", wrong, Meta(1000), said).Code, 9996);
  Source early(Bytes(1000, 6));
  EXPECT_EQ(l.fs->Mkfile(lfs::RootId, "bad.bin", "bad.bin", early, Meta(1000), said).Code, 9996);
  EXPECT_EQ(early.read, 0);
}

// Remote names never reach the disk unchecked.
TEST(LocalMkfile, UnsafeOrIgnoredNamesAreRefused) {
  Local l;
  const std::string data = "payload";
  for (const std::string& bad : {std::string(".."), std::string("../escape"), std::string("a/b"), std::string(""),
                                std::string("x\0y", 3), std::string(256, 'n'), std::string(".mivo"),
                                std::string(".gitignore"), std::string("Thumbs.db")}) {
    cc::BytesReader src(data);
    zse::PutResult r = l.fs->Mkfile(lfs::RootId, bad, bad, src, Meta(data.size()), etag::TextOf(data));
    EXPECT_EQ(r.Code, 619) << bad;
    // Asked before a download, the refusal comes before anything is fetched.
    zse::PullEntry e;
    zse::NotModifiedResult nm = l.fs->IsNotModified(lfs::RootId, bad, e);
    EXPECT_FALSE(nm.Yes) << bad;
    EXPECT_EQ(nm.Code, 619) << bad;
    EXPECT_TRUE(nm.Err) << bad;
  }
  // A hash text that is not one never names a work file.
  cc::BytesReader src(data);
  EXPECT_EQ(l.fs->Mkfile(lfs::RootId, "ok", "ok", src, Meta(data.size()), "../../etc/x").Code, 619);
  std::vector<std::string> names;
  for (auto& de : std::filesystem::directory_iterator(l.tree.root)) names.push_back(de.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".mivo"});
  EXPECT_TRUE(std::filesystem::is_empty(l.DownloadDir()));
}

// A new remote file whose name a local file holds: the local file moves to
// the first free conflict name and keeps its row there; the download takes
// the name, so that the base row the sync core records names the file on
// disk.
TEST(LocalMkfile, TakenNameSetsTheLocalFileAside) {
  se_testing::UtcZone utc;
  Local l;
  std::string mine = l.AddFile("report.doc", "local version", kT + 5000000000LL);
  l.tree.Write("report(2012-03-04_05_06_07).doc", "older copy");
  const std::string data = "remote version";
  cc::BytesReader src(data);
  zse::PutResult r = l.fs->Mkfile(lfs::RootId, "report.doc", "report.doc", src, Meta(data.size()), etag::TextOf(data));
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(l.Read("report.doc"), "remote version");
  EXPECT_EQ(l.Read("report(2012-03-04_05_06_07).doc"), "older copy");
  EXPECT_EQ(l.Read("report(2012-03-04_05_06_08).doc"), "local version");
  EXPECT_EQ(l.Row("/report.doc").Id, r.Ret.Id);
  EXPECT_NE(r.Ret.Id, mine);
  EXPECT_EQ(l.Row("/report(2012-03-04_05_06_08).doc").Id, mine);
}

// A move aside cut between its link and its unlink (kill -9) left the local
// file under its name and a conflict name: the next download finishes that
// move instead of making a second copy that shares the file's content.
TEST(LocalMkfile, SetAsideCutShortIsFinished) {
  se_testing::UtcZone utc;
  Local l;
  std::string mine = l.AddFile("report.doc", "local version", kT + 5000000000LL);
  ASSERT_EQ(::link(l.tree.Path("report.doc").c_str(), l.tree.Path("report(2012-03-04_05_06_07).doc").c_str()), 0);
  const std::string data = "remote version";
  cc::BytesReader src(data);
  zse::PutResult r = l.fs->Mkfile(lfs::RootId, "report.doc", "report.doc", src, Meta(data.size()), etag::TextOf(data));
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(l.Read("report.doc"), "remote version");
  EXPECT_EQ(l.Read("report(2012-03-04_05_06_07).doc"), "local version");
  EXPECT_FALSE(l.Exists("report(2012-03-04_05_06_08).doc"));
  struct stat st;
  ASSERT_EQ(::lstat(l.tree.Path("report(2012-03-04_05_06_07).doc").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(l.Row("/report(2012-03-04_05_06_07).doc").Id, mine);
}

// A local file whose name differs only in letter case holds the name too
// (the service and the model tell no case apart): it is set aside the same
// way, a folder keeps its name.
TEST(LocalMkfile, CaseVariantHoldsTheNameToo) {
  se_testing::UtcZone utc;
  Local l;
  std::string mine = l.AddFile("data", "local version", kT);
  l.tree.Mkdir("docs");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "docs", nullptr));
  for (const char* name : {"Data", "Docs"}) {
    const std::string data = std::string("remote ") + name;
    cc::BytesReader src(data);
    zse::PutResult r = l.fs->Mkfile(lfs::RootId, name, name, src, Meta(data.size()), etag::TextOf(data));
    ASSERT_FALSE(r.Err) << name << " " << r.Err;
    const std::string placed = std::string(name) == "Data" ? "Data" : "Docs(2012-03-04_05_06_07)";
    EXPECT_EQ(l.Read(placed), data);
    EXPECT_EQ(l.Row("/" + placed).Id, r.Ret.Id);
  }
  EXPECT_FALSE(l.Exists("data"));
  EXPECT_EQ(l.Read("Data(2012-03-04_05_06_07)"), "local version");
  EXPECT_EQ(l.Row("/Data(2012-03-04_05_06_07)").Id, mine);
  EXPECT_FALSE(l.Row("/docs").Id.empty());
}

// A conflict name that differs only in letter case from an entry already in
// the folder (an earlier copy of the same second) is no free name: the model
// would refuse it as a case twin and the copy would never sync. Both ways a
// name is set aside: a local case twin, and a local file a download replaces.
TEST(ConflictName, CaseVariantOfAnEarlierCopyIsTaken) {
  se_testing::UtcZone utc;
  struct Case {
    const char* what;
    bool download;  // the remote file takes "report.pdf", else a case twin appears locally
  };
  for (const Case& c : {Case{"case twin", false}, Case{"download", true}}) {
    SCOPED_TRACE(c.what);
    Local l;
    l.AddFile("Report(2012-03-04_05_06_07).pdf", "earlier copy", kT);
    if (c.download) {
      l.AddFile("report.pdf", "local version", kT);
      const std::string data = "remote version";
      cc::BytesReader src(data);
      zse::PutResult r = l.fs->Mkfile(lfs::RootId, "report.pdf", "report.pdf", src, Meta(data.size()),
                                      etag::TextOf(data));
      ASSERT_FALSE(r.Err) << r.Err;
      EXPECT_EQ(l.Read("report.pdf"), data);
    } else {
      l.AddFile("Report.pdf", "synced", kT);
      l.tree.Write("report.pdf", "local version");
      l.SetMtime("report.pdf", kT);
      ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "report.pdf", nullptr));
      EXPECT_FALSE(l.Exists("report.pdf"));
    }
    EXPECT_EQ(l.Read("Report(2012-03-04_05_06_07).pdf"), "earlier copy");
    EXPECT_FALSE(l.Exists("report(2012-03-04_05_06_07).pdf"));
    EXPECT_EQ(l.Read("report(2012-03-04_05_06_08).pdf"), "local version");
    EXPECT_FALSE(l.Row("/report(2012-03-04_05_06_08).pdf").Id.empty());
    EXPECT_EQ(ino::BaseName(freeConflictPath(l.tree.root, "REPORT.pdf", kT / 100)), "REPORT(2012-03-04_05_06_09).pdf");
  }
}

// A download of the first full pull (the local side not started yet) onto
// `name` with its base row, then the local side's start and its first pull.
void DownloadThenStart(Local& l, const std::string& name, const std::string& data, const std::string& remoteId,
                       zse::PutResult& r, zse::PullResult& p) {
  cc::BytesReader src(data);
  r = l.fs->Mkfile(lfs::RootId, name, name, src, Meta(data.size()), etag::TextOf(data));
  ASSERT_FALSE(r.Err) << r.Err;
  zse::BFSInstance pull(l.base, zse::kModePull);
  ASSERT_FALSE(pull.Mkfile(remoteId, r.Ret.Id, se_testing::kRemoteRoot, lfs::RootId, name, etag::TextOf(data),
                           r.Ret.Hash));
  zse::BFSInstance push(l.base, zse::kModePush);
  auto [ver, se] = l.fs->Start(push);
  ASSERT_FALSE(se) << se;
  p = l.fs->Pull(ver);
  ASSERT_FALSE(p.Err) << p.Err;
}

// The same before the local file is in the model (the first full pull runs
// before the local side starts): the copy is left to the start-up scan,
// which finds it as a new file; the base table of the first pull loads.
TEST(LocalMkfile, TakenNameBeforeStartLoadsAndPushesTheCopy) {
  se_testing::UtcZone utc;
  Local l;
  l.tree.Write("Report.pdf", "local version");
  zse::PutResult r;
  zse::PullResult p;
  ASSERT_NO_FATAL_FAILURE(DownloadThenStart(l, "Report.pdf", "remote version", "RemoteR000000000", r, p));
  zse::BFSInstance push(l.base, zse::kModePush);
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Entries[0].Name, "Report(2012-03-04_05_06_07).pdf");
  zse::BaseEntry b;
  EXPECT_TRUE(push.Get(p.Entries[0].Id, b));  // no base row: a new file
  EXPECT_EQ(l.Row("/Report.pdf").Id, r.Ret.Id);
}

// A folder holding the name during the first full pull: the download keeps
// its conflict name, the local side still starts, and its first pull
// reports the file's name on disk as a move and the folder as new.
TEST(LocalMkfile, NameOfAFolderBeforeStartLoads) {
  se_testing::UtcZone utc;
  Local l;
  l.tree.Mkdir("notes");
  zse::PutResult r;
  zse::PullResult p;
  ASSERT_NO_FATAL_FAILURE(DownloadThenStart(l, "notes", "remote file", "RemoteN000000000", r, p));
  std::map<std::string, std::string> names;  // id -> name
  for (const zse::PullEntry& e : p.Entries) names[e.Id] = e.Name;
  EXPECT_EQ(names[r.Ret.Id], "notes(2012-03-04_05_06_07)");
  EXPECT_EQ(names.size(), 2u);
  EXPECT_FALSE(l.Row("/notes").Id.empty());
}

// A folder cannot be set aside: the new file takes the conflict name.
TEST(LocalMkfile, NameOfAFolderGivesTheFileAConflictName) {
  se_testing::UtcZone utc;
  Local l;
  l.tree.Mkdir("notes");
  l.tree.Write("notes/inside.txt", "kept");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "notes", nullptr));
  const std::string data = "remote file";
  cc::BytesReader src(data);
  zse::PutResult r = l.fs->Mkfile(lfs::RootId, "notes", "notes", src, Meta(data.size()), etag::TextOf(data));
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(l.Read("notes/inside.txt"), "kept");
  EXPECT_EQ(l.Read("notes(2012-03-04_05_06_07)"), "remote file");
  EXPECT_EQ(l.Row("/notes(2012-03-04_05_06_07)").Id, r.Ret.Id);
}

// A new version of a synced file: an untouched local file is replaced, its
// base row follows the new file's identity.
TEST(LocalModfile, ReplacesUntouchedFile) {
  Local l;
  std::string id = l.AddFile("a.txt", "old", kT);
  zse::BFSInstance pull(l.base, zse::kModePull);
  ASSERT_FALSE(pull.Mkfile("RemoteA000000000", id, se_testing::kRemoteRoot, lfs::RootId, "a.txt", "h1",
                           encodeHash(3, kT / 100)));
  const std::string data = "new content";
  cc::BytesReader src(data);
  zse::FileMeta meta{static_cast<int64_t>(data.size()), (kT + 60000000000LL) / 100, 0};
  zse::PutResult r = l.fs->Modfile(id, "a.txt", encodeHash(3, kT / 100), src, meta, etag::TextOf(data));
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(l.Read("a.txt"), data);
  lfs::Entry row = l.Row("/a.txt");
  EXPECT_EQ(row.Fsize, static_cast<int64_t>(data.size()));
  auto [dest, ge] = pull.GetDestId("RemoteA000000000");
  ASSERT_FALSE(ge) << ge;
  EXPECT_EQ(dest, row.Id);
  std::vector<std::string> names;
  for (auto& de : std::filesystem::directory_iterator(l.tree.root)) names.push_back(de.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".mivo", "a.txt"}));
}

// Both sides changed the file: the user's version becomes a conflict copy,
// a new entry without a base row (uploaded as a new file); the download
// keeps the synced identity.
TEST(LocalModfile, BothChangedKeepsUserVersionAsConflictCopy) {
  se_testing::UtcZone utc;
  Local l;
  std::string id = l.AddFile("report.doc", "synced", kT);
  zse::BFSInstance pull(l.base, zse::kModePull);
  ASSERT_FALSE(pull.Mkfile("RemoteR000000000", id, se_testing::kRemoteRoot, lfs::RootId, "report.doc", "h1",
                           encodeHash(6, kT / 100)));
  l.tree.Write("report.doc", "user's edit");
  const std::string data = "remote edit";
  cc::BytesReader src(data);
  zse::PutResult r =
      l.fs->Modfile(id, "report.doc", encodeHash(6, kT / 100), src, Meta(data.size()), etag::TextOf(data));
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(l.Read("report.doc"), data);
  EXPECT_EQ(l.Read("report(2012-03-04_05_06_07).doc"), "user's edit");

  lfs::Entry synced = l.Row("/report.doc");
  lfs::Entry copy = l.Row("/report(2012-03-04_05_06_07).doc");
  ASSERT_FALSE(copy.Id.empty());
  EXPECT_NE(copy.Id, id);
  auto [dest, ge] = pull.GetDestId("RemoteR000000000");
  ASSERT_FALSE(ge) << ge;
  EXPECT_EQ(dest, synced.Id);
  zse::BaseEntry b;
  zse::BFSInstance push(l.base, zse::kModePush);
  EXPECT_TRUE(push.Get(copy.Id, b));  // no base row: a new file for the push side
}

// A local edit of the same size made within 2 s of the last sync is still
// an edit: a new remote version keeps it as a conflict copy and a remote
// delete leaves it; only the untouched file is replaced or removed.
TEST(LocalModfile, SameSizeEditSoonAfterTheSyncIsNotLost) {
  se_testing::UtcZone utc;
  struct Case {
    const char* what;
    int64_t offsetNs;  // the edit's modification time after the synced one
    bool edited;
  } cases[] = {
      {"untouched", 0, false},
      {"edited 1.5 s later", 1500000000, true},
      {"edited 1 ms later", 1000000, true},
  };
  const std::string copyName = "report(2012-03-04_05_06_07).doc";
  for (const Case& c : cases) {
    for (bool remoteDelete : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (remoteDelete ? ", remote delete" : ", remote edit"));
      Local l;
      std::string id = l.AddFile("report.doc", "synced", kT);
      const std::string stamp = encodeHash(6, kT / 100);
      zse::BFSInstance pull(l.base, zse::kModePull);
      ASSERT_FALSE(
          pull.Mkfile("RemoteR000000000", id, se_testing::kRemoteRoot, lfs::RootId, "report.doc", "h1", stamp));
      if (c.edited) {
        l.tree.Write("report.doc", "SYNCED");
        l.SetMtime("report.doc", kT + c.offsetNs);
      }
      if (remoteDelete) {
        zse::DeleteResult r = l.fs->Delete({{id, stamp}});
        ASSERT_FALSE(r.Err) << r.Err;
        EXPECT_EQ(l.Exists("report.doc"), c.edited);
        if (c.edited) { EXPECT_EQ(l.Read("report.doc"), "SYNCED"); }
      } else {
        const std::string data = "remote edit";
        cc::BytesReader src(data);
        zse::PutResult r = l.fs->Modfile(id, "report.doc", stamp, src, Meta(data.size()), etag::TextOf(data));
        ASSERT_FALSE(r.Err) << r.Err;
        EXPECT_EQ(l.Read("report.doc"), data);
        EXPECT_EQ(l.Exists(copyName), c.edited);
        if (c.edited) { EXPECT_EQ(l.Read(copyName), "SYNCED"); }
      }
    }
  }
}

// A change the push side queued under a file's id before a download
// replaced the file (untouched, or edited and kept as a conflict copy): the
// id is gone from the model for good, and Get says so in a way the sync core
// gives up (unresumable) rather than retrying for ever. A file that is only
// missing on disk stays a plain not-found (retried: the model may not have
// caught up with a move yet).
// The file changed on disk and the model missed it (the modify event named a
// path a folder rename had moved): Get answers "modified" and the model takes
// the file's stamp as a newer version, so the upload asks for it next.
TEST(LocalGet, ChangeTheModelMissedIsTakenIn) {
  Local l;
  std::string id = l.AddFile("a.txt", "one", kT);
  const int64_t before = l.Row("/a.txt").Ver;
  l.tree.Write("a.txt", "two!");
  l.SetMtime("a.txt", kT + 5000000000LL);
  zse::GetResult g = l.fs->Get(id, encodeHash(3, kT / 100));
  EXPECT_EQ(g.Code, 608);
  lfs::Entry row = l.Row("/a.txt");
  EXPECT_EQ(row.Fsize, 4);
  EXPECT_EQ(row.EditTime, (kT + 5000000000LL) / 100);
  EXPECT_GT(row.Ver, before);
  g = l.fs->Get(id, encodeHash(4, (kT + 5000000000LL) / 100));
  EXPECT_EQ(g.Code, 200);
  ASSERT_TRUE(g.Body);
  g.Body->Close();
}

TEST(LocalGet, IdReplacedByADownloadIsGoneForGood) {
  se_testing::UtcZone utc;
  for (bool edited : {false, true}) {
    SCOPED_TRACE(edited);
    Local l;
    std::string id = l.AddFile("report.doc", "synced", kT);
    std::string stamp = encodeHash(6, kT / 100);
    zse::BFSInstance pull(l.base, zse::kModePull);
    ASSERT_FALSE(pull.Mkfile("RemoteR000000000", id, se_testing::kRemoteRoot, lfs::RootId, "report.doc", "h1", stamp));
    if (edited) {
      l.tree.Write("report.doc", "user's edit");
      l.SetMtime("report.doc", kT + 60000000000LL);
      stamp = encodeHash(11, (kT + 60000000000LL) / 100);  // as the push side collected it
    }
    const std::string data = "remote edit";
    cc::BytesReader src(data);
    zse::PutResult r =
        l.fs->Modfile(id, "report.doc", encodeHash(6, kT / 100), src, Meta(data.size()), etag::TextOf(data));
    ASSERT_FALSE(r.Err) << r.Err;
    ASSERT_NE(l.Row("/report.doc").Id, id);

    zse::GetResult g = l.fs->Get(id, stamp);
    EXPECT_EQ(g.Code, 612);
    EXPECT_TRUE(g.Err.Is(ios::EIoUnresumable())) << g.Err;
    EXPECT_FALSE(g.Body);
  }

  Local l;
  std::string id = l.AddFile("a.txt", "hello", kT);
  ASSERT_EQ(::unlink(l.tree.Path("a.txt").c_str()), 0);
  zse::GetResult g = l.fs->Get(id, encodeHash(5, kT / 100));
  EXPECT_EQ(g.Code, 612);
  EXPECT_EQ(g.Err, api::Errno(612));
}

}  // namespace
}  // namespace se
