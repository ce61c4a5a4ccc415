/*
 * Checks the start-up logic. A table of argument lists is checked for the host URL, agent and
 * folder name each gives, or for the prefix of its error text. Environment variables are checked
 * for shortening the configured pauses, with bad values ignored. The secret setting is checked to
 * come from the environment first, then a file only its owner can read, else the default.
 */
#include "daemon/entry/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Prepends a program name because parsing starts at index 1. It builds settings even on error, and
// the table then ignores them.
entry::Settings Parse(std::vector<const char*> args, err::Error* e, entry::Options* o = nullptr) {
  args.insert(args.begin(), "mivod");
  entry::Options opts;
  *e = entry::ParseCommandLine(static_cast<int>(args.size()), args.data(), opts);
  if (o) *o = opts;
  return entry::BuildSettings(opts);
}

// Each case gives either an error prefix or the expected URL, agent and folder name. "-l=false -h
// h -p=81" shows =false leaving the default host path in use.
TEST(CommandLine, Table) {
  struct Case {
    std::vector<const char*> args;
    std::string error;  // prefix of the error; "" for none
    std::string mihost, agent, app;
  } cases[] = {
      {{}, "", "http://mi.mivo.example:80", "mivo", "Mivo"},
      {{"-a", "mivo"}, "", "http://mi.mivo.example:80", "mivo", "Mivo"},
      {{"-a", "x"}, "", "http://mi.mivo.example:80", "x", "Mivo_x"},
      {{"-a=x"}, "", "http://mi.mivo.example:80", "x", "Mivo_x"},
      {{"-l"}, "", "http://127.0.0.1:9876", "aio_local", "Mivo_aio_local"},
      {{"-l", "-d"}, "", "http://127.0.0.1:9876", "aio_local", "Mivo_aio_local"},
      {{"-d", "-h", "h", "-p", "1"}, "", "http://dev.mivo.example:9700", "dev", "Mivo_dev"},
      {{"-l=false", "-h", "h", "-p=81"}, "", "http://h:81", "mivo", "Mivo"},
      {{"-l", "-a", "mivo"}, "", "http://127.0.0.1:9876", "mivo", "Mivo"},
      {{"-x"}, "flag provided but not defined: -x", "", "", ""},
      {{"-a"}, "flag needs an argument: -a", "", "", ""},
      {{"-a", "a/b"}, "invalid value \"a/b\" for flag -a", "", "", ""},
      {{"-t", "two"}, "invalid value \"two\" for flag -t", "", "", ""},
      {{"-t", "-1"}, "invalid value \"-1\" for flag -t", "", "", ""},
      {{"-l=maybe"}, "invalid boolean value", "", "", ""},
      {{"--l"}, "unexpected argument: --l", "", "", ""},
      {{"stray"}, "unexpected argument: stray", "", "", ""},
      {{"-ab"}, "flag provided but not defined: -ab", "", "", ""},
  };
  for (const Case& c : cases) {
    err::Error e;
    entry::Settings s = Parse(c.args, &e);
    // Labels failures by the first argument only.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    if (!c.error.empty()) {
      // rfind at position 0 returns 0 only when the error text starts with the expected prefix.
      EXPECT_EQ(e.Text().rfind(c.error, 0), 0u) << label << ": " << e;
      continue;
    }
    ASSERT_FALSE(e) << label << ": " << e;
    EXPECT_EQ(s.mihost, c.mihost) << label;
    EXPECT_EQ(s.agent, c.agent) << label;
    EXPECT_EQ(s.appName, c.app) << label;
  }
  EXPECT_NE(entry::Usage().find("  -t int\n    \tworker thread count"), std::string::npos);
}

