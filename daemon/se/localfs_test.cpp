#include "daemon/se/localfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "daemon/base/api/api.h"
#include "daemon/base/cc/cc.h"
#include "daemon/base/etag/etag.h"
#include "daemon/se/se_testing.h"
#include "daemon/service/ios/errors.h"

namespace se {
namespace {

using se_testing::Local;
using se_testing::LogRecorder;

constexpr int64_t kT = 1330837567LL * 1000000000LL;  // 2012-03-04 05:06:07 UTC, ns

TEST(Stamp, Vectors) {
  EXPECT_EQ(encodeHash(0, 0), std::string(24, 'A'));
  EXPECT_EQ(encodeHash(1, 0), "AQ" + std::string(22, 'A'));
  auto [s, t, e] = decodeHash("AQ" + std::string(22, 'A'));
  EXPECT_FALSE(e);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(t, 0);
  auto [s2, t2, e2] = decodeHash(encodeHash(-5, 13308375670000000LL));
  EXPECT_FALSE(e2);
  EXPECT_EQ(s2, -5);
  EXPECT_EQ(t2, 13308375670000000LL);
  for (const char* bad : {"AAAA", "not base64!", "A"}) {
    auto [x, y, de] = decodeHash(bad);
    EXPECT_EQ(errcode(de), 400) << bad;
  }
}

TEST(Stamp, Errcode) {
  EXPECT_EQ(errcode(nullptr), 200);
  EXPECT_EQ(errcode(api::Errno(612)), 612);
  EXPECT_EQ(errcode(err::Wrap("ctx", api::Errno(618))), 618);
  EXPECT_EQ(errcode(cc::Errno(EIO)), 599);
}

TEST(Stamp, SafeNames) {
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                std::string("a\0b", 3), std::string(256, 'x')}) {
    EXPECT_FALSE(IsSafeName(bad)) << bad;
  }
  EXPECT_TRUE(IsSafeName(std::string(255, 'x')));
  EXPECT_TRUE(IsSafeName("..a"));
}

TEST(LocalPull, DeletionsComeFirst) {
  Local l;
  std::string a = l.AddFile("a.txt", "aa", kT);
  int64_t v0 = l.model().GetVer();
  {
    auto lk = l.model().Lock();
    ASSERT_FALSE(l.model().DirtyDelete(a));
  }
  l.AddFile("b.txt", "bbb", kT);
  zse::PullResult r = l.fs->Pull(v0);
  ASSERT_FALSE(r.Err) << r.Err;
  ASSERT_EQ(r.Entries.size(), 2u);
  EXPECT_EQ(r.Entries[0].Id, a);
  EXPECT_EQ(r.Entries[0].Deleted, 1);
  EXPECT_EQ(r.Entries[1].Name, "b.txt");
  EXPECT_EQ(r.Entries[1].Hash, encodeHash(3, kT / 100));
  EXPECT_EQ(r.Entries[1].Type, zse::kTypeFile);
  EXPECT_EQ(r.Next, l.model().GetVer());
}

TEST(LocalGet, ReadsUnchangedFileAndRefusesEditedOne) {
  Local l;
  LogRecorder log;
  std::string id = l.AddFile("a.txt", "hello", kT);
  std::string stamp = encodeHash(5, kT / 100);
  zse::GetResult g = l.fs->Get(id, stamp);
  ASSERT_FALSE(g.Err) << g.Err;
  EXPECT_EQ(g.Meta.Fsize, 5);
  EXPECT_EQ(g.Meta.EditTime, kT / 100);
  char buf[16];
  auto [n, re] = io::ReadFull(*g.Body, buf, 5);
  EXPECT_EQ(std::string(buf, n), "hello");
  g.Body->Close();

  l.tree.Write("a.txt", "hello, edited");
  zse::GetResult g2 = l.fs->Get(id, stamp);
  EXPECT_EQ(g2.Code, 608);
  EXPECT_EQ(g2.Err, api::Errno(608));
  EXPECT_TRUE(log.Has("lfs.Get failed: modified"));

  EXPECT_EQ(l.fs->Get("nosuchid", stamp).Code, 612);
  l.tree.Mkdir("d");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "d", nullptr));
  EXPECT_EQ(l.fs->Get(l.Row("/d").Id, stamp).Code, 610);
}

