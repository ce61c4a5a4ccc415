/*
 * Computes byte digests of files and strings, reads the local folder and the user's remote tree
 * into path-to-Node maps, and reports their differences as one text line each. DigestOfFd,
 * DigestOf and PrefixDigests run the same hash steps, so a file on disk, a remote content and a
 * string the runner wrote get equal digests exactly when their bytes and length match. ReadLocal
 * and ReadRemote build the Trees that Diff compares and that Ledger::Missing and Ledger::Unknown
 * check against the digests recorded through Wrote, Passed and Retired. TakeSnapshot and
 * SnapshotDiff make a before/after comparison of a folder from lstat data plus content digests.
 */
#include "tests/scenario/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "devcloud/server.h"

namespace scenario {

namespace stdfs = std::filesystem;

namespace {

// The seed and multiplier every digest function here uses; changing one in only one function would
// make the same bytes digest differently on disk and in memory.
constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// Folders carry no digest, so only files show hash/size in a difference line.
std::string Describe(const Node& n) {
  if (n.dir) return "folder";
  return "file " + ToString(n.digest);
}

}  // namespace

namespace {

// The digest of what `fd` holds from its current offset on; false on a read
// error.
std::pair<Digest, bool> DigestOfFd(int fd) {
  // Size starts at 0 because the length is only known once the reads end; each chunk adds its
  // length.
  Digest d{kFnvOffset, 0};
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other error drops the partial digest and returns false.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {{}, false};
    if (n == 0) return {d, true};
    for (ssize_t i = 0; i < n; ++i) d.hash = (d.hash ^ uint8_t(buf[i])) * kFnvPrime;
    d.size += n;
  }
}

}  // namespace

// A path that cannot be opened gives the same {{}, false} as a read error midway.
std::pair<Digest, bool> DigestOfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, false};
  auto out = DigestOfFd(fd);
  ::close(fd);
  return out;
}

Overwrite WriteFileOver(const std::string& path, std::string_view data, bool fresh,
                        const std::function<void()>& before_open) {
  Overwrite w;
  // Runs before the open, so a rename it makes is what the open finds; with `fresh`, O_EXCL then
  // fails with EEXIST and `opened` stays false.
  if (before_open) before_open();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_EXCL : 0), 0666);
  if (fd < 0) {
    w.err = errno;
    return w;
  }
  w.opened = true;
  if (!fresh) {
    // Read through the file this write cuts, not by name: a download
    // renamed over the path a moment ago is what gets overwritten then.
    auto [d, ok] = DigestOfFd(fd);
    // The digest read left the offset at the end, so the file is cut and the offset set back to 0;
    // if either fails the result has `opened` true, `whole` false and no `replaced`.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      ::close(fd);
      return w;
    }
    // A failed read leaves `replaced` empty even though the file was still cut.
    if (ok) w.replaced = d;
  }
  bool whole = true;
  // Loops over short writes; a write returning 0 counts as a failure so the loop cannot spin.
  for (size_t off = 0; off < data.size();) {
    ssize_t k = ::write(fd, data.data() + off, data.size() - off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      whole = false;
      break;
    }
    off += size_t(k);
  }
  // A failing close also marks the write as not whole.
  if (::close(fd) != 0) whole = false;
  w.whole = whole;
  return w;
}

Digest DigestOf(std::string_view bytes) {
  // Size is the byte count, so "" and a single NUL byte differ even in size.
  Digest d{kFnvOffset, int64_t(bytes.size())};
  for (char c : bytes) d.hash = (d.hash ^ uint8_t(c)) * kFnvPrime;
  return d;
}

// The running digest is pushed before byte i is folded in, so it covers bytes [0, i). For
// "abcdefgh" with page 3 it is pushed at i=3 ("abc") and i=6 ("abcdef"); the whole content never
// is, because the loop ends after the last byte. Empty input gives nothing.
std::vector<Digest> PrefixDigests(std::string_view bytes, size_t page) {
  std::vector<Digest> out;
  Digest d{kFnvOffset, 0};
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % page == 0) out.push_back(d);
    d.hash = (d.hash ^ uint8_t(bytes[i])) * kFnvPrime;
    d.size = int64_t(i + 1);
  }
  return out;
}

