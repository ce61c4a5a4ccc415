// mivod: the sync daemon.
//
// Threads: the main thread (start-up, then waits for the interrupt and
// quits), the signal thread (base::signal), the engine thread (start-up of
// the engine, then the socket's accept loop for the life of the process) and
// one thread per socket connection. The process ends with _exit so that no
// destructor runs while those threads may hold locks.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "daemon/base/log/log.h"
#include "daemon/base/osl/osl.h"
#include "daemon/base/signal/signal.h"
#include "daemon/entry/entry.h"
#include "daemon/entry/ignore.h"
#include "daemon/fsevh/fsevh.h"
#include "daemon/ipc/api_se.h"
#include "daemon/ipc/connectpoints.h"
#include "daemon/ipc/ipc.h"
#include "daemon/ipc/unixsock.h"
#include "daemon/named/named.h"
#include "daemon/onexit/onexit.h"
#include "daemon/se/engine.h"
#include "daemon/service/fs/fs.h"
#include "daemon/service/ios/channel.h"

namespace {

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// Ends the daemon with status 1 after saying why in the log and on
// standard error (the log's last lines may not reach a subscriber).
[[noreturn]] void Fatal(const std::string& why) {
  MLOG << why;
  std::fprintf(stderr, "mivod: %s\n", why.c_str());
  Exit(1);
}

// The engine as the entry fills its configuration.
se::GlobalConfig EngineConfig(const entry::GlobalConfig& c, const std::string& dataDir) {
  se::GlobalConfig g;
  g.Agent = c.Agent;
  g.Mihost = c.Mihost;
  g.Dbfile = c.Dbfile;
  auto rule = c.Ignore;
  g.Ignore = [rule](const std::string& root) -> se::IgnoreRule {
    if (!rule) return entry::IgnoreFor(root);
    return [rule, root](const std::string& path) { return rule(root, path); };
  };
  g.Quit = c.Quit;
  g.WaitExp = c.WaitExp;
  g.RFSWatchExp = c.RFSWatchExp;
  g.NetworkRetryExp = c.NetworkRetryExp;
  g.SyncDirChgto = c.SyncDirChgto;
  g.ClientId = c.ClientId;
  g.ClientSecret = c.ClientSecret;
  g.Maxchans = c.Maxchans;
  g.Failover = c.Failover;
  g.PassPhrase = entry::PassPhrase(dataDir, se::kDefaultPassPhrase);
  return g;
}

// The engine thread. Hands the engine over once the daemon serves (null
// would tell main that there is nothing to run), then serves the socket.
void engine(entry::Options opts, std::promise<std::shared_ptr<se::Engine>>& handover) {
  entry::Settings s = entry::BuildSettings(opts);

  auto [dataDir, e] = osl::GetAppDataDir(s.appName);
  if (e) {
    MLOG << "GetAppDataDir failed: " << e;
    Exit(-1);
  }

  ipc::connectpoints::MailBoxSize = 128;
  auto events = ipc::connectpoints::New(
      0, entry::LogAccessCode(dataDir, connectpoints::kDefaultLogAccessCode));

  // From here on log lines reach only subscribers holding the log-access code.
  auto writer = std::make_shared<ipc::connectpoints::Writer>(events);
  mlog::SetSink([writer](const std::string& line) { writer->Write(line.data(), line.size()); },
                [events] { return events->Wanted(::connectpoints::kLogEvent); });

  entry::GlobalConfig config = entry::BuildConfig(opts, s, dataDir, base::signal::Sigint);
  if (config.EventWaitExp > 0) fsevh::EventWaitTime = config.EventWaitExp;

  // Before the engine starts: without its socket the daemon cannot be
  // reached, so it ends at once and says why.
  auto [listener, le] = unixsock::Listen("unix", entry::kAddress);
  if (le) Fatal("Cannot listen on the daemon's socket: " + le.Text());

  MLOG << "Connect to MI server - " << config.Mihost;
  std::cout << "Running sync engine ..." << std::endl;

  // Registers its command handlers on `events` before the socket is served.
  auto [eng, ne] = se::New(events, EngineConfig(config, dataDir));
  if (ne) MLOG << "se.New failed: " << ne;
  handover.set_value(eng);

  err::Error se = ipc::Serve(std::move(listener), events);
  Fatal("Serving the daemon's socket failed: " + se.Text());
}

}  // namespace

int main(int argc, char** argv) {
  // The heap grows, and is trimmed, 4 MiB at a time rather than 128 KiB:
  // each change of its mapping is a system call and page faults to take the
  // pages again, costly on virtual machines. Measured on the start of a
  // synced folder of 10,000 files: a fifth fewer page faults, ~15 ms less.
  ::mallopt(M_TOP_PAD, 4 << 20);
  // Before any other thread exists, so that every thread inherits the mask.
  base::signal::Init();
  ::signal(SIGPIPE, SIG_IGN);
  onexit::Default = onexit::panicLog;
  // Every client's error texts, before any thread reads them.
  api::se::RegisterErrnos();
  fs::RegisterErrnos();
  ios::RegisterErrnos();

  auto [mutex, ce] = named::CreateMutex(entry::kMutexName);
  if (ce) {
    MLOG << "Create mutex failed: " << ce;
    Exit(-2);
  }
  if (err::Error ae = mutex.Acquire(0)) {
    MLOG << "Acquire mutex failed: " << ae;
    Exit(-3);
  }

  entry::Options opts;
  if (err::Error pe = entry::ParseCommandLine(argc, argv, opts)) {
    std::fprintf(stderr, "%s\n%s", pe.Text().c_str(), entry::Usage().c_str());
    Exit(2);
  }

  std::promise<std::shared_ptr<se::Engine>> handover;
  std::future<std::shared_ptr<se::Engine>> started = handover.get_future();
  // Lives until the process ends; it uses only objects it owns and the
  // process-wide logger, queue and registry, none of which is destroyed.
  std::thread([opts, &handover] { onexit::Run([&] { engine(opts, handover); }); }).detach();
  std::shared_ptr<se::Engine> eng = started.get();
  if (!eng) {
    mutex.Release();
    mutex.Close();
    Exit(0);
  }

  base::signal::WaitForInterrupt();
  MLOG << "Sync engine terminated";
  unixsock::Remove(entry::kAddress);
  // Sync stopped without waiting, databases closed, the sync folder's lock
  // file removed. The engine is never destroyed: connection threads may
  // still use it until the process ends.
  eng->QuickQuit();
  mutex.Release();
  mutex.Close();
  Exit(0);
}
