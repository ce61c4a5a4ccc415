#include "client/enginelink/syncengine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/init.h>

#include <atomic>
#include <filesystem>

#include "client/enginelink/async.h"
#include "client/enginelink/fake_daemon.h"

namespace {

using linktest::FakeDaemon;
using linktest::Reply;
using linktest::Until;
using ::testing::ElementsAre;

class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { init_ = std::make_unique<wxInitializer>(); }
  void TearDown() override { init_.reset(); }
  std::unique_ptr<wxInitializer> init_;
};
const auto* const kWx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Records every state change in order.
class StateLog : public IEngineEventHandler {
 public:
  void OnEngineStateChanged(int32_t oldState, int32_t newState) override {
    std::lock_guard<std::mutex> g(mu);
    changes.emplace_back(oldState, newState);
  }
  std::vector<std::pair<int32_t, int32_t>> Get() {
    std::lock_guard<std::mutex> g(mu);
    return changes;
  }
  std::mutex mu;
  std::vector<std::pair<int32_t, int32_t>> changes;
};

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCommandTimeout(kRunningIoTimeoutMs);
    d.SetState(0);
    // No helper program is ever started by these tests: the programs do not
    // exist, and the pid files live in the fake's private folder.
    engine.SetProgramPaths({d.Dir() + "/no-daemon", d.Dir() + "/no-updater", d.Dir()});
  }
  void TearDown() override { SetCommandTimeout(kStartupIoTimeoutMs); }

  size_t Count(int32_t code) {
    size_t n = 0;
    for (auto c : d.Codes()) n += c == code;
    return n;
  }

  FakeDaemon d;
  FakeDaemon updater{"mivo.autoupdate"};
  // The engine's threads call the handler until the engine is gone: the
  // handler is made first, so that it goes last.
  StateLog log;
  SyncEngine engine{d.Path(), updater.Path()};
};

TEST_F(Facade, MapsTheDaemonsStates) {
  const std::pair<int32_t, int32_t> cases[] = {{0, STATE_READY},         {1, STATE_SYNCING},
                                               {2, STATE_INITIALIZING},  {3, STATE_UNAUTHORIZED},
                                               {4, STATE_NETWORK_ERROR}, {5, STATE_NOT_STARTED},
                                               {6, STATE_VERSION_TOO_OLD}, {7, STATE_UNKNOWN},
                                               {-1, STATE_UNKNOWN}};
  for (auto [daemon, ui] : cases) {
    d.SetState(daemon);
    EXPECT_EQ(engine.QueryState(), ui) << daemon;
  }
  d.Set(kCmdSyncState, Reply{.hangUp = true});
  EXPECT_EQ(engine.QueryState(), STATE_UNKNOWN);
  EXPECT_EQ(engine.GetState(), STATE_UNKNOWN);  // a query stores nothing
}

TEST_F(Facade, StartReadsStateAccountAndSubscribes) {
  d.SetState(1);
  d.Set(kCmdAccountInfo, Reply{200, R"({"userName":"ann","fullName":"Ann A","deviceName":"desk"})"});
  d.Set(kCmdAccountInfoEx, Reply{200, R"({"userName":"ann2","email":"a@x","activated":true})"});
  d.Set(kCmdQuotaUsage,
        Reply{200, R"({"spaceQuota":200,"spaceUsage":50,"throughputQuota":0,"throughputUsage":0})"});
  d.Set(kCmdSyncPaths, Reply{200, R"([{"remote":"/","local":"/home/ann/Mivo"},{"remote":"/b","local":"/b"}])"});
  SetCommandTimeout(kStartupIoTimeoutMs);
  ASSERT_TRUE(engine.Start(&log));
  EXPECT_EQ(CommandTimeout(), kRunningIoTimeoutMs);
  EXPECT_EQ(engine.GetState(), STATE_SYNCING);
  wxString user, email, device;
  bool activated = false;
  engine.GetAccountInfo(&user, &email, &device, &activated);
  EXPECT_EQ(user, "ann");  // the plain account info's name wins
  EXPECT_EQ(email, "a@x");
  EXPECT_EQ(device, "desk");
  EXPECT_TRUE(activated);
  double used = 0, quota = 0;
  engine.GetQuota(&used, &quota);
  EXPECT_DOUBLE_EQ(used, 25);
  EXPECT_DOUBLE_EQ(quota, 200);
  EXPECT_EQ(engine.GetSyncPath(), "/home/ann/Mivo");
  EXPECT_TRUE(d.WaitSubscriptions(1));
  EXPECT_THAT(log.Get(), ElementsAre(std::make_pair(STATE_UNKNOWN, STATE_SYNCING)));
}

