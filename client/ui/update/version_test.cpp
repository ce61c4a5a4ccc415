/*
 * Checks the version helpers against tables. The built version must itself parse. ParseVersion
 * must take the first four-number run in any text and leave the preset -1s alone on failure.
 * IsNewerVersion must let the first differing part decide.
 */
#include "client/ui/update/version.h"

#include <gtest/gtest.h>

namespace update {
namespace {

TEST(VersionTest, ProductVersionIsTheBuildsFourNumbers) {
  EXPECT_EQ(GetProductVersion(), MIVO_PRODUCT_VERSION);
  int v[4] = {-1, -1, -1, -1};
  EXPECT_TRUE(ParseVersion(GetProductVersion(), v));
}

TEST(VersionTest, ParseFindsTheFirstFourNumbers) {
  struct Case {
    const char* text;
    bool ok;
    int want[4];
  } cases[] = {
      {"0.9.15.267", true, {0, 9, 15, 267}},
      {"Mivo v1.2.3.4 beta", true, {1, 2, 3, 4}},
      {"1.2.3.4.5", true, {1, 2, 3, 4}},
      {"x 1.2 then 5.6.7.8 and 9.9.9.9", true, {5, 6, 7, 8}},
      {"007.08.0.1", true, {7, 8, 0, 1}},
      {"1.0", false, {-1, -1, -1, -1}},
      {"0.9.29", false, {-1, -1, -1, -1}},
      {"", false, {-1, -1, -1, -1}},
      {"a.b.c.d", false, {-1, -1, -1, -1}},
      {"-1.2.3.4", true, {1, 2, 3, 4}},
      {"99999999999999999999.1.1.1", false, {-1, -1, -1, -1}},
  };
  for (const Case& c : cases) {
    int v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(ParseVersion(c.text, v), c.ok) << c.text;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.want[i]) << c.text << " part " << i;
  }
}

TEST(VersionTest, NewerComparesPartByPart) {
  struct Case {
    const char* local;
    const char* server;
    bool newer;
  } cases[] = {
      {"0.9.15.267", "0.9.16.1", true},
      {"0.9.15.267", "0.9.15.267", false},
      {"0.9.15.267", "0.9.9.999", false},
      {"0.9.15.267", "0.9.15.268", true},
      {"0.9.15.267", "1.0.0.0", true},
      {"0.9.15.267", "0.10.0.0", true},
      {"0.9.15.267", "1.0", false},  // a server version that does not parse is never newer
      {"0.9.15.267", "", false},
      {"", "0.0.0.0", true},  // an unparsed local version is older than any parsed one
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsNewerVersion(c.local, c.server), c.newer) << c.local << " vs " << c.server;
  }
}

}  // namespace
}  // namespace update
