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
