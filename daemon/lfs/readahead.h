// Folders of a scan read ahead of it, on threads of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "daemon/base/err/err.h"
#include "daemon/ino/ino.h"

namespace lfs {

// One read of a folder: its entries with their stat data, in byte order of
// their names, or why it could not be read. Open: the folder did not open,
// or (no search permission) its entries could not be looked at; Read: it
// opened but could not be listed.
struct FolderListing {
  err::Error Open;
  err::Error Read;
  std::vector<ino::FileInfo> Entries;
};

// Reads `dir` now.
FolderListing ReadFolder(const std::string& dir);

// A scan asks for the folders it is going to enter (Ask) and takes each one
// when it gets there (Take). Take gives what ReadFolder gives: read ahead,
// the read under way (waited for), or, for a folder never asked for or whose
// read has not begun, read by the caller there and then. Folders asked for
// go before the ones still waiting, in the order given, so that a scan going
// depth first finds the folders it enters next read first. At most `ahead`
// reads are done or under way without being taken; a read never taken is
// dropped with the reader. What a scan does with the entries, and in which
// order, is what it would do reading each folder itself.
class FolderReader {
 public:
  // Threads that cannot be made are done without (logged).
  FolderReader(int threads, size_t ahead);
  // Drops the reads not begun and waits for those under way.
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  // A folder asked for again before it was taken is asked for once.
  void Ask(const std::vector<std::string>& dirs);
  FolderListing Take(const std::string& dir);

 private:
  struct Slot {
    std::string dir;
    enum { kWaiting, kReading, kDone, kTaken } state = kWaiting;
    FolderListing result;
  };
  void work();

  const size_t ahead_;
  std::mutex mu_;
  std::condition_variable work_;  // a read to begin, room to begin it, or the end
  std::condition_variable done_;  // a read done
  std::deque<std::shared_ptr<Slot>> waiting_;  // may hold slots taken meanwhile
  std::unordered_map<std::string, std::shared_ptr<Slot>> asked_;  // not yet taken, by folder
  size_t untaken_ = 0;  // reads under way or done, not taken
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lfs
