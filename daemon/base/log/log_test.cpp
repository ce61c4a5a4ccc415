#include "daemon/base/log/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

TEST(Log, LinesGoToTheSinkInTheDaemonFormat) {
  std::vector<std::string> lines;
  mlog::SetSink([&](const std::string& l) { lines.push_back(l); });
  MLOG << "hello " << 42;
  mlog::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: hello 42\n)")))
      << lines[0];
}

// A sink that says it takes nothing gets no line; once it does, lines flow
// again in the same format.
TEST(Log, LinesReachTheSinkOnlyWhileItWantsThem) {
  std::vector<std::string> lines;
  bool wanted = false;
  int asked = 0;
  mlog::SetSink([&](const std::string& l) { lines.push_back(l); },
                [&] {
                  ++asked;
                  return wanted;
                });
  MLOG << "dropped";
  wanted = true;
  MLOG << "kept " << 7;
  mlog::SetSink(nullptr);
  EXPECT_EQ(asked, 2);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: kept 7\n)")))
      << lines[0];
}
