// The scenario checks on small hand-made trees.
#include "tests/scenario/check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "testing/devcloud.h"

namespace {

using scenario::Digest;
using scenario::DigestOf;
using scenario::PrefixDigests;
using scenario::Node;
using scenario::Tree;

// A non-ignored file node with the digest ReadLocal would record for these bytes.
Node File(std::string_view bytes) { return Node{false, false, DigestOf(bytes)}; }
// Diff never looks at a folder's digest, so the default one is fine.
Node Dir() { return Node{true, false, {}}; }

// A unique folder under /tmp from mkdtemp, removed with everything in it when the object goes out
// of scope.
class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/scenario_check.XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& data) const {
    // Parent folders are made first, so nested paths such as ".mivo/part" can be written in one
    // call.
    std::filesystem::create_directories(std::filesystem::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel, std::ios::binary) << data;
  }

 private:
  std::string path_;
};

TEST(ScenarioCheck, DigestsTellContentsApart) {
  EXPECT_EQ(DigestOf("abc"), DigestOf("abc"));
  EXPECT_NE(DigestOf("abc"), DigestOf("abd"));
  // The size is part of the digest, so empty and one NUL byte differ.
  EXPECT_NE(DigestOf(""), DigestOf(std::string(1, '\0')));
  EXPECT_EQ(DigestOf("abcd").size, 4);
}

TEST(ScenarioCheck, DiffFindsEveryKindOfDifference) {
  struct Case {
    const char* what;
    Tree local, remote;
    std::vector<std::string> want;
  };
  Node ignored = File("t");
  ignored.ignored = true;
  // Each `want` entry is only the start of a line, checked in order with rfind(…, 0); with no
  // alias, "A.txt" and "a.txt" are different paths.
  std::vector<Case> cases = {
      {"equal", {{"a", Dir()}, {"a/f", File("1")}}, {{"a", Dir()}, {"a/f", File("1")}}, {}},
      {"ignored local entries do not count", {{"x.tmp", ignored}}, {}, {}},
      {"ignored name on the remote side", {}, {{"x.tmp", ignored}}, {"ignored name on the remote side: x.tmp"}},
      {"content", {{"f", File("1")}}, {{"f", File("2")}}, {"differs: f"}},
      {"file against folder", {{"f", File("1")}}, {{"f", Dir()}}, {"differs: f"}},
      {"only local", {{"f", File("1")}}, {}, {"only local: f"}},
      {"only remote", {}, {{"d", Dir()}}, {"only remote: d"}},
      {"letter case counts", {{"A.txt", File("1")}}, {{"a.txt", File("1")}}, {"only local: A.txt", "only remote: a.txt"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = scenario::Diff(c.local, c.remote);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.want[i], 0), 0u) << c.what << ": " << got[i];
  }
}

// Another device's folder under an ignored name stays on the service and
// never comes down; any other ignored entry there was uploaded.
TEST(ScenarioCheck, DiffKeepsAnotherDevicesIgnoredFolderOnTheService) {
  Node ignored_dir = Dir(), ignored_file = File("t");
  ignored_dir.ignored = ignored_file.ignored = true;
  auto foreign = [](const std::string& rel) { return rel.rfind("theirs.tmp", 0) == 0; };
  Tree remote = {{"theirs.tmp", ignored_dir}, {"theirs.tmp/f", ignored_file}, {"d", Dir()}};
  // `foreign` selects the remote theirs.tmp entries, so they pass silently and only "d" is left,
  // which matches.
  EXPECT_TRUE(scenario::Diff({{"d", Dir()}}, remote, foreign).empty());

  Tree local = {{"d", Dir()}, {"theirs.tmp", ignored_dir}, {"mine.tmp", ignored_dir}};
  remote.emplace("mine.tmp", ignored_dir);
  // Local theirs.tmp is ignored and foreign, so it came down; local mine.tmp is ignored and
  // skipped, but the remote mine.tmp is not foreign and is reported. The local pass runs first,
  // giving this order.
  std::vector<std::string> got = scenario::Diff(local, remote, foreign);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "ignored name came down from the remote side: theirs.tmp");
  EXPECT_EQ(got[1], "ignored name on the remote side: mine.tmp");

  // Renamed there to an ignored name, the folder may stay here, paired.
  auto alias = [](const std::string& rel) {
    // "d/f" maps to "theirs.tmp/f"; any path not starting with "d" maps to "", which matches no
    // remote path.
    return std::vector<std::string>{rel.rfind("d", 0) == 0 ? "theirs.tmp" + rel.substr(1) : ""};
  };
  remote.erase("mine.tmp");
  remote.erase("d");
  // Both local entries pair with the remote theirs.tmp ones, which themselves pass as foreign.
  EXPECT_TRUE(scenario::Diff({{"d", Dir()}, {"d/f", File("t")}}, remote, foreign, alias).empty());
  // With other content d/f finds no alias match, while folder "d" still pairs.
  got = scenario::Diff({{"d", Dir()}, {"d/f", File("other")}}, remote, foreign, alias);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("only local: d/f", 0), 0u);
}