// The upload's reads end at once either way, but only an edit gives the
// change up (it is collected again as a newer version). A folder above the
// file renamed during the upload (here by the pull side, a case-only
// rename) leaves the file's version as it is: the upload is cancelled and
// retried, and the retry reads the file under its new path.
TEST(LocalGet, UploadSurvivesItsFolderBeingRenamed) {
  Local l;
  l.tree.Mkdir("Docs");
  l.tree.Mkdir("Docs/deep");
  l.tree.Write("Docs/deep/b.txt", "hello");
  l.SetMtime("Docs/deep/b.txt", kT);
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "Docs", nullptr));
  const std::string id = l.Row("/Docs/deep/b.txt").Id, docs = l.Row("/Docs").Id;
  ASSERT_FALSE(id.empty());
  const std::string stamp = encodeHash(5, kT / 100);
  auto readAll = [](io::Reader& r) {
    std::string got;
    char buf[16];
    for (;;) {
      auto [n, e] = r.Read(buf, sizeof buf);
      got.append(buf, n);
      if (e) return std::make_pair(got, e);
    }
  };

  zse::GetResult g = l.fs->Get(id, stamp);
  ASSERT_FALSE(g.Err) << g.Err;
  ASSERT_FALSE(l.fs->Move(docs, lfs::RootId, "docs").Err);
  err::Error re = readAll(*g.Body).second;
  EXPECT_TRUE(re.Is(ios::EIoCanceled())) << re;
  EXPECT_FALSE(re.Is(ios::EIoUnresumable())) << re;
  g.Body->Close();

  zse::GetResult again = l.fs->Get(id, stamp);
  ASSERT_FALSE(again.Err) << again.Err;
  auto [data, end] = readAll(*again.Body);
  EXPECT_EQ(data, "hello");
  EXPECT_EQ(end, io::Eof());
  again.Body->Close();

  // Moved away with its folder, another file of its name put where it was
  // (the pull side moved a folder holding one into the old folder's name):
  // the upload is retried, not given up.
  zse::GetResult taken = l.fs->Get(id, stamp);
  ASSERT_FALSE(taken.Err) << taken.Err;
  ASSERT_FALSE(l.fs->Move(docs, lfs::RootId, "elsewhere").Err);
  l.tree.Mkdir("docs");
  l.tree.Mkdir("docs/deep");
  l.tree.Write("docs/deep/b.txt", "another, longer file");
  re = readAll(*taken.Body).second;
  EXPECT_TRUE(re.Is(ios::EIoCanceled())) << re;
  EXPECT_FALSE(re.Is(ios::EIoUnresumable())) << re;
  taken.Body->Close();
  l.tree.Remove("docs");
  ASSERT_FALSE(l.fs->Move(docs, lfs::RootId, "docs").Err);

  // Edited during the upload: given up.
  zse::GetResult edited = l.fs->Get(id, stamp);
  ASSERT_FALSE(edited.Err) << edited.Err;
  l.tree.Write("docs/deep/b.txt", "hello, edited");
  EXPECT_TRUE(readAll(*edited.Body).second.Is(ios::EIoUnresumable()));
  edited.Body->Close();
}

TEST(LocalMkdirAll, MakesFolderAndRefusesBadNames) {
  Local l;
  zse::MkdirResult m = l.fs->MkdirAll(lfs::RootId, "docs");
  ASSERT_FALSE(m.Err) << m.Err;
  EXPECT_EQ(m.Code, 200);
  EXPECT_TRUE(l.Exists("docs"));
  EXPECT_EQ(l.Row("/docs").Id, m.Id);
  // Again: the same folder.
  EXPECT_EQ(l.fs->MkdirAll(lfs::RootId, "docs").Id, m.Id);

  std::string f = l.AddFile("file", "x", kT);
  EXPECT_EQ(l.fs->MkdirAll(f, "sub").Code, 611);
  EXPECT_EQ(l.fs->MkdirAll("nosuchid", "sub").Code, 612);
  for (const std::string& bad : {std::string(".."), std::string("a/b"), std::string(""), std::string(300, 'n'),
                                std::string(".mivo"), std::string(".git")}) {
    zse::MkdirResult r = l.fs->MkdirAll(m.Id, bad);
    EXPECT_EQ(r.Code, 619) << bad;
  }
  EXPECT_FALSE(l.Exists("a"));
  EXPECT_FALSE(l.Exists("docs/a"));
  EXPECT_FALSE(l.Exists("docs/.git"));
}

// A remote folder made in a folder the user has just moved away, the move
// not yet taken into the model: the moved folder must not be made anew at
// its old place with the new folder in it. The task is refused as for a
// gone parent; once the model follows the move, the folder goes into the
// moved one.
TEST(LocalMkdirAll, ParentMovedAwayOnDiskIsNotMadeAgain) {
  Local l;
  zse::MkdirResult docs = l.fs->MkdirAll(lfs::RootId, "docs");
  ASSERT_FALSE(docs.Err) << docs.Err;
  ASSERT_FALSE(l.fs->MkdirAll(lfs::RootId, "dest").Err);
  ASSERT_EQ(::rename(l.tree.Path("docs").c_str(), l.tree.Path("dest/moved").c_str()), 0);

  zse::MkdirResult r = l.fs->MkdirAll(docs.Id, "sub");
  EXPECT_EQ(r.Code, 616);
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(l.Exists("docs"));
  EXPECT_FALSE(l.Exists("dest/moved/sub"));

  ASSERT_FALSE(l.model().OnMove("docs", "dest/moved"));
  r = l.fs->MkdirAll(docs.Id, "sub");
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_TRUE(l.Exists("dest/moved/sub"));
  EXPECT_FALSE(l.Exists("docs"));
  EXPECT_EQ(l.Row("/dest/moved/sub").Id, r.Id);
}