TEST_F(Facade, AccountReadFailuresKeepOrEmptyTheValues) {
  d.Set(kCmdAccountInfo, Reply{200, R"({"userName":"ann","fullName":"A","deviceName":"desk"})"});
  d.Set(kCmdAccountInfoEx, Reply{200, R"({"userName":"ann","email":"a@x","activated":true})"});
  ASSERT_EQ(engine.UpdateAccount(), 0);
  // The state command fails: nothing changes.
  d.Set(kCmdSyncState, Reply{500, ""});
  EXPECT_EQ(engine.UpdateAccount(), 500);
  wxString user, email, device;
  bool activated = false;
  engine.GetAccountInfo(&user, &email, &device, &activated);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(email, "a@x");
  // A later command fails: its values are emptied.
  d.SetState(0);
  d.Set(kCmdAccountInfoEx, Reply{401, ""});
  EXPECT_EQ(engine.UpdateAccount(), 0);
  engine.GetAccountInfo(&user, &email, &device, &activated);
  EXPECT_EQ(user, "ann");
  EXPECT_EQ(email, "");
  EXPECT_FALSE(activated);
}

TEST_F(Facade, StartWithTheDaemonUnreachableStoresNothing) {
  d.Stop();
  ASSERT_TRUE(engine.Start(&log));
  EXPECT_EQ(engine.GetState(), STATE_UNKNOWN);
  EXPECT_TRUE(log.Get().empty());
}

TEST_F(Facade, PollSpacesProgressAndStateQueries) {
  int64_t now = 1000;
  engine.SetClock([&] { return now; });
  engine.Poll();
  EXPECT_EQ(Count(kCmdMetric), 0u);  // polling is off until enabled
  engine.SetPollEnabled(true);
  struct Step {
    int64_t at;
    size_t metrics, states;  // totals so far; every progress read asks the state too
  };
  const Step steps[] = {{1000, 1, 2}, {1000, 1, 2}, {1001, 2, 3}, {1002, 3, 4}, {1003, 4, 6}, {1005, 5, 7},
                        {1006, 6, 9}, {990, 7, 11}, {991, 8, 12}};  // a clock set back polls both again
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at);
    now = s.at;
    engine.Poll();
    EXPECT_EQ(Count(kCmdMetric), s.metrics);
    EXPECT_EQ(Count(kCmdSyncState), s.states);
  }
  EXPECT_EQ(engine.GetState(), STATE_READY);
}

TEST_F(Facade, PollLeavesTransitionalStatesAndPausesAlone) {
  int64_t now = 0;
  engine.SetClock([&] { return now; });
  engine.SetPollEnabled(true);
  engine.SetState(STATE_STOPPING);
  d.Set(kCmdSyncState, Reply{.hangUp = true});
  engine.Poll();
  now += 3;
  engine.Poll();
  EXPECT_EQ(engine.GetState(), STATE_STOPPING);
  EXPECT_EQ(Count(kCmdQuit), 0u);  // nothing restarted
  // Version too old is shown and never restarts the daemon.
  d.SetState(6);
  engine.SetState(STATE_READY);
  for (int i = 0; i < 3; ++i, now += 3) engine.Poll();
  EXPECT_EQ(engine.GetState(), STATE_VERSION_TOO_OLD);
  EXPECT_EQ(Count(kCmdQuit), 0u);
}