std::string ToString(const Digest& d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "/%" PRId64, d.hash, d.size);
  return buf;
}

Tree ReadLocal(const std::string& root, const IgnoredFn& ignored, std::string* err) {
  Tree t;
  std::error_code ec;
  // A root that cannot be opened sets `err` and yields an empty tree.
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end;
  if (ec) {
    if (err) *err = "cannot read " + root + ": " + ec.message();
    return t;
  }
  // An increment error stops the walk, keeps the entries read so far and sets `err` after the
  // loop.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string rel = it->path().lexically_relative(root).generic_string();
    // Only the top-level ".mivo" is skipped, and its contents are never entered; one deeper down
    // is read like any folder.
    if (it.depth() == 0 && rel == ".mivo") {
      it.disable_recursion_pending();
      continue;
    }
    Node n;
    n.ignored = ignored && ignored(rel);
    // symlink_status does not follow links, so a link to a folder is recorded as a special entry,
    // not walked.
    stdfs::file_status st = it->symlink_status(ec);
    if (ec) continue;  // went away while listed
    if (stdfs::is_directory(st)) {
      n.dir = true;
    } else if (stdfs::is_regular_file(st)) {
      auto [d, ok] = DigestOfFile(it->path().string());
      if (!ok) continue;  // went away while listed
      n.digest = d;
    } else {
      // A link, socket or FIFO: no sync writes one; its target text stands
      // in for a content that no side wrote.
      n.digest = DigestOf("special:" + stdfs::read_symlink(it->path(), ec).string());
    }
    t.emplace(std::move(rel), n);
  }
  if (ec && err) *err = "cannot read " + root + ": " + ec.message();
  return t;
}

Tree ReadRemote(const devcloud::Server& server, const std::string& user, const IgnoredFn& ignored,
                std::map<std::string, Digest>* cache) {
  Tree t;
  // Listed paths start with '/', which is cut so the keys match ReadLocal's. `cache` is
  // dereferenced unchecked and must not be null.
  for (const auto& [path, e] : server.List(user)) {
    std::string rel = path.substr(1);
    Node n;
    n.ignored = ignored && ignored(rel);
    if (e.type == devcloud::kTypeFolder) {
      n.dir = true;
    } else if (auto c = cache->find(e.hash); c != cache->end()) {
      n.digest = c->second;
    } else {
      std::optional<std::string> data = server.ReadFile(user, path);
      if (!data) {
        // An unreadable file gets a digest built from its path, which no written content shares.
        n.digest = DigestOf("unreadable:" + path);
      } else {
        n.digest = DigestOf(*data);
        // The entry may have changed between the listing and the read.
        std::optional<devcloud::Entry> again = server.Stat(user, path);
        // Cached only when a fresh Stat still shows the listed hash, so bytes read after a change
        // are not stored under the old hash.
        if (again && again->hash == e.hash) cache->emplace(e.hash, n.digest);
      }
    }
    t.emplace(std::move(rel), n);
  }
  return t;
}