// A remote folder whose name a local file holds: the file is set aside under
// a conflict name made from its own edit time (its row, when it has one,
// goes with it, so that the push side uploads the copy) and the folder takes
// the name; remote files then land in it. Nothing of the file is lost.
TEST(LocalMkdirAll, TakenNameSetsTheLocalFileAside) {
  for (bool inModel : {true, false}) {
    SCOPED_TRACE(inModel ? "file in the model" : "file not in the model yet");
    se_testing::UtcZone utc;
    Local l;
    std::string mine;
    if (inModel) {
      mine = l.AddFile("x y.bin", "local file", kT);
    } else {
      l.tree.Write("x y.bin", "local file");
      l.SetMtime("x y.bin", kT);
    }
    zse::MkdirResult m = l.fs->MkdirAll(lfs::RootId, "x y.bin");
    ASSERT_FALSE(m.Err) << m.Err;
    EXPECT_EQ(m.Code, 200);
    struct stat st;
    ASSERT_EQ(::lstat(l.tree.Path("x y.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(l.Row("/x y.bin").Id, m.Id);
    EXPECT_EQ(l.Read("x y(2012-03-04_05_06_07).bin"), "local file");
    EXPECT_EQ(l.Row("/x y(2012-03-04_05_06_07).bin").Id, mine);  // none when it had no row

    const std::string data = "remote file";
    cc::BytesReader src(data);
    zse::PutResult f = l.fs->Mkfile(m.Id, "data", "data", src, {static_cast<int64_t>(data.size()), kT / 100, 0},
                                    etag::TextOf(data));
    ASSERT_FALSE(f.Err) << f.Err;
    EXPECT_EQ(l.Read("x y.bin/data"), data);
  }
}

// A remote folder whose name differs only in letter case from a local one
// is that folder: no second folder beside it. With the model empty (the
// first full pull after the sync database was rebuilt) the folder is found
// on disk; the base row keeps the service's name and the start reports the
// name on disk as a move of it.
TEST(LocalMkdirAll, CaseVariantOnDiskIsTheFolder) {
  for (bool inModel : {false, true}) {
    SCOPED_TRACE(inModel ? "folder in the model" : "model empty, before the start");
    Local l;
    l.tree.Mkdir("Sub");
    l.tree.Write("Sub/kept.txt", "kept");
    if (inModel) { ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "Sub", nullptr)); }
    zse::MkdirResult m = l.fs->MkdirAll(lfs::RootId, "sub");
    ASSERT_FALSE(m.Err) << m.Err;
    EXPECT_FALSE(l.Exists("sub"));
    EXPECT_EQ(l.Row("/Sub").Id, m.Id);
    const std::string data = "remote file";
    cc::BytesReader src(data);
    zse::PutResult f = l.fs->Mkfile(m.Id, "new.txt", "new.txt", src, {static_cast<int64_t>(data.size()), kT / 100, 0},
                                    etag::TextOf(data));
    ASSERT_FALSE(f.Err) << f.Err;
    EXPECT_EQ(l.Read("Sub/new.txt"), data);
    if (inModel) continue;

    zse::BFSInstance pull(l.base, zse::kModePull);
    ASSERT_FALSE(pull.Mkdir("RemoteS000000000", m.Id, se_testing::kRemoteRoot, lfs::RootId, "sub"));
    ASSERT_FALSE(
        pull.Mkfile("RemoteN000000000", f.Ret.Id, "RemoteS000000000", m.Id, "new.txt", etag::TextOf(data), f.Ret.Hash));
    zse::BFSInstance push(l.base, zse::kModePush);
    auto [ver, se] = l.fs->Start(push);
    ASSERT_FALSE(se) << se;
    EXPECT_FALSE(l.Exists("sub"));
    zse::PullResult p = l.fs->Pull(ver);
    ASSERT_FALSE(p.Err) << p.Err;
    std::map<std::string, std::string> names;  // id -> name
    for (const zse::PullEntry& e : p.Entries) names[e.Id] = e.Name;
    EXPECT_EQ(names[m.Id], "Sub");
    EXPECT_EQ(names.count(f.Ret.Id), 0u);  // in sync
    EXPECT_EQ(l.Row("/Sub/kept.txt").Id.empty(), false);
  }
}

// Only a folder is taken for a case variant: not a file or a link to a
// folder under such a name; of two folders, the first name in byte order.
TEST(LocalMkdirAll, CaseVariantIsOnlyAFolder) {
  struct Case {
    const char* what;
    std::function<void(Local&)> make;
    std::string want;  // the folder on disk that takes the remote "sub"
  };
  const Case cases[] = {
      {"a file", [](Local& l) { l.tree.Write("SUB", "f"); }, "sub"},
      {"a link to a folder",
       [](Local& l) {
         l.tree.Mkdir("target");
         ASSERT_EQ(::symlink((l.tree.root + "/target").c_str(), (l.tree.root + "/Sub").c_str()), 0);
       },
       "sub"},
      {"two folders",
       [](Local& l) {
         l.tree.Mkdir("sUb");
         l.tree.Mkdir("SuB");
         l.tree.Write("SUB", "f");
       },
       "SuB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Local l;
    c.make(l);
    zse::MkdirResult m = l.fs->MkdirAll(lfs::RootId, "sub");
    ASSERT_FALSE(m.Err) << m.Err;
    EXPECT_EQ(l.Row("/" + c.want).Id, m.Id);
    struct stat st;
    ASSERT_EQ(::lstat((l.tree.root + "/" + c.want).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

// A symbolic link where the service makes a folder is set aside under a
// conflict name, still pointing where it did; the folder takes the name.
TEST(LocalMkdirAll, LinkHoldingTheNameIsSetAside) {
  Local l;
  l.tree.Mkdir("target");
  ASSERT_EQ(::symlink((l.tree.root + "/target").c_str(), (l.tree.root + "/linked").c_str()), 0);
  zse::MkdirResult r = l.fs->MkdirAll(lfs::RootId, "linked");
  ASSERT_FALSE(r.Err) << r.Err;
  struct stat st;
  ASSERT_EQ(::lstat((l.tree.root + "/linked").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  std::vector<std::string> links;
  for (const auto& de : std::filesystem::directory_iterator(l.tree.root)) {
    if (de.is_symlink()) links.push_back(de.path().filename().string());
  }
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].rfind("linked(", 0), 0u) << links[0];
  EXPECT_EQ(std::filesystem::read_symlink(l.tree.root + "/" + links[0]), l.tree.root + "/target");
}

TEST(LocalMove, RenamesAndReportsLookupFailures) {
  Local l;
  LogRecorder log;
  std::string a = l.AddFile("a.txt", "aa", kT);
  std::string f = l.AddFile("file", "x", kT);
  l.tree.Mkdir("d");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "d", nullptr));
  std::string d = l.Row("/d").Id;

  // Onto a parent that is a file: nothing changes on disk.
  zse::OpResult r = l.fs->Move(a, f, "a.txt");
  EXPECT_EQ(r.Code, 611);
  EXPECT_TRUE(l.Exists("a.txt"));
  EXPECT_EQ(l.Read("file"), "x");

  EXPECT_EQ(l.fs->Move(a, "nosuchid", "x").Code, 616);
  EXPECT_EQ(l.fs->Move("nosuchid", d, "x").Code, 612);
  EXPECT_EQ(l.fs->Move(a, d, "..").Code, 619);
  EXPECT_EQ(l.fs->Move(a, d, ".hidden").Code, 619);
  // A name kept out here is refused even for an entry no longer here: the
  // caller takes both alike as the entry leaving this side.
  EXPECT_EQ(l.fs->Move("nosuchid", d, ".hidden").Code, 619);
  EXPECT_TRUE(l.Exists("a.txt"));

  r = l.fs->Move(a, d, "b.txt");
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_FALSE(l.Exists("a.txt"));
  EXPECT_EQ(l.Read("d/b.txt"), "aa");
  EXPECT_EQ(l.Row("/d/b.txt").Id, a);
}

// A move takes the entry at the model's path only where it is the row's as
// the watcher tells them apart (its identity, or its content for a row taken
// back onto another folder). Another entry put there before the watcher's
// events were taken in stays where it is, and the move is refused, to be
// tried again once the model has caught up.
TEST(LocalMove, OnlyTheRowsOwnEntryMoves) {
  struct Case {
    const char* name;
    std::function<void(Local&)> change;  // on disk only, after the row was taken in
    int code;
    const char* kept;  // an entry left where it is
  };
  auto rename = [](Local& l, const char* from, const char* to) {
    ASSERT_EQ(::rename(l.tree.Path(from).c_str(), l.tree.Path(to).c_str()), 0) << from;
  };
  const std::vector<Case> cases = {
      {"the folder itself, a file added in it", [](Local& l) { l.tree.Write("dir/new.txt", "n"); }, 200, nullptr},
      {"wrapped into a new folder of its name",
       [&](Local& l) {
         rename(l, "dir", "sub");
         l.tree.Mkdir("dir");
         rename(l, "sub", "dir/dir");
       },
       612, "dir/dir/a.txt"},
      {"a file put at its name",
       [&](Local& l) {
         rename(l, "dir", "sub");
         l.tree.Write("dir", "f");
       },
       612, "sub/a.txt"},
      // Taken for the moved folder come back: the row keeps an identity that
      // is not the folder's.
      {"another folder of the same content",
       [&](Local& l) {
         rename(l, "dir", "sub");
         l.tree.Mkdir("dir");
         l.tree.Write("dir/a.txt", "aa");
         l.SetMtime("dir/a.txt", kT);
       },
       200, "sub/a.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Local l;
    l.tree.Mkdir("dir");
    l.tree.Write("dir/a.txt", "aa");
    l.SetMtime("dir/a.txt", kT);
    ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "dir", nullptr));
    const std::string d = l.Row("/dir").Id;
    ASSERT_FALSE(d.empty());
    c.change(l);
    zse::OpResult r = l.fs->Move(d, lfs::RootId, "p q");
    EXPECT_EQ(r.Code, c.code) << r.Err;
    if (c.kept) EXPECT_TRUE(l.Exists(c.kept));
    if (c.code == 200) {
      EXPECT_TRUE(l.Exists("p q/a.txt"));
      EXPECT_FALSE(l.Exists("dir"));
      EXPECT_EQ(l.Row("/p q").Id, d);
    } else {
      EXPECT_FALSE(l.Exists("p q"));
      EXPECT_EQ(l.Row("/dir").Id, d);
    }
  }
}

// A remote rename onto a name that a local file holds keeps both files: the
// moved entry takes a conflict name. A name differing only in case from
// another entry's is held as well (the model keeps one of two such names),
// but not by the moved entry itself.
TEST(LocalMove, TakenNameKeepsBoth) {
  struct Case {
    const char* name;
    const char* to;        // the name asked for
    const char* occupant;  // another file's name, or nullptr
    const char* landed;    // where the moved file ends
  };
  const std::vector<Case> cases = {
      {"same name", "b.txt", "b.txt", "b(2012-03-04_05_06_07).txt"},
      {"name differing in case only", "B.txt", "b.txt", "B(2012-03-04_05_06_07).txt"},
      {"its own name in other case", "A.txt", nullptr, "A.txt"},
  };
  se_testing::UtcZone utc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Local l;
    std::string a = l.AddFile("a.txt", "moved", kT);
    std::string b = c.occupant ? l.AddFile(c.occupant, "occupant", kT) : "";
    zse::OpResult r = l.fs->Move(a, lfs::RootId, c.to);
    ASSERT_FALSE(r.Err) << r.Err;
    EXPECT_EQ(l.Read(c.landed), "moved");
    EXPECT_EQ(l.Row(std::string("/") + c.landed).Id, a);
    if (c.occupant) {
      EXPECT_EQ(l.Read(c.occupant), "occupant");
      EXPECT_EQ(l.Row(std::string("/") + c.occupant).Id, b);
    }
    EXPECT_FALSE(l.Exists("a.txt"));
  }
}

TEST(LocalDelete, PerItemCodesAndPartialOk) {
  Local l;
  std::string f1 = l.AddFile("f1", "one", kT);
  l.tree.Mkdir("full");
  l.tree.Write("full/child", "c");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "full", nullptr));
  std::string child = l.Row("/full/child").Id;
  l.tree.Mkdir("empty");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "empty", nullptr));
  std::string full = l.Row("/full").Id, empty = l.Row("/empty").Id;

  zse::DeleteResult r =
      l.fs->Delete({{f1, encodeHash(3, kT / 100)}, {full, ""}, {empty, ""}});
  EXPECT_EQ(r.Results, (std::vector<int32_t>{200, 618, 200}));
  EXPECT_EQ(r.Code, 298);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err.Text(), "Partial OK");
  EXPECT_FALSE(l.Exists("f1"));
  EXPECT_FALSE(l.Exists("empty"));
  EXPECT_TRUE(l.Exists("full/child"));
  EXPECT_TRUE(l.Row("/f1").Id.empty());
  EXPECT_TRUE(l.Row("/empty").Id.empty());

  // Wrong kinds and a bad stamp are per-item failures.
  r = l.fs->Delete({{child, ""}, {full, encodeHash(0, 0)}, {child, "AAAA"}});
  EXPECT_EQ(r.Results, (std::vector<int32_t>{611, 610, 400}));
  EXPECT_TRUE(l.Exists("full/child"));
}

