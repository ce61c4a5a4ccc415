#include "tools/mivoupd/install.h"

#include "tools/mivoupd/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace mivoupd {
namespace {

constexpr size_t kBlock = 512;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int ReadFull(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return EINVAL;  // the archive ends inside an entry
    done += static_cast<size_t>(r);
  }
  return 0;
}

// An octal header field; false for anything else (base-256 sizes included).
bool Octal(const char* f, size_t n, uint64_t* v) {
  *v = 0;
  size_t i = 0;
  while (i < n && f[i] == ' ') ++i;
  bool any = false;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (*v >> 60) return false;
    *v = *v * 8 + static_cast<uint64_t>(f[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return false;
  }
  return any;
}

std::string Field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

bool ChecksumOk(const char* h) {
  uint64_t want;
  if (!Octal(h + 148, 8, &want)) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  return sum == want;
}

// A relative name of plain parts; "./" in front and a trailing '/' dropped.
bool CleanName(std::string* name) {
  while (name->rfind("./", 0) == 0) name->erase(0, 2);
  while (!name->empty() && name->back() == '/') name->pop_back();
  if (name->empty() || (*name)[0] == '/') return false;
  size_t at = 0;
  for (;;) {
    size_t slash = name->find('/', at);
    std::string part = name->substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    at = slash + 1;
  }
}

int MakeParents(const std::string& root, const std::string& name) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    std::string dir = root + "/" + name.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return EINVAL;
  }
  return 0;
}

struct Entry {
  std::string name;
  bool dir;
};

// Unpacks every entry into `stage`; the names unpacked go to *entries.
int Unpack(int in, const std::string& stage, std::vector<Entry>* entries) {
  std::vector<char> h(kBlock), buf(1 << 16);
  for (;;) {
    if (int e = ReadFull(in, h.data(), kBlock)) return e;
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == 0; })) return 0;
    if (std::memcmp(h.data() + 257, "ustar", 5) != 0 || !ChecksumOk(h.data())) return EINVAL;
    uint64_t size, mode;
    if (!Octal(h.data() + 124, 12, &size) || !Octal(h.data() + 100, 8, &mode)) return EINVAL;
    std::string name = Field(h.data(), 100);
    std::string prefix = Field(h.data() + 345, 155);
    if (!prefix.empty()) name = prefix + "/" + name;
    char type = h[156];
    if (!CleanName(&name)) return EINVAL;
    if (type == '5') {
      if (int e = MakeParents(stage, name + "/")) return e;
      entries->push_back({name, true});
      if (size != 0) return EINVAL;
      continue;
    }
    if (type != '0' && type != '\0') return EINVAL;
    if (int e = MakeParents(stage, name)) return e;
    std::string path = stage + "/" + name;
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return errno == EEXIST ? EINVAL : errno;  // the same name twice
    for (uint64_t left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
      if (int e = ReadFull(in, buf.data(), n)) return e;
      if (int e = WriteFull(out.get(), buf.data(), n)) return e;
      left -= n;
    }
    if (size_t pad = (kBlock - size % kBlock) % kBlock) {
      if (int e = ReadFull(in, buf.data(), pad)) return e;
    }
    if (::fchmod(out.get(), (mode & 0100) ? 0755 : 0644) != 0 || ::fsync(out.get()) != 0) return errno;
    entries->push_back({name, false});
  }
}

// Before anything is touched: every file goes where no folder is, every
// folder where no file is, and every folder on the way to an entry is a
// folder or missing (a file or a link there would stop the swap midway).
int CheckPlaces(const std::string& program_dir, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    for (size_t slash = e.name.find('/'); slash != std::string::npos; slash = e.name.find('/', slash + 1)) {
      struct stat st;
      if (::lstat((program_dir + "/" + e.name.substr(0, slash)).c_str(), &st) != 0) {
        if (errno == ENOENT) break;  // made by the swap, and so are the rest
        return errno;
      }
      if (!S_ISDIR(st.st_mode)) return EINVAL;
    }
    struct stat st;
    if (::lstat((program_dir + "/" + e.name).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(st.st_mode) != e.dir) return EINVAL;
  }
  return 0;
}

// The swap of the staged entries into the program folder, undone as a whole
// when any step fails: each file it replaces is first set aside in the
// staging folder, and each folder it makes is noted.
class Swap {
 public:
  // The new files are in `staged`; replaced ones go to the folder `aside`.
  Swap(std::string program_dir, std::string staged, std::string aside)
      : dir_(std::move(program_dir)), stage_(std::move(staged)), aside_(std::move(aside)) {}

  int Run(const std::vector<Entry>& entries) {
    for (const Entry& en : entries) {
      if (int e = MakeDirs(en.dir ? en.name + "/" : en.name)) return e;
      if (en.dir) continue;
      std::string to = dir_ + "/" + en.name;
      struct stat st;
      if (::lstat(to.c_str(), &st) == 0) {
        std::string old = aside_ + "/" + std::to_string(done_.size());
        if (::rename(to.c_str(), old.c_str()) != 0) return errno;
        done_.push_back({to, old});
      } else if (errno != ENOENT) {
        return errno;
      } else {
        done_.push_back({to, ""});
      }
      if (::rename((stage_ + "/" + en.name).c_str(), to.c_str()) != 0) return errno;
    }
    return 0;
  }

  // Puts back what Run replaced and removes what it made, newest first.
  // False when an old file could not be put back: it is still set aside.
  bool Undo() {
    bool whole = true;
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
      if (!it->second.empty()) {
        whole = ::rename(it->second.c_str(), it->first.c_str()) == 0 && whole;
      } else {
        ::unlink(it->first.c_str());
      }
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
    return whole;
  }

 private:
  // The missing folders on the way to `name` (all of it when it ends in
  // '/'), made 0755 whatever the umask: a program folder is readable by all.
  int MakeDirs(const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      std::string dir = dir_ + "/" + name.substr(0, slash);
      if (::mkdir(dir.c_str(), 0700) == 0) {
        made_.push_back(dir);
        if (::chmod(dir.c_str(), 0755) != 0) return errno;
        continue;
      }
      if (errno != EEXIST) return errno;
      struct stat st;
      if (::lstat(dir.c_str(), &st) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return EINVAL;
    }
    return 0;
  }

  const std::string dir_, stage_, aside_;
  std::vector<std::pair<std::string, std::string>> done_;  // placed path, its old file set aside ("" none)
  std::vector<std::string> made_;
};

}  // namespace

int Install(int archive, const std::string& program_dir) {
  if (::lseek(archive, 0, SEEK_SET) != 0) return errno;
  std::string stage = program_dir + "/.install-XXXXXX";
  if (!::mkdtemp(stage.data())) return errno;
  const std::string staged = stage + "/new", aside = stage + "/old";
  std::vector<Entry> entries;
  int e = ::mkdir(staged.c_str(), 0700) == 0 && ::mkdir(aside.c_str(), 0700) == 0 ? 0 : errno;
  if (!e) e = Unpack(archive, staged, &entries);
  if (!e) e = CheckPlaces(program_dir, entries);
  bool keep_stage = false;
  if (!e) {
    Swap swap(program_dir, staged, aside);
    // An old file that could not be put back stays in the staging folder
    // rather than be lost with it.
    if ((e = swap.Run(entries)) != 0) keep_stage = !swap.Undo();
  }
  std::error_code ec;
  if (!keep_stage) std::filesystem::remove_all(stage, ec);
  return e;
}

}  // namespace mivoupd
