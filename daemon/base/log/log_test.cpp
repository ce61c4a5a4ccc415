#include "daemon/base/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <thread>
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

// A line nobody takes is not built: what follows MLOG is not evaluated, so
// a costly operand (a path walked up from the database, a text rendered)
// costs nothing. Once the sink takes lines, each operand runs exactly once.
TEST(Log, OperandsRunOnlyForALineThatIsTaken) {
  std::vector<std::string> lines;
  bool wanted = false;
  mlog::SetSink([&](const std::string& l) { lines.push_back(l); }, [&] { return wanted; });
  int built = 0;
  auto operand = [&] { return ++built; };
  MLOG << "dropped " << operand();
  EXPECT_EQ(built, 0);
  wanted = true;
  MLOG << "kept " << operand();
  mlog::SetSink(nullptr);
  EXPECT_EQ(built, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": kept 1\n"), std::string::npos) << lines[0];
}

// MLOG is one statement: as the sole body of an if or of its else, without
// braces, it neither swallows the else nor escapes its branch.
TEST(Log, OneStatementInsideAnIfWithoutBraces) {
  struct Case {
    bool cond;
    bool wanted;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, true, {"then"}},
      {false, true, {"else"}},
      {true, false, {}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    mlog::SetSink(
        [&](const std::string& l) {
          std::string msg = l.substr(l.find(": ") + 2);
          lines.push_back(msg.substr(0, msg.size() - 1));
        },
        [&] { return c.wanted; });
    if (c.cond)
      MLOG << "then";
    else
      MLOG << "else";
    if (c.cond) MLOG << "then-only";
    mlog::SetSink(nullptr);
    std::vector<std::string> want = c.want;
    if (c.cond && c.wanted) want.push_back("then-only");
    EXPECT_EQ(lines, want) << c.cond << c.wanted;
  }
}

// Without a sink every line goes to standard error, in the same format:
// tests and tools read it there.
TEST(Log, WithoutASinkLinesGoToStandardError) {
  mlog::SetSink(nullptr);
  testing::internal::CaptureStderr();
  MLOG << "to stderr " << 3;
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: to stderr 3\n)")))
      << out;
}

// Threads log while the sink is replaced, made to refuse lines and removed:
// a thread that has just read a sink may still call it after it was
// replaced, and lines written to standard error meanwhile stay whole.
TEST(Log, SinksReplacedWhileThreadsLog) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::atomic<int> taken{0};
  std::atomic<bool> stop{false};
  testing::internal::CaptureStderr();
  std::thread swapper([&] {
    for (int round = 0; !stop.load(); round++) {
      if (round % 3 == 2) {
        mlog::SetSink(nullptr);
      } else {
        // The sink reads what it holds, so that calling a freed one shows.
        std::string tag = "sink " + std::to_string(round);
        mlog::SetSink(
            [&taken, tag](const std::string& l) {
              if (!tag.empty() && l.find(": line ") != std::string::npos) taken.fetch_add(1);
            },
            [round] { return round % 3 == 0; });
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([] {
      for (int i = 0; i < kLines; i++) MLOG << "line " << i;
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  swapper.join();
  mlog::SetSink(nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  std::istringstream in(err);
  int onStderr = 0;
  const std::regex whole(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: line \d+)");
  for (std::string l; std::getline(in, l); onStderr++) ASSERT_TRUE(std::regex_match(l, whole)) << l;
  EXPECT_LE(taken.load() + onStderr, kThreads * kLines);
}