// An entry a remote delete kept: it has a new id, and the local side's next
// pull (from v0) reports the old id deleted and the entry under its new id,
// which is handed back.
void ExpectKeptAsNewEntry(Local& l, const std::string& path, const std::string& oldId, int64_t v0,
                          zse::PullEntry& kept) {
  lfs::Entry row = l.Row(path);
  ASSERT_FALSE(row.Id.empty());
  EXPECT_NE(row.Id, oldId);
  zse::PullResult p = l.fs->Pull(v0);
  ASSERT_EQ(p.Entries.size(), 2u);
  EXPECT_EQ(p.Entries[0].Id, oldId);
  EXPECT_EQ(p.Entries[0].Deleted, 1);
  EXPECT_EQ(p.Entries[1].Id, row.Id);
  kept = p.Entries[1];
}

// A folder whose only content is ignored is not removed with that content:
// it stays and becomes a new local entry, which the push side makes again.
TEST(LocalDelete, FolderHoldingIgnoredContentIsKept) {
  Local l;
  l.tree.Mkdir("d");
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "d", nullptr));
  std::string id = l.Row("/d").Id;
  l.tree.Write("d/.keep", "ignored content");
  int64_t v0 = l.model().GetVer();
  zse::DeleteResult r = l.fs->Delete({{id, ""}});
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(r.Results, (std::vector<int32_t>{200}));
  EXPECT_EQ(l.Read("d/.keep"), "ignored content");
  zse::PullEntry kept;
  ASSERT_NO_FATAL_FAILURE(ExpectKeptAsNewEntry(l, "/d", id, v0, kept));
  EXPECT_EQ(kept.Type, zse::kTypeFolder);
}