TEST(ScenarioCheck, LedgerRequiresWhatNoSideRetired) {
  scenario::Ledger l;
  l.Wrote(DigestOf("local edit"), "local");
  l.Wrote(DigestOf("remote edit"), "remote");
  l.Wrote(DigestOf("old"), "first");
  l.Retired(DigestOf("old"));
  l.Retired(DigestOf("never written"));  // harmless
  EXPECT_EQ(l.RequiredCount(), 2u);

  // A conflict copy under any name on either side keeps a content.
  Tree local = {{"f", File("remote edit")}, {"f (conflict)", File("local edit")}};
  EXPECT_TRUE(l.Missing(local, {}).empty());
  EXPECT_TRUE(l.Missing({{"f", File("remote edit")}}, {{"d", Dir()}, {"d/g", File("local edit")}}).empty());
  // One version lost.
  std::vector<std::string> missing = l.Missing({{"f", File("remote edit")}}, {{"f", File("remote edit")}});
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_NE(missing[0].find("written by: local"), std::string::npos);

  // A retired content may still be found; a content nobody wrote may not.
  EXPECT_TRUE(l.Unknown({{"f", File("old")}, {"d", Dir()}}).empty());
  // A prefix of a written content was never written itself.
  std::vector<std::string> unknown = l.Unknown({{"f", File("remote ed")}});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find("partial download"), std::string::npos);

  // The contents a file passes through while a write lands page by page.
  EXPECT_EQ(PrefixDigests("abcdefgh", 3), (std::vector<Digest>{DigestOf("abc"), DigestOf("abcdef")}));
  EXPECT_EQ(PrefixDigests("abcdef", 3), (std::vector<Digest>{DigestOf("abc")}));
  EXPECT_TRUE(PrefixDigests("ab", 3).empty());

  // A content held only on the way to a write is known but never required.
  l.Passed(DigestOf(""));
  EXPECT_TRUE(l.Unknown({{"f", File("")}}).empty());
  EXPECT_EQ(l.RequiredCount(), 2u);
}

