// The daemon's event firer and event channel on one side of a real socket,
// the client's event reader and dispatcher on the other: what one side
// writes, the other reads back into the same record.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "client/enginelink/events.h"
#include "common/api_se.h"
#include "common/wire.h"
#include "daemon/ipc/api_se.h"
#include "daemon/ipc/connectpoints.h"
#include "daemon/ipc/ipc.h"
#include "daemon/ipc/unixsock.h"
#include "daemon/se/firer.h"
#include "daemon/zse/zse.h"
#include "testing/until.h"

// A record shows as its wire text when a check fails.
namespace api::se {
// Googletest looks up PrintTo in the record's own namespace, so a failed comparison of the record
// vectors prints each record as compact JSON.
template <wire::Record T>
void PrintTo(const T& r, std::ostream* os) {
  *os << wire::Compact(wire::ToJson(r));
}
}  // namespace api::se

namespace {

using namespace std::chrono_literals;

// Everything the client's handler was given, in order.
class Received : public cp::ISyncEventHandler {
 public:
  // Each override goes through Add because the dispatcher calls it on the reading thread while the
  // test thread polls Get.
  void OnStartSync() override { Add([](Got& g) { g.starts++; }); }
  void OnFinishSync() override { Add([](Got& g) { g.finishes++; }); }
  void OnStartSyncFile(const api::se::StartSyncFileEvent& e) override {
    // The record lives only for the call. push_back copies it while Add runs the lambda, before
    // OnStartSyncFile returns.
    Add([&](Got& g) { g.startFile.push_back(e); });
  }
  void OnFinishSyncFile(const api::se::FinishSyncFileEvent& e) override {
    Add([&](Got& g) { g.finishFile.push_back(e); });
  }
  void OnMkdir(const api::se::MkdirEvent& e) override { Add([&](Got& g) { g.mkdir.push_back(e); }); }
  void OnMove(const api::se::MoveEvent& e) override { Add([&](Got& g) { g.move.push_back(e); }); }
  void OnDelete(const api::se::DeleteEvent& e) override { Add([&](Got& g) { g.del.push_back(e); }); }
  void OnState(int32_t s) override { Add([&](Got& g) { g.states.push_back(s); }); }

  // calls counts handler calls of every kind, so one number tells when all fired events have
  // arrived.
  struct Got {
    int starts = 0, finishes = 0, calls = 0;
    std::vector<api::se::StartSyncFileEvent> startFile;
    std::vector<api::se::FinishSyncFileEvent> finishFile;
    std::vector<api::se::MkdirEvent> mkdir;
    std::vector<api::se::MoveEvent> move;
    std::vector<api::se::DeleteEvent> del;
    std::vector<int32_t> states;
  };
  // Returns a copy taken under the lock, a consistent snapshot even while the reader may still be
  // adding.
  Got Get() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  // The record and the counter change in one locked step, so calls never runs ahead of what it
  // counts.
  template <class F>
  void Add(F f) {
    std::lock_guard<std::mutex> g(mu_);
    f(got_);
    got_.calls++;
  }
  std::mutex mu_;
  Got got_;
};

TEST(DaemonEvents, EveryEventTheDaemonFiresReachesTheClientAsTheSameRecord) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char t[] = "/tmp/daemon_events_test.XXXXXX";
  ASSERT_NE(::mkdtemp(t), nullptr);
  const std::string dir = t, path = dir + "/mivo.engine";
  auto cps = ipc::connectpoints::New(0);
  auto [l, e] = unixsock::Listen("unix", path);
  ASSERT_FALSE(e) << e;
  // Serve blocks, so it runs on its own thread. Stop and join end it after the client is done.
  ipc::Server server(std::move(l), cps);
  std::thread serving([&] { server.Serve(); });

  cp::Client client(path);
  ASSERT_TRUE(client.Connect());
  // Waits until the daemon has registered the client's all-events subscription. An event fired
  // before that would reach no one.
  ASSERT_TRUE(mivotest::Until(10s, [&] { return cps->Wanted(api::se::kEventDelete); }));
  Received got;
  cp::SyncEventDispatcher dispatcher(&got);
  // ReadEvents blocks until Cancel, so it runs on its own thread.
  std::thread reading([&] { client.ReadEvents(&dispatcher); });

  // The engine's own path for file and entry events, and for states.
  se::SyncEventFirer firer([&](int32_t type, const Json::Value* body) {
    // Events without a body go out as frames of length zero, and the dispatcher sees them with a
    // null body.
    if (body) cps->Fire(type, *body);
    else cps->Fire(type);
  });
  // A space, a non-ASCII letter and quotes test escaping across the whole round trip.
  const std::string name = "/dir é/a \"b\".txt";
  firer.OnStartSync(zse::kModePull);
  firer.OnStartSyncFile(zse::kModePull, "id-1", name);
  firer.OnFinishSyncFile(zse::kModePull, "id-1", name, zse::kResultDone, nullptr);
  // Done with an error arrives as code 0 with the error's text, as checked below. The earlier done
  // without an error gives code 2.
  firer.OnFinishSyncFile(zse::kModePush, "id-2", "/b", zse::kResultDone, err::New("boom"));
  firer.OnMkdir(zse::kModePush, "/d", zse::kResultDone, nullptr);
  firer.OnMove(zse::kModePull, "/a", "/b", zse::kResultRetry, err::New("later"));
  firer.OnDelete(zse::kModePush, "/c", zse::kResultDone, nullptr);
  firer.OnFinishSync(zse::kModePull);
  // Fired through the connect points directly, without going through the firer.
  cps->Fire(api::se::kEventSyncStateChanged, api::se::SyncStateChangedEvent{api::se::SyncState::kUnauthorized});

  // 9 calls: sync start and finish, one file start, two file finishes, mkdir, move, delete and one
  // state.
  ASSERT_TRUE(mivotest::Until(10s, [&] { return got.Get().calls == 9; })) << got.Get().calls;
  const Received::Got g = got.Get();
  EXPECT_EQ(g.starts, 1);
  EXPECT_EQ(g.finishes, 1);
  using namespace api::se;
  EXPECT_EQ(g.startFile, (std::vector<StartSyncFileEvent>{{"id-1", name, kTypeDownload}}));
  // The pull mode maps to kTypeDownload and push to kTypeUpload. Done without an error gives code
  // 2 and an empty error.
  EXPECT_EQ(g.finishFile, (std::vector<FinishSyncFileEvent>{{"id-1", name, "", 2, kTypeDownload},
                                                            {"id-2", "/b", "boom", 0, kTypeUpload}}));
  EXPECT_EQ(g.mkdir, (std::vector<MkdirEvent>{{"/d", "", 2, kTypeUpload}}));
  // A retry arrives as code 1, keeping its error text.
  EXPECT_EQ(g.move, (std::vector<MoveEvent>{{"/a", "/b", "later", 1, kTypeDownload}}));
  EXPECT_EQ(g.del, (std::vector<DeleteEvent>{{"/c", "", 2, kTypeUpload}}));
  EXPECT_EQ(g.states, (std::vector<int32_t>{SyncState::kUnauthorized}));

  // Cancel first, so the blocked read ends. Then the server stops, and the temporary directory is
  // removed last.
  client.Cancel();
  reading.join();
  server.Stop();
  serving.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
