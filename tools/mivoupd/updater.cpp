#include "tools/mivoupd/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "client/settings/settings.h"
#include "common/wire.h"
#include "tools/mivoupd/install.h"

namespace mivoupd {
namespace {

using Reply = std::pair<int32_t, std::string>;

Reply Fail(int32_t status, const std::string& why) {
  Log("refused: " + why);
  return {status, wire::Compact(Json::Value(why))};
}

Reply Ok(const Json::Value& v) { return {200, wire::Compact(v)}; }

bool ParseBody(const std::string& body, Json::Value* v) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  return r->parse(body.data(), body.data() + body.size(), v, &err) && v->isObject();
}

bool Strings(const Json::Value& v, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (!v[k].isString()) return false;
  }
  return true;
}

// The feed folder of the setting: 0 and "" when there is none.
int FeedPath(std::string* dir) {
  int e = settings::Store().GetString(settings::kUpdateFeed, dir);
  if (e == ENOENT) {
    dir->clear();
    return 0;
  }
  return e;
}

// Logs `message` the first time it comes, so that a feed refused on every
// poll is said once.
void LogOnce(const std::string& message) {
  static std::mutex mu;
  static std::set<std::string> said;
  std::lock_guard<std::mutex> l(mu);
  if (said.insert(message).second) Log(message);
}

// The reason for a failed open of `what`; a refusal of trust (EPERM, `why`)
// is said in the log once, as a refused feed is asked for on every poll.
Reply Refuse(int e, int32_t other_status, const std::string& what, const std::string& why) {
  if (e != EPERM) return Fail(other_status, "cannot read " + what + ": " + std::strerror(e));
  std::string text = what + " " + why + ": nothing from it is installed";
  LogOnce(text);
  return {403, wire::Compact(Json::Value(text))};
}

// Opens the feed of the setting and reads its releases; 0, or the reply
// that refuses the request.
int LoadFeed(FeedDir* dir, std::vector<Release>* feed, Reply* refused) {
  std::string path;
  if (int e = FeedPath(&path)) {
    *refused = Fail(500, std::string("cannot read the settings: ") + std::strerror(e));
    return e;
  }
  if (path.empty()) {
    *refused = Fail(404, "no release feed");
    return ENOENT;
  }
  int e = dir->Open(path);
  if (e) {
    *refused = Refuse(e, 500, "the feed folder " + path, dir->why());
  } else if ((e = dir->Load(feed)) != 0) {
    *refused = Refuse(e, 500, "the feed " + path + "/feed.json", dir->why());
  }
  return e;
}

// `path` names a file right in the user's private update folder (*dir), not
// a hidden one (the updater's own temporary files); else the reply.
bool InUpdateFolder(const std::string& path, std::string* dir, Reply* refused) {
  int e;
  std::tie(*dir, e) = settings::UpdateDir();
  if (e) {
    *refused = Fail(500, "cannot open the update folder: " + std::string(std::strerror(e)));
    return false;
  }
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? "" : path.substr(slash + 1);
  if (slash == std::string::npos || path.substr(0, slash) != *dir || name.empty() || name[0] == '.') {
    *refused = Fail(403, "an installer must be in " + *dir);
    return false;
  }
  return true;
}

