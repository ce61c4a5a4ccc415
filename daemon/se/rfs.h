// The remote adapter: the user's remote space seen by the sync core.
//
// For the pull syncer it is the source: the service's change list since a
// version, read in pages, and remote files opened for a resumable download.
// For the push syncer it is the destination: remote folders, uploads of new
// files and new versions (fast, resumable, on the upload channel pool),
// moves, and deletes in one batch. Remote entries are named by their
// parent's id and their name ("pid:name") or by their own id ("id:").
//
// The adapter keeps no state between calls and takes no lock: it is called
// from the pull syncer's run loop and the push syncer's workers at once and
// relies on the service clients and the channel pool being safe for that.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/service/fs/fs.h"
#include "daemon/service/ios/channel.h"
#include "daemon/service/ios/sha1calc.h"
#include "daemon/zse/zse.h"

namespace se {

// Receives every non-empty pull of remote changes (the per-entry state
// tracker in the daemon).
class RFSEvent {
 public:
  virtual ~RFSEvent() = default;
  virtual void OnPull(const std::vector<zse::PullEntry>& entries) = 0;
};

// One page of the change list after `base`: posts Host "/pull/<base>" (and
// "/limit/<limit>" when limit > 0). The code is 206 when more pages follow.
std::tuple<std::vector<zse::PullEntry>, int, err::Error> PullOnce(const fs::Service& service, int64_t base,
                                                                  int64_t limit);

class RFS final : public zse::FileSystemSrc, public zse::FileSystemDest {
 public:
  // `fs` and `chans` are the engine's and must outlive the adapter.
  RFS(fs::Service* fs, ios::Channels* chans) : FS(fs), Chans(chans) {}

  // zse::FileSystemSrc (the pull syncer).
  // Every change after `version`, page by page while the service answers
  // 206. A page whose last version does not grow ends the pass with
  // api::Errno(9998); the pages taken before an error are returned with it.
  // Event.OnPull sees the whole result of a pass that ended without error.
  zse::PullResult Pull(int64_t version) override;
  // A resumable reader on the file `id`, whose content must still be
  // `base`; its address and meta data are fetched before it is returned.
  zse::GetResult Get(const std::string& id, const std::string& base) override;

  // zse::FileSystemDest (the push syncer).
  // One batch of deletes. A file item whose remote content is no longer the
  // item's hash is left alone and answered 200 (see rfs.cpp).
  zse::DeleteResult Delete(const std::vector<zse::DeleteItem>& items) override;
  // Always false: every push of a file uploads.
  zse::NotModifiedResult IsNotModified(const std::string& pid, const std::string& name,
                                       const zse::PullEntry& e) override;
  zse::MkdirResult MkdirAll(const std::string& pid, const std::string& name) override;
  zse::PutResult Mkfile(const std::string& pid, const std::string& name, const std::string& alt,
                        io::ReadSeeker& data, const zse::FileMeta& meta, const std::string& hash) override;
  zse::PutResult Modfile(const std::string& id, const std::string& alt, const std::string& base,
                         io::ReadSeeker& data, const zse::FileMeta& meta, const std::string& hash) override;
  zse::OpResult Move(const std::string& id, const std::string& pid, const std::string& name) override;

  // The remote root's id.
  std::pair<std::string, err::Error> RootId();

  fs::Service* FS;
  ios::Channels* Chans;
  // Set before the first pull; may stay null.
  RFSEvent* Event = nullptr;

 private:
  zse::PutResult upload(const char* op, const std::string& uri, const std::string& alt, const std::string& base,
                        io::ReadSeeker& data, const zse::FileMeta& meta);

  ios::ThreadRunner runner_;
};

// Upload settings of the adapter.
constexpr int32_t kUploadKeysMax = 64;
constexpr int32_t kUploadChunkSize = 4194304;

}  // namespace se