TEST(ScenarioCheck, AWriteTellsTheContentItCut) {
  // The runner retires what a local write replaced; a download the daemon
  // renames over the file just before the write is what the write cuts.
  struct Case {
    const char* what;
    std::optional<std::string> stands;    // the file's content before, if any
    std::optional<std::string> download;  // renamed over the file just before the open
    bool fresh;
    bool opened;
    std::optional<std::string> replaced;
  };
  // In the last case the download stands at the path when the O_EXCL open runs, so it fails and
  // the file keeps the downloaded bytes.
  std::vector<Case> cases = {
      {"edit", "old", std::nullopt, false, true, "old"},
      {"edit meeting a download", "old", "downloaded", false, true, "downloaded"},
      {"fresh file", std::nullopt, std::nullopt, true, true, std::nullopt},
      {"fresh file meeting a download", std::nullopt, "downloaded", true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string f = t.path() + "/f.txt";
    if (c.stands) t.Write("f.txt", *c.stands);
    // Runs as `before_open`: the download is written inside ".mivo" and renamed over f just before
    // the open.
    auto download = [&] {
      t.Write(".mivo/part", *c.download);
      std::filesystem::rename(t.path() + "/.mivo/part", f);
    };
    scenario::Overwrite w = scenario::WriteFileOver(f, "new", c.fresh, c.download ? std::function<void()>(download) : nullptr);
    EXPECT_EQ(w.opened, c.opened);
    EXPECT_EQ(w.whole, c.opened);
    // `replaced` is compared as an optional, so a case expecting nothing demands that no digest
    // was set.
    EXPECT_EQ(w.replaced, c.replaced ? std::optional<Digest>(DigestOf(*c.replaced)) : std::nullopt);
    EXPECT_EQ(scenario::DigestOfFile(f).first, DigestOf(c.opened ? "new" : *c.download));
  }
}

TEST(ScenarioCheck, ReadLocalSkipsTheWorkFolderAndMarksIgnoredNames) {
  TempDir t;
  t.Write("a/f.txt", "one");
  t.Write("a/Thumbs.db", "thumb");
  t.Write(".mivo/download/part", "partial");
  t.Write(".git/config", "x");
  std::filesystem::create_symlink("/etc", t.path() + "/link");
  // Ignores any path containing "Thumbs.db" and any path starting with ".git".
  auto ignored = [](const std::string& rel) { return rel.find("Thumbs.db") != std::string::npos || rel.rfind(".git", 0) == 0; };
  std::string err;
  Tree got = scenario::ReadLocal(t.path(), ignored, &err);
  EXPECT_EQ(err, "");
  std::vector<std::string> paths;
  for (const auto& [p, n] : got) paths.push_back(p + (n.ignored ? " ignored" : "") + (n.dir ? "/" : ""));
  // std::map order; nothing under ".mivo" appears, and the link is listed as a file with no
  // trailing '/'.
  EXPECT_EQ(paths, (std::vector<std::string>{".git ignored/", ".git/config ignored", "a/", "a/Thumbs.db ignored",
                                             "a/f.txt", "link"}));
  EXPECT_EQ(got["a/f.txt"].digest, DigestOf("one"));
  // The link is not followed and stands for a content no side wrote.
  scenario::Ledger l;
  l.Wrote(DigestOf("one"), "local");
  l.Wrote(DigestOf("thumb"), "local");
  l.Wrote(DigestOf("x"), "local");
  // "x", "one" and "thumb" were written, so the link's special digest is the only unknown content,
  // ignored files included.
  EXPECT_EQ(l.Unknown(got).size(), 1u);

  std::string missing_err;
  // A null ignore function is allowed; a missing root fills the error text.
  scenario::ReadLocal(t.path() + "/none", nullptr, &missing_err);
  EXPECT_NE(missing_err, "");
}

TEST(ScenarioCheck, ReadRemoteAndDiffAgainstALocalCopy) {
  mivotest::DevCloud cloud;
  devcloud::Server& s = cloud.server();
  ASSERT_EQ(s.Mkdir("demo", "/Docs").code, 200);
  ASSERT_EQ(s.PutFile("demo", "/Docs/f.txt", "one").code, 200);
  ASSERT_EQ(s.Mkdir("demo", "/empty").code, 200);
  std::map<std::string, scenario::Digest> cache;
  Tree remote = scenario::ReadRemote(s, "demo", nullptr, &cache);
  TempDir t;
  t.Write("Docs/f.txt", "one");
  std::filesystem::create_directories(t.path() + "/empty");
  std::string err;
  EXPECT_TRUE(scenario::Diff(scenario::ReadLocal(t.path(), nullptr, &err), remote).empty());
  // Only the one file content is cached; folders are never read.
  EXPECT_EQ(cache.size(), 1u);
  // A changed content is read again, not taken from the cache.
  ASSERT_EQ(s.PutFile("demo", "/Docs/f.txt", "two").code, 200);
  // The new content has another service hash, so it misses the cache and is read again, giving one
  // "differs" line for Docs/f.txt.
  EXPECT_EQ(scenario::Diff(scenario::ReadLocal(t.path(), nullptr, &err), scenario::ReadRemote(s, "demo", nullptr, &cache)).size(), 1u);
}

TEST(ScenarioCheck, SnapshotSeesChangesOutside) {
  TempDir t;
  t.Write("keep.txt", "k");
  t.Write("sub/x.txt", "x");
  scenario::Snapshot before = scenario::TakeSnapshot(t.path());
  EXPECT_TRUE(scenario::SnapshotDiff(before, scenario::TakeSnapshot(t.path())).empty());
  // The same size keeps the size field equal; the mtime or the content digest marks it changed.
  t.Write("sub/x.txt", "y");  // same size, other content
  std::filesystem::remove(t.path() + "/keep.txt");
  t.Write("new.txt", "n");
  std::vector<std::string> d = scenario::SnapshotDiff(before, scenario::TakeSnapshot(t.path()));
  // The removed and changed lines come from the pass over `before`, then the added one.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].rfind("outside the sync folder, removed: keep.txt", 0), 0u);
  EXPECT_EQ(d[1].rfind("outside the sync folder, changed: sub/x.txt", 0), 0u);
  EXPECT_EQ(d[2].rfind("outside the sync folder, added: new.txt", 0), 0u);
}

}  // namespace