// A fresh private file in `dir`, already unlinked: what is written to it
// can be read back by nobody else and is gone when it is closed.
int PrivateCopy(const std::string& dir, int* fd) {
  std::string tmp = dir + "/.copy-XXXXXX";
  *fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (*fd < 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

void Log(const std::string& message) {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::cerr << stamp << " " << message << std::endl;
}

Updater::Updater(std::string program_dir, std::string running_version)
    : program_dir_(std::move(program_dir)),
      running_version_(std::move(running_version)),
      installed_version_(running_version_) {}

Updater::~Updater() {
  stop_ = true;
  std::thread t;
  {
    std::lock_guard<std::mutex> l(mu_);
    t = std::move(download_);
  }
  // Joined without the lock: the download takes it to store its result.
  if (t.joinable()) t.join();
}

Reply Updater::Handle(int32_t code, const std::string& body) {
  switch (code) {
    case 7000: {
      std::lock_guard<std::mutex> l(mu_);
      Json::Value v;
      v["state"] = state_;
      return Ok(v);
    }
    case 7002: return StartDownload(body);
    case 7003: return InstallFile(body);
    case 7004: return Check(body);
    case 7005: return {200, ""};
    default: return Fail(404, "unknown command " + std::to_string(code));
  }
}

Reply Updater::Check(const std::string& body) {
  Json::Value req;
  if (!ParseBody(body, &req) || !Strings(req, {"os", "arch", "releasePhase"})) return Fail(400, "bad request");
  std::string path;
  if (int e = FeedPath(&path)) return Fail(500, std::string("cannot read the settings: ") + std::strerror(e));
  Json::Value v;
  v["version"] = running_version_;
  if (path.empty()) return Ok(v);
  FeedDir dir;
  std::vector<Release> feed;
  Reply refused;
  if (LoadFeed(&dir, &feed, &refused)) return refused;
  const Release* r = Newest(feed, req["os"].asString(), req["arch"].asString(), req["releasePhase"].asString());
  if (r) v["version"] = r->version;
  return Ok(v);
}

Reply Updater::StartDownload(const std::string& body) {
  Json::Value req;
  if (!ParseBody(body, &req) || !Strings(req, {"os", "arch", "releasePhase", "version", "localPath"}))
    return Fail(400, "bad request");
  FeedDir dir;
  std::vector<Release> feed;
  Reply refused;
  if (LoadFeed(&dir, &feed, &refused)) return refused;
  const Release* found = nullptr;
  for (const Release& r : feed) {
    if (r.os == req["os"].asString() && r.arch == req["arch"].asString() &&
        r.phase == req["releasePhase"].asString() && r.version == req["version"].asString())
      found = &r;
  }
  if (!found) return Fail(404, "no such release");

  // The installer goes nowhere but into the user's private update folder.
  std::string target = req["localPath"].asString(), update_dir;
  if (!InUpdateFolder(target, &update_dir, &refused)) return refused;

  // Opened here, checked before a byte is copied: a pipe, a folder or a file
  // of another user never reaches the download.
  int in = -1;
  Reply r;
  const std::string name = dir.path() + "/" + found->file;
  struct stat st;
  if (int oe = dir.OpenInstaller(*found, &in)) {
    r = Refuse(oe, 404, "the installer " + name, dir.why());
  } else if (::fstat(in, &st) != 0) {
    r = Fail(500, "cannot read the installer " + name + ": " + std::strerror(errno));
  } else if (static_cast<uint64_t>(st.st_size) != found->size) {
    // Its size is known before a byte is copied.
    r = Fail(403, "the installer " + name + " has " + std::to_string(st.st_size) + " bytes, not the feed's " +
                      std::to_string(found->size));
  }
  if (r.first != 0) {
    if (in >= 0) ::close(in);
    std::lock_guard<std::mutex> l(mu_);
    if (state_ != kDownloading) state_ = kDownloadFailed;
    return r;
  }

  std::lock_guard<std::mutex> l(mu_);
  if (state_ == kDownloading) {
    ::close(in);
    return Fail(409, "a download is running");
  }
  // Not downloading: the last download has stored its result, its last step.
  if (download_.joinable()) download_.join();
  state_ = kDownloading;  // before the reply: the client's first poll must see it
  download_ = std::thread(&Updater::Download, this, *found, in, update_dir, target);
  return {200, ""};
}

void Updater::Download(Release release, int in, std::string update_dir, std::string target) {
  Log("downloading " + release.version + " to " + target);
  // A fresh name in the private folder, created here and nowhere else.
  std::string tmp = update_dir + "/.download-XXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  int e = out < 0 ? errno : 0;
  uint64_t copied = 0;
  std::string hex;
  if (!e) e = CopyHashed(in, out, release.size, &stop_, &copied, &hex);
  ::close(in);
  if (!e && copied != release.size) {
    Log("the installer has " + std::to_string(copied) + " bytes, not the feed's " + std::to_string(release.size));
    e = EBADMSG;
  }
  if (!e && hex != release.sha256) {
    Log("the installer's SHA-256 " + hex + " is not the feed's " + release.sha256);
    e = EBADMSG;
  }
  if (!e && ::fsync(out) != 0) e = errno;
  if (out >= 0 && ::close(out) != 0 && !e) e = errno;
  if (!e && ::rename(tmp.c_str(), target.c_str()) != 0) e = errno;
  if (e) {
    if (out >= 0) ::unlink(tmp.c_str());
    Log("download failed: " + std::string(std::strerror(e)));
  } else {
    Log("downloaded " + target);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    state_ = e ? kDownloadFailed : kDownloaded;
  }
  done_.notify_all();
}

Reply Updater::InstallFile(const std::string& body) {
  Json::Value req;
  if (!ParseBody(body, &req) || !Strings(req, {"str"})) return Fail(400, "bad request");
  // One install at a time: two would mix their releases.
  std::unique_lock<std::mutex> one(install_mu_, std::try_to_lock);
  if (!one.owns_lock()) return Fail(409, "an install is running");
  FeedDir dir;
  std::vector<Release> feed;
  Reply refused;
  if (LoadFeed(&dir, &feed, &refused)) return refused;

  // Only what a download put into the private update folder, still the
  // user's own.
  std::string path = req["str"].asString(), update_dir;
  if (!InUpdateFolder(path, &update_dir, &refused)) return refused;
  int in = -1;
  if (int e = settings::OpenRegular(path, &in)) return Fail(404, "cannot open " + path + ": " + std::strerror(e));
  struct stat st;
  if (::fstat(in, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(in);
    return Fail(403, "the installer " + path + " is not the user's own");
  }
  // A size no release of the feed has is refused before a byte is copied.
  if (std::none_of(feed.begin(), feed.end(),
                   [&](const Release& r) { return r.size == static_cast<uint64_t>(st.st_size); })) {
    ::close(in);
    return Fail(403, "the installer " + path + " is not a release of the feed");
  }

  // Hashed and unpacked from one private copy: a writer that still holds the
  // file open cannot change what is installed after it was checked.
  uint64_t largest = 0;
  for (const Release& r : feed) largest = std::max(largest, r.size);
  int copy = -1;
  uint64_t copied = 0;
  std::string hex;
  int e = PrivateCopy(update_dir, &copy);
  if (!e) e = CopyHashed(in, copy, largest, nullptr, &copied, &hex);
  ::close(in);
  const Release* found = nullptr;
  for (const Release& r : feed) {
    if (!e && r.sha256 == hex && r.size == copied) found = &r;
  }
  if (!found) {
    if (copy >= 0) ::close(copy);
    if (e && e != EFBIG) return Fail(500, "cannot copy " + path + ": " + std::strerror(e));
    return Fail(403, "the installer " + path + " is not a release of the feed");
  }
  if (VersionBelow(found->version, installed_version_)) {
    ::close(copy);
    return Fail(403, "the installer " + path + " holds " + found->version + ", older than the installed " +
                         installed_version_);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stop_) {
      ::close(copy);
      return Fail(409, "the updater is ending");
    }
    installing_ = true;
  }
  Log("installing " + found->version + " into " + program_dir_);
  e = Install(copy, program_dir_);
  ::close(copy);
  {
    std::lock_guard<std::mutex> l(mu_);
    installing_ = false;
  }
  done_.notify_all();
  if (e) return Fail(500, "install failed: " + std::string(std::strerror(e)));
  installed_version_ = found->version;
  Log("installed " + found->version);
  return {200, ""};
}

void Updater::EndInstalls() {
  std::unique_lock<std::mutex> l(mu_);
  stop_ = true;
  done_.wait(l, [this] { return !installing_; });
}

bool Updater::Stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> l(mu_);
  stop_ = true;
  return done_.wait_until(l, deadline, [this] { return state_ != kDownloading; });
}

}  // namespace mivoupd
