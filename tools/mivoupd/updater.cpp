#include "tools/mivoupd/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include "client/settings/settings.h"
#include "client/shell/copy_tree.h"
#include "tools/mivoupd/install.h"

namespace mivoupd {
namespace {

using Reply = std::pair<int32_t, std::string>;

Reply Fail(int32_t status, const std::string& why) {
  Log("refused: " + why);
  return {status, Json::writeString(Json::StreamWriterBuilder(), Json::Value(why))};
}

Reply Ok(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  return {200, Json::writeString(w, v)};
}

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
int FeedDir(std::string* dir) {
  int e = settings::Store().GetString(settings::kUpdateFeed, dir);
  if (e == ENOENT) {
    dir->clear();
    return 0;
  }
  return e;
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
    : program_dir_(std::move(program_dir)), running_version_(std::move(running_version)) {}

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
  std::string dir;
  if (int e = FeedDir(&dir)) return Fail(500, std::string("cannot read the settings: ") + std::strerror(e));
  Json::Value v;
  v["version"] = running_version_;
  if (dir.empty()) return Ok(v);
  std::vector<Release> feed;
  if (int e = LoadFeed(dir, &feed)) return Fail(500, "cannot read the feed: " + std::string(std::strerror(e)));
  const Release* r = Newest(feed, req["os"].asString(), req["arch"].asString(), req["releasePhase"].asString());
  if (r) v["version"] = r->version;
  return Ok(v);
}

Reply Updater::StartDownload(const std::string& body) {
  Json::Value req;
  if (!ParseBody(body, &req) || !Strings(req, {"os", "arch", "releasePhase", "version", "localPath"}))
    return Fail(400, "bad request");
  std::string dir;
  std::vector<Release> feed;
  if (FeedDir(&dir) != 0 || dir.empty()) return Fail(404, "no release feed");
  if (int e = LoadFeed(dir, &feed)) return Fail(500, "cannot read the feed: " + std::string(std::strerror(e)));
  const Release* found = nullptr;
  for (const Release& r : feed) {
    if (r.os == req["os"].asString() && r.arch == req["arch"].asString() &&
        r.phase == req["releasePhase"].asString() && r.version == req["version"].asString())
      found = &r;
  }
  if (!found) return Fail(404, "no such release");

  // The installer goes nowhere but into the user's private update folder.
  auto [update_dir, e] = settings::UpdateDir();
  if (e) return Fail(500, "cannot open the update folder: " + std::string(std::strerror(e)));
  std::string target = req["localPath"].asString();
  size_t slash = target.rfind('/');
  std::string name = slash == std::string::npos ? "" : target.substr(slash + 1);
  if (slash == std::string::npos || target.substr(0, slash) != update_dir || name.empty() || name[0] == '.')
    return Fail(403, "the installer must go into " + update_dir);

  std::lock_guard<std::mutex> l(mu_);
  if (state_ == kDownloading) return Fail(409, "a download is running");
  // Not downloading: the last download has stored its result, its last step.
  if (download_.joinable()) download_.join();
  state_ = kDownloading;  // before the reply: the client's first poll must see it
  download_ = std::thread(&Updater::Download, this, *found, dir, update_dir, target);
  return {200, ""};
}

void Updater::Download(Release release, std::string feed_dir, std::string update_dir, std::string target) {
  Log("downloading " + release.version + " to " + target);
  // A fresh name in the private folder, for the copy to create.
  std::string tmp = update_dir + "/.download-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  int e = fd < 0 ? errno : 0;
  if (fd >= 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
  }
  if (!e) e = shell::CopyTree(feed_dir + "/" + release.file, tmp, 0, [this](uint64_t, uint64_t) { return !stop_; });
  std::string hex;
  if (!e && (e = OpenRegular(tmp, &fd)) == 0) {
    e = Sha256Fd(fd, &hex);
    ::close(fd);
  }
  if (!e && hex != release.sha256) {
    Log("the installer's SHA-256 " + hex + " is not the feed's " + release.sha256);
    e = EBADMSG;
  }
  if (!e && ::rename(tmp.c_str(), target.c_str()) != 0) e = errno;
  if (e) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);
    Log("download failed: " + std::string(std::strerror(e)));
  } else {
    Log("downloaded " + target);
  }
  std::lock_guard<std::mutex> l(mu_);
  state_ = e ? kDownloadFailed : kDownloaded;
}

Reply Updater::InstallFile(const std::string& body) {
  Json::Value req;
  if (!ParseBody(body, &req) || !Strings(req, {"str"})) return Fail(400, "bad request");
  std::string dir;
  std::vector<Release> feed;
  if (FeedDir(&dir) != 0 || dir.empty()) return Fail(404, "no release feed");
  if (int e = LoadFeed(dir, &feed)) return Fail(500, "cannot read the feed: " + std::string(std::strerror(e)));
  int fd = -1;
  std::string path = req["str"].asString(), hex;
  if (int e = OpenRegular(path, &fd)) return Fail(404, "cannot open " + path + ": " + std::strerror(e));
  int e = Sha256Fd(fd, &hex);
  const Release* found = nullptr;
  for (const Release& r : feed) {
    if (!e && r.sha256 == hex) found = &r;
  }
  if (!found) {
    ::close(fd);
    return Fail(403, "the installer " + path + " is not a release of the feed");
  }
  Log("installing " + found->version + " into " + program_dir_);
  e = Install(fd, program_dir_);
  ::close(fd);
  if (e) return Fail(500, "install failed: " + std::string(std::strerror(e)));
  Log("installed " + found->version);
  return {200, ""};
}

}  // namespace mivoupd