// A remote delete of a file changed here since the last sync keeps it; it
// becomes a new local entry for the push side to upload.
TEST(LocalDelete, LocallyEditedFileIsKept) {
  Local l;
  std::string id = l.AddFile("notes.txt", "synced", kT);
  std::string syncedStamp = encodeHash(6, kT / 100);
  l.tree.Write("notes.txt", "edited since");
  int64_t v0 = l.model().GetVer();
  zse::DeleteResult r = l.fs->Delete({{id, syncedStamp}});
  ASSERT_FALSE(r.Err) << r.Err;
  EXPECT_EQ(r.Results, (std::vector<int32_t>{200}));
  EXPECT_EQ(l.Read("notes.txt"), "edited since");
  zse::PullEntry kept;
  ASSERT_NO_FATAL_FAILURE(ExpectKeptAsNewEntry(l, "/notes.txt", id, v0, kept));
  EXPECT_EQ(kept.Fsize, 12);

  // An unchanged file goes.
  std::string other = l.AddFile("other.txt", "same", kT);
  r = l.fs->Delete({{other, encodeHash(4, kT / 100)}});
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_FALSE(l.Exists("other.txt"));
}

// The base tree is loaded into the model and reconciled with the disk; an
// entry with an ignored name in the base table is not taken for a local
// deletion, and a file renamed while the daemon was stopped is a move.
TEST(LocalStart, LoadsBaseScansAndReconciles) {
  Local l;
  std::string a = l.AddFile("a.txt", "aaa", kT);
  std::string g = l.AddFile(".gitignore", "*.o", kT);
  zse::BFSInstance push(l.base, zse::kModePush);
  ASSERT_FALSE(push.Mkfile(a, "RemoteA000000000", lfs::RootId, se_testing::kRemoteRoot, "a.txt",
                           encodeHash(3, kT / 100), "hashA"));
  ASSERT_FALSE(push.Mkfile(g, "RemoteG000000000", lfs::RootId, se_testing::kRemoteRoot, ".gitignore",
                           encodeHash(3, kT / 100), "hashG"));

  l.tree.Rename("a.txt", "renamed.txt");
  l.Open();  // restart: a new model
  auto [ver, e] = l.fs->Start(push);
  ASSERT_FALSE(e) << e;
  zse::PullResult p = l.fs->Pull(ver);
  ASSERT_FALSE(p.Err) << p.Err;
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Entries[0].Id, a);
  EXPECT_EQ(p.Entries[0].Name, "renamed.txt");
  EXPECT_EQ(p.Entries[0].Deleted, 0);
}