std::vector<std::string> Diff(const Tree& local, const Tree& remote, const IgnoredFn& foreign, const AliasFn& alias) {
  std::vector<std::string> out;
  for (const auto& [path, n] : local) {
    // Local lines come first in path order, then the remote pass's lines; the exact lookup below
    // is case-sensitive.
    if (n.ignored && foreign && foreign(path)) out.push_back("ignored name came down from the remote side: " + path);
    if (n.ignored) continue;
    auto r = remote.find(path);
    // Only a local entry with no exact remote match may be paired: an alias name matching a remote
    // path case-insensitively, of the same kind and, for files, the same digest.
    if (r == remote.end() && alias) {
      bool stands_for = false;
      for (const std::string& other : alias(path)) {
        // The service matches names without regard to letter case.
        for (const auto& [rpath, rn] : remote) {
          // Comparing sizes first skips strcasecmp for most names.
          if (rpath.size() == other.size() && strcasecmp(rpath.c_str(), other.c_str()) == 0 && rn.dir == n.dir &&
              (n.dir || rn.digest == n.digest)) {
            stands_for = true;
          }
        }
      }
      if (stands_for) continue;
    }
    if (r == remote.end()) {
      out.push_back("only local: " + path + " (" + Describe(n) + ")");
    } else if (r->second.dir != n.dir || (!n.dir && r->second.digest != n.digest)) {
      out.push_back("differs: " + path + " local " + Describe(n) + ", remote " + Describe(r->second));
    }
  }
  // Aliasing does not apply here: a non-ignored remote path with no exact local key is reported as
  // only remote.
  for (const auto& [path, n] : remote) {
    if (n.ignored && foreign && foreign(path)) {
      continue;
    } else if (n.ignored) {
      out.push_back("ignored name on the remote side: " + path);
    } else if (!local.count(path)) {
      out.push_back("only remote: " + path + " (" + Describe(n) + ")");
    }
  }
  return out;
}

void Ledger::Wrote(const Digest& d, const std::string& what) {
  // Writing the same digest again replaces its description.
  required_[d] = what;
  known_.insert(d);
}

void Ledger::Passed(const Digest& d) { known_.insert(d); }

// The digest stays known, so Unknown still accepts an old content; erasing one never written has
// no effect.
void Ledger::Retired(const Digest& d) { required_.erase(d); }

std::vector<std::string> Ledger::Missing(const Tree& local, const Tree& remote) const {
  std::set<Digest> present;
  // Paths and ignore flags play no part: a content counts if any file on either side holds it.
  for (const Tree* t : {&local, &remote}) {
    for (const auto& [path, n] : *t) {
      if (!n.dir) present.insert(n.digest);
    }
  }
  std::vector<std::string> out;
  for (const auto& [d, what] : required_) {
    if (!present.count(d)) out.push_back("lost content " + ToString(d) + " written by: " + what);
  }
  return out;
}

std::vector<std::string> Ledger::Unknown(const Tree& local) const {
  std::vector<std::string> out;
  for (const auto& [path, n] : local) {
    // Ignored local files are checked too.
    if (!n.dir && !known_.count(n.digest)) {
      out.push_back("local file with a content no side wrote (partial download?): " + path + " " +
                    ToString(n.digest));
    }
  }
  return out;
}

Snapshot TakeSnapshot(const std::string& root) {
  Snapshot s;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    struct stat st;
    // lstat describes a link itself; an entry gone since listing is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    char buf[160];
    std::snprintf(buf, sizeof buf, "mode %o size %lld mtime %lld.%09ld", unsigned(st.st_mode),
                  (long long)st.st_size, (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    std::string v = buf;
    // Only regular files get a digest, which catches a same-size rewrite within one mtime tick.
    if (S_ISREG(st.st_mode)) v += " " + ToString(DigestOfFile(it->path().string()).first);
    s[it->path().lexically_relative(root).generic_string()] = v;
  }
  // A walk error is stored under "(error)", so SnapshotDiff reports it.
  if (ec) s["(error)"] = ec.message();
  return s;
}

// Removed and changed entries come in the order of `before`, then added ones in the order of
// `after`.
std::vector<std::string> SnapshotDiff(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> out;
  for (const auto& [path, v] : before) {
    auto a = after.find(path);
    if (a == after.end()) {
      out.push_back("outside the sync folder, removed: " + path);
    } else if (a->second != v) {
      out.push_back("outside the sync folder, changed: " + path + " (" + v + " -> " + a->second + ")");
    }
  }
  for (const auto& [path, v] : after) {
    if (!before.count(path)) out.push_back("outside the sync folder, added: " + path);
  }
  return out;
}

}  // namespace scenario