// An update step never puts back the state it found: whatever was stored
// while it ran (an operation's own state, its end, a poll's reading) is
// newer and stays.
TEST_F(Facade, UpdateStepsLeaveTheStateStoredMeanwhile) {
  updater.Set(kCmdUpdaterState, Reply{200, R"({"state":0})"});
  updater.Set(kCmdUpdaterCheckVersion, Reply{200, R"({"version":"9.9.9.9"})", 300});
  const struct {
    const char* name;
    int32_t atEntry, meanwhile, after;
  } cases[] = {
      {"a pause ends during the check", STATE_PAUSING, STATE_PAUSED, STATE_PAUSED},
      {"a pause starts during the check", STATE_READY, STATE_PAUSING, STATE_PAUSING},
      {"a pause runs its course during the check", STATE_READY, STATE_PAUSED, STATE_PAUSED},
      {"a poll changes the state", STATE_SYNCING, STATE_READY, STATE_READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updater.ClearRequests();
    engine.SetState(c.atEntry);
    std::thread change([&] {
      updater.WaitRequests(kCmdUpdaterCheckVersion, 1);
      engine.SetState(c.meanwhile);
    });
    wxString version, text;
    EXPECT_TRUE(engine.CheckUpdate(&version, &text, "beta"));
    change.join();
    EXPECT_EQ(engine.GetState(), c.after);
  }
}

// The user pauses while an update downloads: the pause stops the updater and
// the daemon, and the download's end leaves the state paused; the polls,
// held while paused, never correct a wrong one.
TEST_F(Facade, APauseDuringADownloadLeavesTheStatePaused) {
  engine.Start(&log);
  engine.SetPollEnabled(true);
  ASSERT_EQ(engine.GetState(), STATE_READY);
  updater.Set(kCmdUpdaterState, Reply{200, R"({"state":4})"});
  std::atomic<bool> downloaded{true};
  std::thread download([&] { downloaded = engine.DownloadUpdate("/tmp/x", "beta", "9.9.9.9"); });
  ASSERT_TRUE(updater.WaitRequests(kCmdUpdaterState, 2));  // the download is being polled
  std::thread gone([&] {
    d.WaitRequests(kCmdQuit, 1);
    d.Set(kCmdSyncState, Reply{.hangUp = true});
  });
  ASSERT_EQ(engine.PauseAsync(), kAsyncStarted);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  gone.join();
  ASSERT_EQ(engine.GetState(), STATE_PAUSED);
  EXPECT_TRUE(updater.WaitRequests(kCmdUpdaterQuit, 1));
  // The download ends only now: its updater is gone.
  updater.Set(kCmdUpdaterState, Reply{.hangUp = true});
  download.join();
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
  EXPECT_TRUE(engine.IsPaused());
  engine.Poll();
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
}

// A download the user cancels stops waiting at once, and the updater's
// download ends with the updater.
TEST_F(Facade, ACancelledDownloadEndsTheWaitAndTheUpdater) {
  updater.Set(kCmdUpdaterState, Reply{200, R"({"state":4})"});
  std::atomic<bool> cancel{false};
  std::thread user([&] {
    updater.WaitRequests(kCmdUpdaterState, 3);  // the download has been polled
    cancel = true;
  });
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(engine.DownloadUpdate("/tmp/x", "beta", "9.9.9.9", &cancel));
  user.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_TRUE(updater.WaitRequests(kCmdUpdaterQuit, 1));
}

TEST_F(Facade, EventReactionsNeverOverwriteATransitionalState) {
  engine.SetState(STATE_LOGGING_IN);
  engine.OnStartSync();
  engine.OnFinishSync();
  engine.OnFinishSyncFile(api::se::FinishSyncFileEvent{"1", "/a", "", 2, 17});
  engine.OnState(1);
  EXPECT_EQ(engine.GetState(), STATE_LOGGING_IN);
  // A sign-out the daemon asked for still runs; the state stays the
  // operation's until its callback.
  engine.OnState(5);
  EXPECT_EQ(Count(kCmdLogout), 1u);
  EXPECT_EQ(engine.GetState(), STATE_LOGGING_IN);
  engine.SetState(STATE_READY);
  d.SetState(1);
  engine.OnStartSync();
  EXPECT_EQ(engine.GetState(), STATE_SYNCING);
}

TEST_F(Facade, TwoUnknownStatePollsInARowRestartTheDaemon) {
  int64_t now = 0;
  engine.SetClock([&] { return now; });
  engine.SetPollEnabled(true);
  engine.SetState(STATE_READY);
  d.SetState(7);  // a state this client does not know
  engine.Poll();
  EXPECT_EQ(engine.GetState(), STATE_UNKNOWN);
  EXPECT_EQ(Count(kCmdQuit), 0u);
  EXPECT_FALSE(engine.DaemonNotRunning());
  now += 3;
  engine.Poll();  // the restart stops the daemon first; the program is missing here
  EXPECT_EQ(Count(kCmdQuit), 1u);
  EXPECT_EQ(engine.GetState(), STATE_UNKNOWN);
  wxString reason;
  EXPECT_TRUE(engine.DaemonNotRunning(&reason));
  EXPECT_THAT(std::string(reason.utf8_str()), ::testing::HasSubstr("no-daemon"));
  // Failed restarts are tried again after a pause that doubles each time.
  const struct {
    int64_t wait;
    size_t quits;
  } steps[] = {{3, 1}, {3, 1}, {4, 2}, {10, 2}, {10, 3}, {39, 3}, {3, 4}};
  for (const auto& step : steps) {
    now += step.wait;
    SCOPED_TRACE(now);
    engine.Poll();
    EXPECT_EQ(Count(kCmdQuit), step.quits);
  }
  // A daemon that answers again ends the not-running state and the pauses.
  d.SetState(0);
  now += 3;
  engine.Poll();
  EXPECT_EQ(engine.GetState(), STATE_READY);
  EXPECT_FALSE(engine.DaemonNotRunning());
}

// A restart attempt against a daemon that never answers takes long itself:
// the pause before the next one counts from the attempt's end.
TEST_F(Facade, TheRestartPauseCountsFromTheFailedAttemptsEnd) {
  int64_t base = 0;
  // Each attempt (it begins by asking the daemon to quit) takes 20 s.
  engine.SetClock([&] { return base + 20 * static_cast<int64_t>(Count(kCmdQuit)); });
  engine.SetPollEnabled(true);
  engine.SetState(STATE_READY);
  d.SetState(7);
  engine.Poll();
  base = 3;
  engine.Poll();  // the first attempt: from 3 to 23
  ASSERT_EQ(Count(kCmdQuit), 1u);
  const struct {
    int64_t base;
    size_t quits;
  } steps[] = {{6, 1}, {12, 1}, {15, 2}};  // 26, 32: within the 10 s after 23; 35: due
  for (const auto& step : steps) {
    base = step.base;
    SCOPED_TRACE(base);
    engine.Poll();
    EXPECT_EQ(Count(kCmdQuit), step.quits);
  }
}

TEST_F(Facade, RecentList) {
  for (int i = 0; i < 11; ++i) engine.AddRecent(wxString::Format("/f%d", i));
  auto r = engine.GetRecent();
  ASSERT_EQ(r.size(), 10u);
  EXPECT_EQ(r.front(), "/f10");
  EXPECT_EQ(r.back(), "/f1");  // the oldest went
  engine.AddRecent("/f5");
  r = engine.GetRecent();
  EXPECT_EQ(r.size(), 10u);
  EXPECT_EQ(r.front(), "/f5");
  EXPECT_EQ(std::count(r.begin(), r.end(), "/f5"), 1);
  engine.RemoveRecent("/F5");  // exact, case-sensitive
  EXPECT_EQ(engine.GetRecent().front(), "/f5");
  engine.RemoveRecent("/f5");
  EXPECT_EQ(engine.GetRecent().front(), "/f10");
}

TEST_F(Facade, EventReactions) {
  using api::se::DeleteEvent;
  using api::se::FinishSyncFileEvent;
  using api::se::MoveEvent;
  engine.OnFinishSyncFile(FinishSyncFileEvent{"1", "/a \xc3\xa9", "", 2, 17});
  engine.OnFinishSyncFile(FinishSyncFileEvent{"2", "/failed", "x", 3, 17});  // counted, not listed
  engine.OnMove(MoveEvent{"/not-listed", "/b", "", 2, 17});
  engine.OnMove(MoveEvent{"/b", "/c", "", 3, 17});  // not done: nothing
  engine.OnDelete(DeleteEvent{"/gone", "", 2, 17});
  auto r = engine.GetRecent();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "/b");
  EXPECT_EQ(r[1], wxString::FromUTF8("/a \xc3\xa9"));
  engine.OnDelete(DeleteEvent{"/b", "", 2, 17});
  EXPECT_EQ(engine.GetRecent().size(), 1u);
  EXPECT_EQ(engine.GetProgress().processedCount, 2);
  EXPECT_EQ(engine.GetState(), STATE_READY);  // finish events store the queried state
}