// A nested base tree, its rows stored in no particular order, loads with
// every entry under its own folder and its own id: a disk that matches it
// gives no change.
TEST(LocalStart, NestedBaseTreeLoadsUnchanged) {
  Local l;
  l.tree.Mkdir("a/x/y");
  l.tree.Mkdir("b");
  for (const char* f : {"b/z.txt", "b/a.txt", "a/x/deep.txt", "a/B.txt", "a/c.txt", "top.txt", "a/x/y/z.bin"}) {
    l.tree.Write(f, f);
    l.SetMtime(f, kT);
  }
  ASSERT_FALSE(l.model().AddFromLocal(l.tree.root, "", lfs::IgnoreDot));  // not the work folder
  std::map<std::string, lfs::Entry> rows;  // path -> row
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& id,
                                                                          const std::string& path) {
    auto [kids, e] = l.model().List(id);
    ASSERT_FALSE(e) << e;
    for (const lfs::Entry& en : kids) {
      rows[path + "/" + en.Name] = en;
      if (en.Type == lfs::kTypeDir) walk(en.Id, path + "/" + en.Name);
    }
  };
  walk(lfs::RootId, "");
  ASSERT_EQ(rows.size(), 11u);
  // Parents first (shorter paths), siblings in reverse name order.
  std::vector<std::pair<std::string, lfs::Entry>> order(rows.begin(), rows.end());
  std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
    size_t dx = std::count(x.first.begin(), x.first.end(), '/'), dy = std::count(y.first.begin(), y.first.end(), '/');
    return dx != dy ? dx < dy : x.first > y.first;
  });
  zse::BFSInstance push(l.base, zse::kModePush);
  std::map<std::string, std::string> remote{{lfs::RootId, se_testing::kRemoteRoot}};
  for (const auto& [path, en] : order) {
    std::string rid = "R" + en.Id.substr(0, 15);
    remote[en.Id] = rid;
    err::Error e = en.Type == lfs::kTypeDir
                       ? push.Mkdir(en.Id, rid, en.Pid, remote[en.Pid], en.Name)
                       : push.Mkfile(en.Id, rid, en.Pid, remote[en.Pid], en.Name, encodeHash(en.Fsize, en.EditTime),
                                     "h" + rid);
    ASSERT_FALSE(e) << path << " " << e;
  }

  l.Open();  // restart: a new model
  auto [ver, e] = l.fs->Start(push);
  ASSERT_FALSE(e) << e;
  zse::PullResult p = l.fs->Pull(ver);
  ASSERT_FALSE(p.Err) << p.Err;
  EXPECT_TRUE(p.Entries.empty()) << p.Entries.size() << " changes, the first " << p.Entries[0].Name;
  for (const auto& [path, en] : rows) {
    lfs::Entry got = l.Row(path);
    EXPECT_EQ(got.Id, en.Id) << path;
    EXPECT_EQ(got.Pid, en.Pid) << path;
  }
}

