// Folders read ahead of a scan.
#include "daemon/lfs/readahead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon/ino/ino_testing.h"

namespace {

using ino_testing::TempTree;

// A listing as text: "name:size,..." or the failure.
std::string Show(const lfs::FolderListing& l) {
  if (l.Open) return "open: " + l.Open.Text();
  if (l.Read) return "read: " + l.Read.Text();
  std::string out;
  for (const ino::FileInfo& fi : l.Entries) out += fi.Name + ":" + std::to_string(fi.IsDirectory() ? -1 : fi.Size) + ",";
  return out;
}

// Whichever way a folder reaches the scan (read ahead, read while it waits,
// or read by the caller), it is what a read of its own gives at that point.
TEST(FolderReader, TakeGivesWhatAReadOfItsOwnGives) {
  TempTree t;
  std::vector<std::string> dirs;
  for (int i = 0; i < 12; i++) {
    std::string d = "d" + std::to_string(i);
    t.Mkdir(d + "/sub");
    for (int k = 0; k < i; k++) t.Write(d + "/f" + std::to_string(k), std::string(k, 'x'));
    dirs.push_back(t.Path(d));
  }
  const std::string missing = t.Path("missing");
  struct Case {
    const char* what;
    int threads;
    size_t ahead;
    std::vector<std::string> asked;
    std::vector<std::string> taken;
  } cases[] = {
      {"taken in the order asked", 3, 4, dirs, dirs},
      {"taken in the reverse order", 2, 64, dirs, {dirs.rbegin(), dirs.rend()}},
      {"asked twice, taken once", 2, 1, {dirs[0], dirs[1], dirs[0]}, {dirs[0], dirs[1]}},
      {"never asked", 2, 4, {}, {dirs[3], dirs[4]}},
      {"no thread: read by the caller", 0, 4, dirs, dirs},
      {"a folder that is not there", 2, 4, {missing, dirs[2]}, {missing, dirs[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lfs::FolderReader r(c.threads, c.ahead);
    r.Ask(c.asked);
    for (const std::string& d : c.taken) EXPECT_EQ(Show(r.Take(d)), Show(lfs::ReadFolder(d))) << d;
  }
  // What the reads give: entries in name order, a missing folder's failure.
  EXPECT_EQ(Show(lfs::ReadFolder(dirs[2])), "f0:0,f1:1,sub:-1,");
  EXPECT_EQ(lfs::ReadFolder(missing).Open.Text().rfind("open " + missing + ": ", 0), 0u);
}

// Folders asked later go first: a scan that enters a folder asks for the
// folders below it and takes them before the ones it asked for earlier.
TEST(FolderReader, FoldersAskedLaterAreTakenFirst) {
  TempTree t;
  std::vector<std::string> top, below;
  for (int i = 0; i < 6; i++) {
    t.Mkdir("t" + std::to_string(i) + "/b");
    top.push_back(t.Path("t" + std::to_string(i)));
    below.push_back(t.Path("t" + std::to_string(i) + "/b"));
  }
  lfs::FolderReader r(2, 3);
  r.Ask(top);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(Show(r.Take(top[i])), "b:-1,");
    r.Ask({below[i]});
    EXPECT_EQ(Show(r.Take(below[i])), "");
  }
}

// Reads never taken are dropped; the reader ends without waiting for them
// to be taken.
TEST(FolderReader, UntakenReadsEndWithTheReader) {
  TempTree t;
  std::vector<std::string> dirs;
  for (int i = 0; i < 50; i++) {
    t.Mkdir("d" + std::to_string(i));
    dirs.push_back(t.Path("d" + std::to_string(i)));
  }
  for (size_t ahead : {1u, 8u, 100u}) {
    lfs::FolderReader r(4, ahead);
    r.Ask(dirs);
    EXPECT_EQ(Show(r.Take(dirs[10])), "");
  }
}

}  // namespace
