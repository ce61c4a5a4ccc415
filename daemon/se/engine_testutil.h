// Test fixture for the engine: devcloud, a private data folder, the event
// channel, and helpers that drive the engine's commands over socket pairs.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/base/dev/encryptor.h"
#include "daemon/ipc/connectpoints.h"
#include "daemon/base/json/json.h"
#include "daemon/ipc/ipc.h"
#include "daemon/ipc/ipc_testutil.h"
#include "daemon/se/engine.h"
#include "daemon/sqlite/sqlite.h"
#include "daemon/zse/config.h"
#include "testing/devcloud.h"

namespace se_test {

struct Reply {
  int32_t code = 0;
  std::string body;
  Json::Value json;  // null when the body is empty or not JSON
};

// A subscriber: reads event frames with a deadline.
class Events {
 public:
  // Subscribes on its own served pair by sending 0x80FF with the mask as {"evts":mask}. The reply
  // must be 200, and its "fd" names the subscription that the destructor closes. If the reply body
  // does not parse, fd_ stays 0.
  Events(std::shared_ptr<ipc::connectpoints::ConnectPoints> cps, int32_t mask) : cps_(cps), pair_(*cps) {
    pair_.Send(0x80FF, R"({"evts":)" + std::to_string(mask) + "}");
    int32_t code = 0;
    std::string body;
    EXPECT_TRUE(Read(&code, &body));
    EXPECT_EQ(code, 200) << body;
    Json::Value v;
    if (!json::Parse(body, &v)) fd_ = v["fd"].asInt64();
  }
  // The pump only ends when the subscription is closed.
  ~Events() { cps_->Close(fd_); }

  // The next frame within 20 s; false at the deadline or the end.
  bool Read(int32_t* code, std::string* body) {
    pollfd p{pair_.fd, POLLIN, 0};
    // Waits at most 20000 ms for a frame. A timeout or a poll error gives false without reading,
    // so a missing event ends a test loop instead of hanging it.
    if (::poll(&p, 1, 20000) <= 0) return false;
    return pair_.Read(code, body);
  }
  // The state of the next sync-state event; -1 when none came.
  int NextState() {
    int32_t code = 0;
    std::string body;
    while (Read(&code, &body)) {
      // Only frames with code 0x2000 carry a state. Any other frame is skipped, and reading goes
      // on under a fresh 20 s deadline for each frame.
      if (code != 0x2000) continue;
      Json::Value v;
      // json::Parse returns an error value, so a true result means the body is not JSON, which is
      // reported as -1 like a missing event.
      if (json::Parse(body, &v)) return -1;
      return v["state"].asInt();
    }
    return -1;
  }
  // Frames until `pred` holds for one (code, body); false at the deadline.
  template <class Pred>
  bool WaitFor(Pred pred, std::vector<std::pair<int32_t, std::string>>* seen = nullptr) {
    int32_t code = 0;
    std::string body;
    while (Read(&code, &body)) {
      // `seen` gets every frame read, the matching one included, so a failed wait can print what
      // did come.
      if (seen) seen->emplace_back(code, body);
      if (pred(code, body)) return true;
    }
    return false;
  }

 private:
  // Shares the fixture's channel, which keeps the channel alive until this subscriber is gone.
  std::shared_ptr<ipc::connectpoints::ConnectPoints> cps_;
  int64_t fd_ = 0;
  ipc_test::ServedPair pair_;
};

class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    // The pid and a per-process counter give each test its own folder. remove_all clears anything
    // left under that name before the data folder is made.
    dir_ = std::filesystem::temp_directory_path() / ("mivo-engine-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "data");
  }
  ~Fixture() override {
    // Stop comes before the folder is removed, so the engine and channel are gone before their
    // database file is deleted.
    Stop();
    std::filesystem::remove_all(dir_);
  }

  static int& counter() {
    // A function-local static, counted across every fixture built in this process.
    static int n = 0;
    return n;
  }

  std::string dbfile() const { return (dir_ / "data" / "mivod.db").string(); }
  std::filesystem::path dir() const { return dir_; }

  se::GlobalConfig Config() {
    se::GlobalConfig c;
    c.Agent = "mivo-engine-0.9.29-test";
    c.Mihost = cloud.host_url();
    c.Dbfile = dbfile();
    c.Quit = [this] { ++quits; };
    // WaitExp, RFSWatchExp and NetworkRetryExp are in the engine's duration units; a test can
    // scale them from se::kSecond.
    c.WaitExp = 50'000'000;
    c.RFSWatchExp = 200'000'000;
    c.NetworkRetryExp = 100'000'000;
    c.ClientId = "7c3e19a0b5d24f6e8a1c0d9b2e4f7a6c5b3d1e08";
    c.Maxchans = 2;
    // Quit and Exit only count calls and keep the last status, so the test process survives them
    // and tests can check the counters.
    c.Exit = [this](int status) {
      exitStatus = status;
      ++exits;
    };
    return c;
  }