// The folder's ignore rule is the one given at open, from the first pull on:
// loading the model (on the start-up thread, while transfers of the first
// pull may still run on the workers and ask the rule) leaves it as it is.
TEST(LocalStart, IgnoreRuleGivenAtOpenHoldsWhileStartRuns) {
  Local l;
  l.ignore = [](const std::string& path) { return path.size() > 5 && path.compare(path.size() - 5, 5, ".skip") == 0; };
  l.Open();
  EXPECT_EQ(l.fs->MkdirAll(lfs::RootId, "before.skip").Code, 619);
  zse::BFSInstance push(l.base, zse::kModePush);
  std::atomic<bool> started{false};
  std::thread start([&] {
    auto [ver, e] = l.fs->Start(push);
    EXPECT_FALSE(e) << e;
    started = true;
  });
  int admitted = 0;
  while (!started) admitted += l.fs->MkdirAll(lfs::RootId, "during.skip").Code != 619;
  start.join();
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(l.fs->MkdirAll(lfs::RootId, "after.skip").Code, 619);
  EXPECT_FALSE(l.fs->MkdirAll(lfs::RootId, "kept").Err);
  EXPECT_FALSE(l.Exists("before.skip") || l.Exists("during.skip") || l.Exists("after.skip"));
}

// The first full pull after an unclean end writes a file of the service
// beside the local folder that holds its name, under a conflict name; the
// file's base row keeps the service's name. Whether the transfer's end
// records that row before the local side starts or only after it read the
// stored rows, the start reports the file under its name on disk (which the
// push side, against the row, takes for a move of the service's file), and
// the folder as new.
TEST(LocalStart, DownloadBesideAFolderHoldingItsNameIsReported) {
  for (bool recordedFirst : {true, false}) {
    SCOPED_TRACE(recordedFirst ? "row recorded before the start" : "row recorded after the start");
    Local l;
    l.tree.Mkdir("Report.pdf");
    l.tree.Write("Report.pdf/data", "mine");
    const std::string data = "remote file";
    cc::BytesReader src(data);
    zse::PutResult f = l.fs->Mkfile(lfs::RootId, "Report.pdf", "Report.pdf", src,
                                    {static_cast<int64_t>(data.size()), kT / 100, 0}, etag::TextOf(data));
    ASSERT_FALSE(f.Err) << f.Err;
    auto [copy, ce] = l.model().ResolvePath(f.Ret.Id);
    ASSERT_FALSE(ce) << ce;
    ASSERT_NE(copy.Path, "/Report.pdf");
    EXPECT_EQ(l.Read(copy.Path.substr(1)), data);

    zse::BFSInstance pull(l.base, zse::kModePull);
    auto record = [&] {
      return pull.Mkfile("RemoteR000000000", f.Ret.Id, se_testing::kRemoteRoot, lfs::RootId, "Report.pdf",
                         etag::TextOf(data), f.Ret.Hash);
    };
    if (recordedFirst) { ASSERT_FALSE(record()); }
    zse::BFSInstance push(l.base, zse::kModePush);
    auto [ver, se] = l.fs->Start(push);
    ASSERT_FALSE(se) << se;
    if (!recordedFirst) { ASSERT_FALSE(record()); }

    zse::PullResult p = l.fs->Pull(ver);
    ASSERT_FALSE(p.Err) << p.Err;
    std::map<std::string, std::string> names;  // id -> name
    for (const zse::PullEntry& e : p.Entries) names[e.Id] = e.Name;
    EXPECT_EQ(names[f.Ret.Id], copy.Path.substr(1));
    zse::BaseEntry row;
    ASSERT_FALSE(push.Get(f.Ret.Id, row));
    EXPECT_EQ(row.Name, "Report.pdf");
    const std::string folder = l.Row("/Report.pdf").Id;
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder, f.Ret.Id);
    EXPECT_EQ(names[folder], "Report.pdf");
    EXPECT_EQ(names.count(l.Row("/Report.pdf/data").Id), 1u);
  }
}

