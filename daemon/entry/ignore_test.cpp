#include "daemon/entry/ignore.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

TEST(Ignore, Table) {
  struct Case {
    const char* root;
    const char* path;
    bool ignored;
  } cases[] = {
      // Dot pieces below the sync folder, at any depth.
      {"/home/u/Sync", "/home/u/Sync/.git/config", true},
      {"/home/u/Sync", "/home/u/Sync/a/.hidden", true},
      {"/home/u/Sync", "/home/u/Sync/.mivo", true},
      // A sync folder under a dot-folder still syncs its visible entries.
      {"/home/u/.local/Sync", "/home/u/.local/Sync/a/b.txt", false},
      {"/home/u/.local/Sync", "/home/u/.local/Sync/a/.b", true},
      {"/home/u/.Sync", "/home/u/.Sync/x", false},
      {"/home/u/.Sync/", "/home/u/.Sync/x", false},
      // Folders reserved directly inside the sync folder only.
      {"/s", "/s/RECYCLER/x", true},
      {"/s", "/s/recycler", true},
      {"/s", "/s/System Volume Information", true},
      {"/s", "/s/a/recycler", false},
      {"/s", "/s//recycler", true},  // empty pieces are not numbered
      // Name patterns on the last piece, case-sensitive.
      {"/s", "/s/Desktop.ini", true},
      {"/s", "/s/desktop.ini", false},
      {"/s", "/s/a/Thumbs.db", true},
      {"/s", "/s/~$report.doc", true},
      {"/s", "/s/a.tmp", true},
      {"/s", "/s/a.tmp.txt", false},
      {"/s", "/s/x.bak", true},
      {"/s", "/s/x.swp", true},
      {"/s", "/s/x.part", true},
      {"/s", "/s/COM1", true},
      {"/s", "/s/COM0", false},
      {"/s", "/s/CON.txt", true},
      {"/s", "/s/CONSOLE", false},
      {"/s", "/s/NUL", true},
      {"/s", "/s/NUL.txt", false},
      {"/s", "/s/LPT9.a.b", true},
      {"/s", "/s/a.tmp/b", false},  // only the last piece is matched
      {"/s", "/s/a/", false},       // a trailing '/' gives an empty last piece
      // The sync folder itself and paths outside it.
      {"/s", "/s", false},
      {"/home/u/Thumbs.db", "/home/u/Thumbs.db", false},
      {"/s", "/other/.x", true},
      {"/s", "/sx/recycler", true},  // not below /s: judged by its own pieces
      {"/", "/recycler", true},
      {"", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(entry::Ignore(c.root, c.path), c.ignored) << c.root << " | " << c.path;
    EXPECT_EQ(entry::IgnoreFor(c.root)(c.path), c.ignored) << c.root << " | " << c.path;
  }
}

// The name patterns as the one expression they are written as: the matcher
// agrees with it on every name, at the edges of each pattern.
TEST(Ignore, NamePatternsMatchTheirExpression) {
  const std::regex re(
      R"(^Desktop\.ini$|^Thumbs\.db$|^~\$|\.bak$|\.swp$|\.tmp$|\.thumb$|\.ncb$|\.suo$|\.part$|\.swo$|\.swn$|)"
      R"(^CON(\..+)*$|^PRN(\..+)*$|^AUX(\..+)*$|^NUL$|^COM[1-9](\..+)*$|^LPT[1-9](\..+)*$)",
      std::regex::ECMAScript);
  const std::string names[] = {
      "", "Desktop.ini", "Desktop.ini2", "xDesktop.ini", "desktop.ini", "Desktop_ini", "Thumbs.db", "Thumbs.db.x",
      "~$", "~$doc", "a~$", "~", "$~", ".bak", "a.bak", "a.bak.", "a.BAK", "bak", "a.swp", "a.tmp", "a.thumb",
      "a.ncb", "a.suo", "a.part", "a.swo", "a.swn", "a.sw", "a.partx", "CON", "CON.", "CON.a", "CON..", "CON.a.b",
      "CONa", "CON.a\nb", "CON.\r", "con", "xCON", "PRN", "PRN.txt", "AUX", "AUX.", "NUL", "NUL.txt", "NULL",
      "COM", "COM0", "COM1", "COM9", "COM10", "COM1.", "COM1.x", "COM1..", "COM1.x\n", "LPT1", "LPT9.a.b", "LPTa",
      "LPT5.\n", std::string("CON.a\0b", 7), "a\n.tmp", "a.tmp\n",
  };
  for (const std::string& n : names) {
    EXPECT_EQ(entry::IgnoredName(n), std::regex_search(n, re)) << n;
  }
}

}  // namespace