  ipc::connectpoints::ConnectPoints& cps() {
    // Made lazily with New(0) and then kept, so a Subscribe before Start listens on the same
    // channel that Start hands to the engine.
    if (!cps_) cps_ = ipc::connectpoints::New(0);
    return *cps_;
  }

  std::unique_ptr<Events> Subscribe(int32_t mask) { cps();
    return std::make_unique<Events>(cps_, mask); }

  void Start(se::GlobalConfig c) {
    cps();
    auto [eng, e] = se::New(cps_, std::move(c));
    // On an error the ASSERT returns from this function, leaving `engine` and `pair_` as they
    // were.
    ASSERT_FALSE(e) << e;
    engine = eng;
    // The pair is served only after the engine exists, and Call sends its commands over it.
    pair_ = std::make_unique<ipc_test::ServedPair>(*cps_);
  }
  void Start() { Start(Config()); }

  void Stop() {
    // Shuts the channel down first, then drops the pair, engine and channel. A second call, as the
    // destructor makes after a test's own Stop, finds cps_ null and only resets empty pointers.
    if (cps_) cps_->OnShutdown();
    pair_.reset();
    engine.reset();
    cps_.reset();
  }

  Reply Call(int32_t code, const std::string& body = "") {
    Reply r;
    pair_->Send(code, body);
    pollfd p{pair_->fd, POLLIN, 0};
    // Allows up to 30 s for the reply. The read still runs if poll fails, so the failure shows in
    // both expectations.
    EXPECT_GT(::poll(&p, 1, 30000), 0) << "no reply to " << code;
    EXPECT_TRUE(pair_->Read(&r.code, &r.body));
    // A body that does not parse leaves json null. For example, R"("not started")" becomes a JSON
    // string, while "" is not parsed at all.
    if (!r.body.empty() && json::Parse(r.body, &r.json)) r.json = Json::Value();
    return r;
  }

  // The engine's settings as stored (call after Stop).
  std::map<std::string, std::string> ReadSettings() {
    std::map<std::string, std::string> kv;
    auto [conn, e] = sqlite::Open(dbfile());
    EXPECT_FALSE(e) << e;
    if (e) return kv;
    {
      // The inner scope ends the Database and config before the connection is closed.
      auto db = std::make_shared<zse::Database>(conn.get());
      auto [cfg, ce] = zse::OpenConf(db);
      EXPECT_FALSE(ce) << ce;
      // Only these four keys are read. A key that cfg.Get reports an error for is left out of the
      // map, so count() tells whether it was stored.
      for (const char* k : {"rt", "sd", "u", "d"}) {
        std::string v;
        if (!cfg.Get(k, &v)) kv[k] = v;
      }
    }
    conn->Close();
    return kv;
  }

  void PutSetting(const std::string& key, const std::string& value) {
    auto [conn, e] = sqlite::Open(dbfile());
    ASSERT_FALSE(e) << e;
    {
      auto db = std::make_shared<zse::Database>(conn.get());
      // Opens the store with zse::kDbSerial so a value can be written before the engine has ever
      // run.
      auto [cfg, ce] = zse::OpenConfig(db, zse::kDbSerial);
      ASSERT_FALSE(ce) << ce;
      ASSERT_FALSE(cfg.Put(key, value));
    }
    conn->Close();
  }

  void StoreToken(const std::string& rt) {
    // Encrypts with the same default pass phrase the engine uses, so a token stored before Start
    // is found by the engine at start-up.
    auto [stored, e] = encryptor::Encryptor(se::kDefaultPassPhrase).EncodeString(rt);
    ASSERT_FALSE(e) << e;
    PutSetting("rt", stored);
  }

  mivotest::DevCloud cloud;
  std::shared_ptr<se::Engine> engine;
  // Atomics, because the Quit and Exit callbacks are run by the engine's threads while the test
  // thread reads them.
  std::atomic<int> quits{0};
  std::atomic<int> exits{0};
  std::atomic<int> exitStatus{0};

 private:
  std::filesystem::path dir_;
  std::shared_ptr<ipc::connectpoints::ConnectPoints> cps_;
  std::unique_ptr<ipc_test::ServedPair> pair_;
};

}  // namespace se_test
