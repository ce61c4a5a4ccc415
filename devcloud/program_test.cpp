// The devcloud program: options, a port in use, state across restarts.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>

#include "daemon/base/json/json.h"

// The spawned program inherits this process's environment through it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A devcloud process with its standard output and error on one pipe.
class Program {
 public:
  // Runs DEVCLOUD_BIN with `args`, the binary's path becoming argv[0]. The argv pointers point
  // into `args`, so `args` must outlive the spawn call.
  explicit Program(std::vector<std::string> args) {
    args.insert(args.begin(), DEVCLOUD_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child; dup2 clears that flag on the copies made as
    // descriptors 1 and 2, so only those reach the program.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    EXPECT_EQ(posix_spawn(&pid_, DEVCLOUD_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or the read end would never see end of file after the
    // child exits.
    close(fds[1]);
    out_ = fds[0];
  }
  // A process still running is killed and reaped, so a failed assertion leaves no server behind.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(out_);
  }

  // Output until `want` appears or the process closes its output (or a
  // generous deadline passes).
  std::string ReadUntil(const std::string& want) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (text_.find(want) == std::string::npos && Clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // The 100 ms poll lets the loop recheck the deadline while the process is silent.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      // Zero means end of file: the process closed its output, usually by exiting.
      if (n <= 0) break;
      text_.append(buf, static_cast<size_t>(n));
    }
    return text_;
  }

  // The exit status (waits for the process to end).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A signal death maps to 128 plus the signal number, so a SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int Stop() {
    kill(pid_, SIGTERM);
    return Wait();
  }

  // The port from the "serving" line.
  int Port() {
    std::string t = ReadUntil(" (data in ");
    size_t at = t.find("http://127.0.0.1:");
    if (at == std::string::npos) return 0;
    return std::atoi(t.c_str() + at + 17);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

// Sends `form` URL-encoded and returns the parsed JSON reply. `*status` is 0 when no reply came,
// and the result stays null for an empty body. An empty `token` sends no Authorization header.
Json::Value Post(int port, const std::string& path, const std::string& token,
                 const httplib::Params& form, int* status) {
  httplib::Client c("127.0.0.1", port);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  auto r = c.Post(path.c_str(), h, form);
  Json::Value v;
  *status = r ? r->status : 0;
  if (r && !r->body.empty()) json::Parse(r->body, &v);
  return v;
}

// Each bad command line must print its message and end with exit code 2; args[0] labels a failing
// case.
TEST(DevcloudProgram, BadOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  for (const Case& k : std::vector<Case>{{{"-x"}, "unknown option -x"},
                                         {{"-p", "http"}, "bad port"},
                                         {{"-p"}, "needs a value"},
                                         {{"-u", "nopassword"}, "user:password"},
                                         {{"extra"}, "unexpected argument"}}) {
    Program p(k.args);
    EXPECT_NE(p.ReadUntil(k.says).find(k.says), std::string::npos) << k.args[0];
    EXPECT_EQ(p.Wait(), 2) << k.args[0];
  }
}

// A token and a folder made in one run must still work in a second run on the same data folder,
// and a second server on a taken port must fail with exit code 1.
TEST(DevcloudProgram, KeepsStateAcrossRestartsAndRefusesABusyPort) {
  std::string dir = (std::filesystem::temp_directory_path() / "devcloud-prog-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  std::string token, id;
  {
    Program p({"-q", "-p", "0", "-d", dir, "-u", "demo:secret"});
    int port = p.Port();
    // On failure, prints whatever the program wrote.
    ASSERT_GT(port, 0) << p.ReadUntil("");
    int status = 0;
    Json::Value v = Post(port, "/acct/oauth2/token", "",
                         {{"grant_type", "password"}, {"username", "demo"}, {"password", "secret"}},
                         &status);
    ASSERT_EQ(status, 200);
    token = v["access_token"].asString();
    // The token is only accepted if it is sent as a Bearer header.
    id = Post(port, "/fs/mkdir_p/!kept", token, {}, &status)["id"].asString();
    ASSERT_EQ(status, 200);

    // Uses a different data folder, so the failure can only come from the port.
    Program busy({"-q", "-p", std::to_string(port), "-d", dir + "/other"});
    EXPECT_NE(busy.ReadUntil("in use").find("port " + std::to_string(port)), std::string::npos);
    EXPECT_EQ(busy.Wait(), 1);
    // SIGTERM must end in a clean exit with code 0.
    EXPECT_EQ(p.Stop(), 0);
  }
  {
    // No -u: the user and token must come from the stored state.
    Program p({"-q", "-p", "0", "-d", dir});
    int port = p.Port();
    ASSERT_GT(port, 0);
    int status = 0;
    Json::Value v = Post(port, "/fs/stat/!kept", token, {}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(v["id"].asString(), id);
    EXPECT_EQ(p.Stop(), 0);
  }
  std::filesystem::remove_all(dir);
}

// Users come from a file only its owner can read, or from standard input;
// -l prints a user's tree from the data folder, beside a running server.
TEST(DevcloudProgram, UsersFromAFileAndTheTreeListing) {
  std::string dir = (std::filesystem::temp_directory_path() / "devcloud-prog-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(dir.data()));
  std::string users = dir + "/users";
  {
    std::FILE* f = std::fopen(users.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("# users\ndemo:s3cret:with-colon\n\nbob:pw\n", f);
    std::fclose(f);
  }
  // A users file others can read is refused.
  ASSERT_EQ(chmod(users.c_str(), 0644), 0);
  {
    Program open({"-q", "-p", "0", "-d", dir + "/data", "-U", users});
    EXPECT_NE(open.ReadUntil("mode 0600").find("mode 0600"), std::string::npos);
    EXPECT_EQ(open.Wait(), 2);
    Program missing({"-q", "-p", "0", "-d", dir + "/data", "-U", dir + "/none"});
    EXPECT_NE(missing.ReadUntil("No such file").find("No such file"), std::string::npos);
    EXPECT_EQ(missing.Wait(), 2);
  }
  ASSERT_EQ(chmod(users.c_str(), 0600), 0);
  Program p({"-q", "-p", "0", "-d", dir + "/data", "-U", users});
  int port = p.Port();
  ASSERT_GT(port, 0) << p.ReadUntil("");
  int status = 0;
  // The password keeps its own colon: only the first colon on the line separates name from
  // password.
  Json::Value v = Post(port, "/acct/oauth2/token", "",
                       {{"grant_type", "password"}, {"username", "demo"}, {"password", "s3cret:with-colon"}},
                       &status);
  ASSERT_EQ(status, 200);
  std::string token = v["access_token"].asString();
  Post(port, "/fs/mkdir_p/!docs!deep", token, {}, &status);
  ASSERT_EQ(status, 200);
  // bob comes after a comment line and a blank line, so signing him in shows they did not stop the
  // load.
  Post(port, "/acct/oauth2/token", "", {{"grant_type", "password"}, {"username", "bob"}, {"password", "pw"}},
       &status);
  EXPECT_EQ(status, 200);

  // The listing reads the data folder while the server that owns it is still running.
  Program list({"-d", dir + "/data", "-l", "demo"});
  EXPECT_EQ(list.ReadUntil("deep/"), "/docs/\n/docs/deep/\n");
  EXPECT_EQ(list.Wait(), 0);
  Program nobody({"-d", dir + "/data", "-l", "nobody"});
  EXPECT_NE(nobody.ReadUntil("no user").find("no user \"nobody\""), std::string::npos);
  EXPECT_EQ(nobody.Wait(), 1);
  EXPECT_EQ(p.Stop(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