// Counts ENGINE_STATE_EVENTs delivered to a sink.
// Like the main frame, it tells the engine first that the event is handled.
class Sink : public wxEvtHandler {
 public:
  explicit Sink(SyncEngine& engine) {
    Bind(ENGINE_STATE_EVENT, [this, &engine](wxThreadEvent& e) {
      engine.StateEventHandled();
      ids.push_back(e.GetId());
    });
  }
  void Deliver() {
    bool any;
    {
      wxCriticalSectionLocker g(m_pendingEventsLock);
      any = m_pendingEvents && !m_pendingEvents->IsEmpty();
    }
    if (any) ProcessPendingEvents();
  }
  std::vector<int> ids;
};

TEST_F(Facade, DaemonStateEventsReachTheMainFrame) {
  Sink sink(engine);
  engine.SetStateEventSink(&sink);
  d.Set(kCmdAccountInfoEx, Reply{200, R"({"userName":"ann","email":"a@x","activated":true})"});
  d.Set(kCmdAccountInfo, Reply{200, R"({"userName":"ann","fullName":"A","deviceName":"desk"})"});
  d.Set(kCmdSyncPaths, Reply{200, R"([{"remote":"/","local":"/m"}])"});
  ASSERT_TRUE(engine.Start(&log));
  ASSERT_TRUE(d.WaitSubscriptions(1));
  engine.AddRecent("/m/x");
  // 5 (not started): signed out, then the main frame hears of it.
  d.SetState(5);
  d.Push(0x2000, R"({"state":5})");
  ASSERT_TRUE(d.WaitRequests(kCmdLogout, 1));
  ASSERT_TRUE(Until([&] {
    sink.Deliver();
    return sink.ids.size() == 1;
  }));
  EXPECT_EQ(sink.ids[0], -1);
  EXPECT_TRUE(engine.GetRecent().empty());
  EXPECT_EQ(engine.GetSyncPath(), "");
  wxString user, email, device;
  bool activated = false;
  engine.GetAccountInfo(&user, &email, &device, &activated);
  EXPECT_EQ(user, "");
  EXPECT_EQ(device, "");
  EXPECT_EQ(email, "a@x");  // e-mail and verified flag stay
  EXPECT_TRUE(activated);
  EXPECT_EQ(engine.GetState(), STATE_NOT_STARTED);
  // 3 (unauthorized): only the event.
  d.Push(0x2000, R"({"state":3})");
  ASSERT_TRUE(Until([&] {
    sink.Deliver();
    return sink.ids.size() == 2;
  }));
  EXPECT_EQ(Count(kCmdLogout), 1u);
  // File events arrive on the event thread.
  d.Push(0x200, R"({"id":"9","path":"/m/new","error":"","code":2,"type":18})");
  ASSERT_TRUE(Until([&] { return !engine.GetRecent().empty(); }));
  EXPECT_EQ(engine.GetRecent().front(), "/m/new");
  engine.SetStateEventSink(nullptr);
}

