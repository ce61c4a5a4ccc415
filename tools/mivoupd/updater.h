// The updater's commands, as the client sends them on "mivo.autoupdate":
//
//   7000 state           -> {"state": n}: 0 idle, 4 downloading, 5 downloaded,
//                           6 the last download failed
//   7002 start download  {"os","arch","gui","releasePhase","version","localPath"}
//                        -> nothing; the copy runs on and the state tells
//   7003 install         {"str": installer path} -> nothing
//   7004 newest version  {"os","arch","releasePhase","gui"} -> {"version": v}
//   7005 quit            -> nothing; the process ends after the reply
//
// Releases come from the feed folder of the `UpdateFeed` setting (read again
// for every command); without one, the running version is the newest. A
// download copies the feed's installer into the per-user update folder and
// keeps it only when its size and SHA-256 are the feed's; an install takes
// only the user's own file in that folder whose size and SHA-256 are those
// of a feed release not older than the installed version (the running one
// until an install succeeds), and unpacks the private copy it checked; one
// install runs at a time. An installer whose size is not the feed's is
// refused before anything is copied. A feed folder, feed or installer that is not the
// user's own (or root's), or that others may write, is refused (and said
// once in the log). Failures answer 400 (bad body), 403
// (refused), 404 (unknown command or release), 409 (a download or an install
// runs, or the updater is ending) or 500, with the reason as a JSON string.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tools/mivoupd/feed.h"

namespace mivoupd {

enum State { kIdle = 0, kDownloading = 4, kDownloaded = 5, kDownloadFailed = 6 };

class Updater {
 public:
  Updater(std::string program_dir, std::string running_version);
  // Stops and waits for a download that still runs.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // One request: the reply's status and body. Called from several
  // connection threads at once.
  std::pair<int32_t, std::string> Handle(int32_t code, const std::string& body);

  // Refuses installs from now on and waits for one under way to end, however
  // long it takes: an install is never cut short. Downloads are asked to stop.
  void EndInstalls();
  // Asks a running download to stop and waits for it until `deadline`;
  // false when it still runs then (the process may end without it).
  bool Stop(std::chrono::steady_clock::time_point deadline);

 private:
  std::pair<int32_t, std::string> Check(const std::string& body);
  std::pair<int32_t, std::string> StartDownload(const std::string& body);
  std::pair<int32_t, std::string> InstallFile(const std::string& body);
  // Copies the opened installer `in` (closed here) into `target`.
  void Download(Release release, int in, std::string update_dir, std::string target);

  const std::string program_dir_, running_version_;
  std::mutex install_mu_;  // held by the one install that runs; guards installed_version_
  std::string installed_version_;
  std::mutex mu_;  // guards state_, download_, installing_ and the setting of stop_
  std::condition_variable done_;  // a download stored its result, or an install ended
  int state_ = kIdle;
  bool installing_ = false;  // the program folder is being changed
  std::thread download_;
  std::atomic<bool> stop_{false};
};

// A line "YYYY/MM/DD HH:MM:SS message" on standard error (the updater's log).
void Log(const std::string& message);

}  // namespace mivoupd