// The first full pull's downloads, recorded before the local side starts,
// are in the model already: the start leaves their rows as they are (no
// version spent on them, nothing for the push side), and still finds what
// else the folder holds.
TEST(LocalStart, RecordedDownloadsOfTheFirstPullStayAsTheyAre) {
  Local l;
  zse::BFSInstance pull(l.base, zse::kModePull);
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    const std::string data = std::string("remote ") + name;
    cc::BytesReader src(data);
    zse::PutResult f = l.fs->Mkfile(lfs::RootId, name, name, src, {static_cast<int64_t>(data.size()), kT / 100, 0},
                                    etag::TextOf(data));
    ASSERT_FALSE(f.Err) << f.Err;
    ASSERT_FALSE(pull.Mkfile("Remote" + std::string(name, 1) + "00000000000", f.Ret.Id, se_testing::kRemoteRoot,
                             lfs::RootId, name, etag::TextOf(data), f.Ret.Hash));
    ids.push_back(f.Ret.Id);
  }
  std::map<std::string, lfs::Entry> before;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) before[name] = l.Row(std::string("/") + name);
  l.AddFile("mine.txt", "local only", kT);

  zse::BFSInstance push(l.base, zse::kModePush);
  auto [ver, e] = l.fs->Start(push);
  ASSERT_FALSE(e) << e;
  for (const auto& [name, row] : before) {
    lfs::Entry got = l.Row("/" + name);
    EXPECT_EQ(got.Id, row.Id) << name;
    EXPECT_EQ(got.Ver, row.Ver) << name;
  }
  zse::PullResult p = l.fs->Pull(ver);
  ASSERT_FALSE(p.Err) << p.Err;
  ASSERT_EQ(p.Entries.size(), 1u);
  EXPECT_EQ(p.Entries[0].Name, "mine.txt");
}

// What happened on disk while notifications were lost reaches the model
// through the rescan: an addition, a rename kept as a move of its entry, and
// a removal (of an entry the start-up had related as well as of one added
// since).
TEST(LocalRescan, TakesInWhatTheModelMissed) {
  Local l;
  std::string a = l.AddFile("a.txt", "aaa", kT);
  zse::BFSInstance push(l.base, zse::kModePush);
  ASSERT_FALSE(push.Mkfile(a, "RemoteA000000000", lfs::RootId, se_testing::kRemoteRoot, "a.txt",
                           encodeHash(3, kT / 100), "hashA"));
  l.Open();
  auto [ver, e] = l.fs->Start(push);
  ASSERT_FALSE(e) << e;
  ASSERT_TRUE(l.fs->Pull(ver).Entries.empty());

  l.tree.Rename("a.txt", "renamed.txt");
  l.AddFile("new.txt", "n", kT);
  ASSERT_FALSE(l.fs->Rescan());
  zse::PullResult p = l.fs->Pull(ver);
  ASSERT_FALSE(p.Err) << p.Err;
  std::map<std::string, std::string> byName;
  for (const zse::PullEntry& en : p.Entries) byName[en.Name] = en.Id;
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName["renamed.txt"], a);
  EXPECT_TRUE(byName.count("new.txt"));

  ver = l.fs->model().GetVer();
  ASSERT_FALSE(l.fs->Rescan());
  EXPECT_TRUE(l.fs->Pull(ver).Entries.empty());

  l.tree.Remove("renamed.txt");
  l.tree.Remove("new.txt");
  ASSERT_FALSE(l.fs->Rescan());
  p = l.fs->Pull(ver);
  ASSERT_FALSE(p.Err) << p.Err;
  std::set<std::string> deleted;
  for (const zse::PullEntry& en : p.Entries) {
    if (en.Type == zse::kTypeNone) deleted.insert(en.Id);
  }
  EXPECT_EQ(deleted, (std::set<std::string>{a, byName["new.txt"]}));
  EXPECT_TRUE(l.fs->model().GetByPath("renamed.txt").second);
  EXPECT_TRUE(l.fs->model().GetByPath("new.txt").second);
}

// The model's large page cache is for bulk work only: after the open (a
// first pull's downloads may come before the start), after the start's load
// and after a rescan, single-row changes find the small one, whose commits
// do not walk a long list of dirty pages.
TEST(LocalStart, ModelCacheIsSmallOutsideBulkWork) {
  Local l;
  auto cacheSize = [&] {
    auto [st, e] = l.modelConn->Prepare("PRAGMA cache_size");
    sqlite::Finalizer fin(st);
    int64_t n = 0;
    EXPECT_FALSE(e || st.Query() || st.NextRow(&n));
    return n;
  };
  EXPECT_EQ(cacheSize(), lfs::FileSystem::kSmallCachePages) << "after the open";
  l.AddFile("a.txt", "aaa", kT);
  zse::BFSInstance push(l.base, zse::kModePush);
  auto [ver, e] = l.fs->Start(push);
  ASSERT_FALSE(e) << e;
  EXPECT_EQ(cacheSize(), lfs::FileSystem::kSmallCachePages) << "after the start";
  ASSERT_FALSE(l.fs->Rescan());
  EXPECT_EQ(cacheSize(), lfs::FileSystem::kSmallCachePages) << "after a rescan";
}

}  // namespace
}  // namespace se