// A daemon that repeats "signed out" faster than the GUI handles it: one
// sign-out and one pending event until the main frame has handled it.
TEST_F(Facade, RepeatedSignInEventsAreCoalescedUntilHandled) {
  Sink sink(engine);
  engine.SetStateEventSink(&sink);
  ASSERT_TRUE(engine.Start(&log));
  ASSERT_TRUE(d.WaitSubscriptions(1));
  d.SetState(5);
  for (int i = 0; i < 200; ++i) d.Push(0x2000, i % 2 ? R"({"state":3})" : R"({"state":5})");
  // Events are handled in order: once this one is in, the flood is too.
  d.Push(0x200, R"({"id":"9","path":"/m/mark","error":"","code":2,"type":18})");
  ASSERT_TRUE(Until([&] { return !engine.GetRecent().empty(); }));
  EXPECT_EQ(Count(kCmdLogout), 1u);
  sink.Deliver();
  EXPECT_EQ(sink.ids.size(), 1u);
  // Handled: the next one signs out and reaches the frame again.
  d.Push(0x2000, R"({"state":5})");
  ASSERT_TRUE(d.WaitRequests(kCmdLogout, 2));
  ASSERT_TRUE(Until([&] {
    sink.Deliver();
    return sink.ids.size() == 2;
  }));
  engine.SetStateEventSink(nullptr);
}

TEST_F(Facade, EventThreadResubscribesAfterTheDaemonHangsUp) {
  ASSERT_TRUE(engine.Start(&log));
  ASSERT_TRUE(d.WaitSubscriptions(1));
  d.HangUpAll();
  ASSERT_TRUE(d.WaitSubscriptions(2));
  d.Push(0x200, R"({"id":"9","path":"/after","error":"","code":2,"type":18})");
  EXPECT_TRUE(Until([&] { return !engine.GetRecent().empty(); }));
}

// The subscription counts once the daemon has answered it, and no longer
// once the daemon is gone.
TEST_F(Facade, EventsSubscribedFollowsTheDaemonsAnswer) {
  EXPECT_FALSE(engine.EventsSubscribed());
  ASSERT_TRUE(engine.Start(&log));
  ASSERT_TRUE(Until([&] { return engine.EventsSubscribed(); }));
  d.Stop();
  EXPECT_TRUE(Until([&] { return !engine.EventsSubscribed(); }));
}