TEST(CommandLine, ConfigFromOptions) {
  err::Error e;
  entry::Options o;
  // "-t 0" is accepted, so Maxchans may be 0.
  entry::Settings s = Parse({"-a", "x", "-s", "/home/u/Sync dir", "-t", "0"}, &e, &o);
  ASSERT_FALSE(e);
  int quits = 0;
  entry::GlobalConfig c = entry::BuildConfig(o, s, "/d", [&] { ++quits; });
  // Expects the default version string that entry.cpp falls back to.
  EXPECT_EQ(c.Agent, "mivo-engine-0.9.29-x");
  EXPECT_EQ(c.Dbfile, "/d/mivod.db");
  EXPECT_EQ(c.SyncDirChgto, "/home/u/Sync dir");
  EXPECT_EQ(c.Maxchans, 0);
  // 3 s in nanoseconds.
  EXPECT_EQ(c.WaitExp, 3000000000);
  EXPECT_EQ(c.RFSWatchExp, 300000000000);
  EXPECT_EQ(c.NetworkRetryExp, 0);
  EXPECT_EQ(c.EventWaitExp, 0);
  EXPECT_TRUE(c.Failover);
  // The test expects the ignore rule to skip a .git entry under the root.
  EXPECT_TRUE(c.Ignore("/s", "/s/.git"));
  c.Quit();
  EXPECT_EQ(quits, 1);

  // Shorter pauses for tests that drive the process; nonsense is ignored.
  ::setenv("MIVO_WAIT_MS", "50", 1);
  ::setenv("MIVO_REMOTE_POLL_MS", "0", 1);
  // "0" is below the range of 1 to 86400000, so the remote poll keeps 300 s.
  c = entry::BuildConfig(o, s, "/d", nullptr);
  EXPECT_EQ(c.WaitExp, 50000000);
  EXPECT_EQ(c.RFSWatchExp, 300000000000);
  ::setenv("MIVO_REMOTE_POLL_MS", "200x", 1);
  EXPECT_EQ(entry::BuildConfig(o, s, "/d", nullptr).RFSWatchExp, 300000000000);
  ::setenv("MIVO_REMOTE_POLL_MS", "200", 1);
  EXPECT_EQ(entry::BuildConfig(o, s, "/d", nullptr).RFSWatchExp, 200000000);
  ::setenv("MIVO_RETRY_MS", "500", 1);
  ::setenv("MIVO_EVENT_WAIT_MS", "-1", 1);
  c = entry::BuildConfig(o, s, "/d", nullptr);
  EXPECT_EQ(c.NetworkRetryExp, 500000000);
  EXPECT_EQ(c.EventWaitExp, 0);
  ::setenv("MIVO_EVENT_WAIT_MS", "250", 1);
  EXPECT_EQ(entry::BuildConfig(o, s, "/d", nullptr).EventWaitExp, 250000000);
  // Unsets the variables so later tests see the defaults again.
  for (const char* name : {"MIVO_WAIT_MS", "MIVO_REMOTE_POLL_MS", "MIVO_RETRY_MS", "MIVO_EVENT_WAIT_MS"}) {
    ::unsetenv(name);
  }
}

TEST(LogAccessCode, EnvironmentThenPrivateFileThenDefault) {
  char t[] = "/tmp/entry_test.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  std::string dir = t, file = dir + "/log-access-code";
  ::unsetenv("MIVO_LOG_ACCESS_CODE");
  EXPECT_EQ(entry::LogAccessCode(dir, "dflt"), "dflt");
  // Written with a default mode and then set to 0644; group and other read bits make it ignored.
  std::ofstream(file) << "fromfile\n";
  ::chmod(file.c_str(), 0644);
  testing::internal::CaptureStderr();
  EXPECT_EQ(entry::LogAccessCode(dir, "dflt"), "dflt");  // readable by others: not a secret
  // ... and the user learns why the file has no effect.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Ignored " + file), std::string::npos);
  ::chmod(file.c_str(), 0600);
  // Mode 0600 is accepted, and the trailing newline is stripped.
  EXPECT_EQ(entry::LogAccessCode(dir, "dflt"), "fromfile");
  ::setenv("MIVO_LOG_ACCESS_CODE", "fromenv", 1);
  // The environment wins over a valid file.
  EXPECT_EQ(entry::LogAccessCode(dir, "dflt"), "fromenv");
  ::unsetenv("MIVO_LOG_ACCESS_CODE");
  std::filesystem::remove_all(dir);
}

}  // namespace
