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
// keeps it only when its SHA-256 is the feed's; an install takes only a file
// whose SHA-256 is a feed release's. Failures answer 400 (bad body), 403
// (refused), 404 (unknown command or release), 409 (a download runs) or 500,
// with the reason as a JSON string.
#pragma once

#include <atomic>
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

 private:
  std::pair<int32_t, std::string> Check(const std::string& body);
  std::pair<int32_t, std::string> StartDownload(const std::string& body);
  std::pair<int32_t, std::string> InstallFile(const std::string& body);
  void Download(Release release, std::string feed_dir, std::string update_dir, std::string target);

  const std::string program_dir_, running_version_;
  std::mutex mu_;  // guards state_ and download_
  int state_ = kIdle;
  std::thread download_;
  std::atomic<bool> stop_{false};
};

// A line "YYYY/MM/DD HH:MM:SS message" on standard error (the updater's log).
void Log(const std::string& message);

}  // namespace mivoupd