TEST_F(Facade, EventLoopRetriesEverySecondUntilStopped) {
  d.Stop();
  cp::Client client(d.Path());
  int sleeps = 0;
  std::vector<int> asked;
  RunEventLoop(&engine, &client, [&](int ms) {
    asked.push_back(ms);
    return ++sleeps < 3;
  });
  EXPECT_THAT(asked, ElementsAre(1000, 1000, 1000));
}

TEST_F(Facade, GetUrlOpensOnlyTheAddressThatWasSent) {
  struct Case {
    const char* reply;
    int32_t want;
    const char* url;
  };
  const Case cases[] = {
      {R"({"url":"https://mivo.example/start?token=abc"})", kOpOk, "https://mivo.example/start?token=abc"},
      {R"({"url":"https://evil.example/start"})", kOpFailed, "unchanged"},
      {R"({"url":"file:///etc/passwd"})", kOpFailed, "unchanged"},
      {R"({"url":7})", kOpFailed, "unchanged"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply);
    d.Set(kCmdQuickOpen, Reply{200, tc.reply});
    wxString out = "unchanged";
    EXPECT_EQ(engine.GetUrl("https://mivo.example/start", &out), tc.want);
    EXPECT_EQ(out, tc.url);
  }
  d.Set(kCmdQuickOpen, Reply{200, R"({"url":"file:///x"})"});
  wxString out = "unchanged";
  EXPECT_EQ(engine.GetUrl("file:///x", &out), kOpFailed);  // never anything but http(s)
}

TEST_F(Facade, LoginRunsOnTheOperationThreadWithItsStateFirst) {
  engine.Start(&log);
  d.SetState(3);
  d.Set(kCmdLogin, Reply{401, "\"bad password\"", 300});
  ASSERT_EQ(engine.LoginAsync("ann", "wrong", "desk"), kAsyncStarted);
  EXPECT_EQ(engine.GetState(), STATE_LOGGING_IN);
  EXPECT_EQ(engine.LoginAsync("ann", "wrong", "desk"), kAsyncBusy);
  EXPECT_EQ(engine.LogoutAsync(), kAsyncBusy);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  EXPECT_TRUE(engine.WaitStateChange(STATE_LOGGING_IN));
  EXPECT_EQ(engine.GetState(), STATE_UNAUTHORIZED);
  EXPECT_THAT(log.Get(), ElementsAre(std::make_pair(STATE_UNKNOWN, STATE_READY),
                                     std::make_pair(STATE_READY, STATE_LOGGING_IN),
                                     std::make_pair(STATE_LOGGING_IN, STATE_UNAUTHORIZED)));
  EXPECT_EQ(Count(kCmdLogin), 1u);
  EXPECT_TRUE(engine.WaitStateValue());
}

// A sign-in run as an operation keeps its state until the callback has run:
// the callback records the result, and whoever waits for the state to change
// then reads this sign-in's result, whether it succeeded or failed.
TEST_F(Facade, ASignInsStateLastsUntilItsCallbackHasRun) {
  struct Seen : IAsyncCallback {
    SyncEngine* engine = nullptr;
    std::atomic<int32_t> state{STATE_NONE}, result{-1};
    std::unique_ptr<IAsyncCallback> next;
    void OnComplete(int32_t r) override {
      state = engine->GetState();
      result = r;
      next->OnComplete(r);
    }
  };
  const struct {
    const char* name;
    Reply login;
    int32_t daemonState, result, finalState;
  } cases[] = {
      {"accepted", Reply{200, "{}"}, 0, kOpOk, STATE_READY},
      {"refused", Reply{401, "\"bad password\""}, 3, kOpFailed, STATE_UNAUTHORIZED},
  };
  engine.Start(nullptr);
  for (const auto& c : cases) {
    d.SetState(c.daemonState);
    d.Set(kCmdLogin, c.login);
    auto seen = std::make_unique<Seen>();
    Seen* s = seen.get();
    s->engine = &engine;
    s->next = DefaultAsyncCallback::Default(&engine);
    ASSERT_EQ(engine.RunAsync(std::make_unique<_AsyncLogin>(&engine, "ann", "pw", "desk"), std::move(seen),
                              STATE_LOGGING_IN),
              kAsyncStarted)
        << c.name;
    ASSERT_TRUE(Until([&] { return !engine.IsBusy(); })) << c.name;
    EXPECT_EQ(s->state, STATE_LOGGING_IN) << c.name;
    EXPECT_EQ(s->result, c.result) << c.name;
    EXPECT_EQ(engine.GetState(), c.finalState) << c.name;
  }
}

TEST_F(Facade, SyncNeedsAFolder) {
  EXPECT_EQ(engine.SyncAsync("/", ""), kAsyncFailed);
  EXPECT_FALSE(engine.IsBusy());
  EXPECT_EQ(engine.GetState(), STATE_UNKNOWN);
  d.Set(kCmdSyncPaths, Reply{200, R"([{"remote":"/","local":"/old"}])"});
  ASSERT_EQ(engine.SyncAsync("/", "/home/ann/Mivo"), kAsyncStarted);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  EXPECT_EQ(engine.GetSyncPath(), "/home/ann/Mivo");
  auto reqs = d.Requests();
  std::vector<std::string> bodies;
  for (const auto& r : reqs)
    if (r.code == kCmdUnsync || r.code == kCmdSync) bodies.push_back(std::to_string(r.code) + " " + r.body);
  EXPECT_THAT(bodies, ElementsAre("4105 {\"local\":\"/old\",\"remote\":\"/\"}\n",
                                  "4104 {\"local\":\"/home/ann/Mivo\",\"remote\":\"/\"}\n"));
  EXPECT_EQ(engine.GetState(), STATE_READY);
}

TEST_F(Facade, NamesThatAreNotUtf8KeepTheirBytesAndShowThemEscaped) {
  const std::string folder = "/home/ann/caf\xe9";
  d.Set(kCmdSyncPaths, Reply{200, "[{\"remote\":\"/\",\"local\":\"" + folder + "\"}]"});
  ASSERT_EQ(engine.UpdateAccount(), 0);
  EXPECT_EQ(WideToUtf8(engine.GetSyncPath()), folder);
  EXPECT_EQ(ShownText(engine.GetSyncPath()), "/home/ann/caf\\xe9");
  // The stored folder goes back to the daemon byte for byte.
  ASSERT_EQ(engine.SyncAsync("/", ""), kAsyncStarted);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  std::vector<std::string> synced;
  for (const auto& req : d.Requests())
    if (req.code == kCmdSync) synced.push_back(req.body);
  EXPECT_THAT(synced, ElementsAre("{\"local\":\"" + folder + "\",\"remote\":\"/\"}\n"));

  engine.OnFinishSyncFile(api::se::FinishSyncFileEvent{"1", "/caf\xe9.txt", "", 2, 17});
  engine.OnFinishSyncFile(api::se::FinishSyncFileEvent{"2", "/caf\xe8.txt", "", 2, 17});
  auto r = engine.GetRecent();
  ASSERT_EQ(r.size(), 2u);  // two names, told apart by their bytes
  EXPECT_EQ(ShownText(r[0]), "/caf\\xe8.txt");
  EXPECT_EQ(WideToUtf8(r[1]), "/caf\xe9.txt");
  engine.OnDelete(api::se::DeleteEvent{"/caf\xe8.txt", "", 2, 17});
  ASSERT_EQ(engine.GetRecent().size(), 1u);
  EXPECT_EQ(ShownText(engine.GetRecent()[0]), "/caf\\xe9.txt");
  // Valid UTF-8 is shown as it stands.
  EXPECT_EQ(ShownText(Utf8ToWide("/a \xc3\xa9")), wxString::FromUTF8("/a \xc3\xa9"));
  EXPECT_EQ(WideToUtf8(Utf8ToWide("/a \xc3\xa9")), "/a \xc3\xa9");
}

// The daemon's stop asks it to quit, then waits while it still answers: for
// the time a launched daemon has to answer and no longer, however slowly
// it answers. A pause asked meanwhile waits for the stop's lock, then stops
// the daemon itself; both are done well within the test's deadline.
TEST_F(Facade, AStopWaitsForADaemonThatAnswersSlowlyOnlyForAWhile) {
  const struct {
    const char* name;
    Reply state;    // the daemon's answer to every state query after the quit
    int timeoutMs;  // the command time-out
  } cases[] = {
      {"answers each query a second late", Reply{200, R"({"state":0})", 1000}, kRunningIoTimeoutMs},
      // A request would wait ten minutes for the rest of its answer.
      {"never finishes an answer", Reply{.raw = "\xef\x9a"}, 600000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCommandTimeout(c.timeoutMs);
    FakeDaemon daemon;
    daemon.Set(kCmdSyncState, c.state);
    SyncEngine e{daemon.Path(), updater.Path()};
    e.SetProgramPaths({daemon.Dir() + "/no-daemon", daemon.Dir() + "/no-updater", daemon.Dir()});
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
      e.StopDaemon();
      stopped = true;
    });
    // The stop has asked the daemon to quit and waits for it to let go.
    EXPECT_TRUE(daemon.WaitRequests(kCmdSyncState, 1));
    EXPECT_EQ(e.PauseAsync(), kAsyncStarted);
    EXPECT_TRUE(Until([&] { return stopped && !e.IsBusy(); }, std::chrono::seconds(30)));
    EXPECT_EQ(daemon.Codes().front(), kCmdQuit);
    daemon.Stop();  // ends whatever still waits on it
    stop.join();
    Until([&] { return !e.IsBusy(); }, std::chrono::minutes(10));
  }
}

TEST_F(Facade, PauseStopsTheDaemonAndHoldsPolling) {
  engine.Start(&log);
  engine.SetPollEnabled(true);
  d.Set(kCmdQuit, Reply{200, "", 300});
  // Once asked to quit the daemon is gone.
  std::thread gone([&] {
    d.WaitRequests(kCmdQuit, 1);
    d.Set(kCmdSyncState, Reply{.hangUp = true});
  });
  ASSERT_EQ(engine.PauseAsync(), kAsyncStarted);
  EXPECT_EQ(engine.GetState(), STATE_PAUSING);
  EXPECT_TRUE(engine.IsPaused());
  EXPECT_EQ(engine.ResumeAsync(), kAsyncBusy);
  EXPECT_EQ(engine.GetState(), STATE_PAUSING);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  gone.join();
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
  EXPECT_TRUE(updater.WaitRequests(kCmdUpdaterQuit, 1));  // the updater was asked first
  size_t queries = Count(kCmdSyncState);
  engine.Poll();
  EXPECT_EQ(Count(kCmdSyncState), queries);
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
}

// The client's start-up restarts the daemon while the user may already have
// paused syncing: a pause that has ended keeps the daemon stopped and its
// state, and one under way keeps its state until its own stop and callback.
TEST_F(Facade, TheStartUpsRestartLeavesAPauseAlone) {
  engine.Start(&log);
  d.Set(kCmdQuit, Reply{.hangUp = true});
  std::thread gone([&] {
    d.WaitRequests(kCmdQuit, 1);
    d.Set(kCmdSyncState, Reply{.hangUp = true});
  });
  ASSERT_EQ(engine.PauseAsync(), kAsyncStarted);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  gone.join();
  ASSERT_EQ(engine.GetState(), STATE_PAUSED);
  d.SetState(0);  // a daemon would answer again
  size_t quits = Count(kCmdQuit);
  engine.RestartDaemonUnlessPaused();
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
  EXPECT_EQ(Count(kCmdQuit), quits);  // nothing was stopped or started
}

TEST_F(Facade, ARestartStoresNoReadingOverAPauseBegunMeanwhile) {
  engine.Start(&log);
  ASSERT_EQ(engine.GetState(), STATE_READY);
  // The restart's own stop finds no daemon to wait for, and its reading of
  // the state is slow: the pause begins while it waits for that reading.
  d.Set(kCmdQuit, Reply{.hangUp = true});
  d.Set(kCmdSyncState, Reply{200, R"({"state":0})", 800});
  size_t before = Count(kCmdSyncState);
  std::thread restart([&] { engine.RestartDaemon(); });
  ASSERT_TRUE(d.WaitRequests(kCmdSyncState, before + 1));
  ASSERT_EQ(engine.PauseAsync(), kAsyncStarted);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  restart.join();
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
  EXPECT_TRUE(engine.IsPaused());
}

// A poll round that asked the daemon before a pause and hears back after it
// has ended leaves the pause's state alone.
TEST_F(Facade, APollsReadingFromBeforeAPauseStaysOutOfIt) {
  engine.Start(&log);
  engine.SetPollEnabled(true);
  ASSERT_EQ(engine.GetState(), STATE_READY);
  d.Set(kCmdQuit, Reply{.hangUp = true});
  d.Set(kCmdSyncState, Reply{200, R"({"state":1})", 800});
  size_t before = Count(kCmdSyncState);
  std::thread poll([&] { engine.Poll(); });
  ASSERT_TRUE(d.WaitRequests(kCmdSyncState, before + 1));
  ASSERT_EQ(engine.PauseAsync(), kAsyncStarted);
  ASSERT_TRUE(Until([&] { return !engine.IsBusy(); }));
  poll.join();
  EXPECT_EQ(engine.GetState(), STATE_PAUSED);
}

}  // namespace
