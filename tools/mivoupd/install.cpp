#include "tools/mivoupd/install.h"

#include "tools/mivoupd/feed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "client/settings/settings.h"

namespace mivoupd {
namespace {

using settings::Fd;

constexpr size_t kBlock = 512;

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

// The swap's record: the folders it makes and the files it replaces or adds,
// in the order it does them. The i-th file, when it replaces one, sets the
// old one aside as "old/<i>" in the staging folder.
struct Plan {
  struct File {
    std::string name;
    bool replaces;
  };
  std::vector<std::string> folders;  // parents before their children
  std::vector<File> files;
};

// Before anything is touched: every file goes where no folder is, every
// folder where no file is, and every folder on the way to an entry is a
// folder or missing (a file or a link there would stop the swap midway).
int MakePlan(const std::string& program_dir, const std::vector<Entry>& entries, Plan* plan) {
  std::set<std::string> seen;
  auto folder = [&](const std::string& name) {
    if (!seen.insert(name).second) return 0;
    struct stat st;
    if (::lstat((program_dir + "/" + name).c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EINVAL;
    if (errno != ENOENT) return errno;
    plan->folders.push_back(name);
    return 0;
  };
  for (const Entry& en : entries) {
    for (size_t slash = en.name.find('/'); slash != std::string::npos; slash = en.name.find('/', slash + 1)) {
      if (int e = folder(en.name.substr(0, slash))) return e;
    }
    if (en.dir) {
      if (int e = folder(en.name)) return e;
      continue;
    }
    struct stat st;
    if (::lstat((program_dir + "/" + en.name).c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return EINVAL;
      plan->files.push_back({en.name, true});
    } else if (errno == ENOENT) {
      plan->files.push_back({en.name, false});
    } else {
      return errno;
    }
  }
  return 0;
}

// The journal: records each ended by a NUL (names may hold any other
// byte); the first names the journal's kind, then one per folder made
// ('d'), file replaced ('r') or file added ('n'): the letter, then the name.
constexpr char kJournalKind[] = "mivoupd install journal 1";
constexpr size_t kMaxJournal = 64 << 20;

std::string EncodeJournal(const Plan& plan) {
  std::string text = std::string(kJournalKind) + '\0';
  for (const std::string& f : plan.folders) text += 'd' + f + '\0';
  for (const Plan::File& f : plan.files) text += (f.replaces ? 'r' : 'n') + f.name + '\0';
  return text;
}

int DecodeJournal(const std::string& text, Plan* plan) {
  bool kind = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) return EBADMSG;
    std::string record = text.substr(at, end - at);
    at = end + 1;
    if (!kind) {
      if (record != kJournalKind) return EBADMSG;
      kind = true;
      continue;
    }
    std::string name = record.empty() ? "" : record.substr(1), clean = name;
    if (!CleanName(&clean) || clean != name) return EBADMSG;
    switch (record[0]) {
      case 'd': plan->folders.push_back(name); break;
      case 'r': plan->files.push_back({name, true}); break;
      case 'n': plan->files.push_back({name, false}); break;
      default: return EBADMSG;
    }
  }
  return kind ? 0 : EBADMSG;
}

int SyncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// Makes the renames and folders of the swap durable: the program folder
// and every folder holding a name of the plan.
int SyncFolders(const std::string& program_dir, const Plan& plan) {
  std::set<std::string> dirs{program_dir};
  auto parent = [&](const std::string& name) {
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) dirs.insert(program_dir + "/" + name.substr(0, slash));
  };
  for (const std::string& f : plan.folders) parent(f);
  for (const Plan::File& f : plan.files) parent(f.name);
  for (const std::string& d : dirs) {
    if (int e = SyncFolder(d); e && e != ENOENT) return e;
  }
  return 0;
}

// Written whole (a fresh file synced, then renamed into place) and synced
// before the first file is moved.
int WriteJournal(const std::string& program_dir, const std::string& stage, const Plan& plan) {
  const std::string text = EncodeJournal(plan), tmp = stage + "/journal.new";
  if (text.size() > kMaxJournal) return EFBIG;
  {
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return errno;
    if (int e = WriteFull(out.get(), text.data(), text.size())) return e;
    if (::fsync(out.get()) != 0) return errno;
  }
  if (::rename(tmp.c_str(), (stage + "/journal").c_str()) != 0) return errno;
  if (int e = SyncFolder(stage)) return e;
  return SyncFolder(program_dir);
}

// ENOENT when the staging folder has no journal.
int ReadJournal(const std::string& stage, Plan* plan) {
  int fd = -1;
  if (int e = settings::OpenRegular(stage + "/journal", &fd)) return e;
  std::string text;
  int e = settings::ReadBounded(fd, &text, kMaxJournal);
  ::close(fd);
  if (e == EFBIG) return EBADMSG;
  return e ? e : DecodeJournal(text, plan);
}

// The swap: the plan's folders made 0755 whatever the umask (a program
// folder is readable by all), then each file renamed into its place, the
// one it replaces set aside first.
int Apply(const std::string& program_dir, const std::string& stage, const Plan& plan) {
  for (const std::string& f : plan.folders) {
    const std::string dir = program_dir + "/" + f;
    if (::mkdir(dir.c_str(), 0700) == 0) {
      if (::chmod(dir.c_str(), 0755) != 0) return errno;
      continue;
    }
    if (errno != EEXIST) return errno;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return EINVAL;
  }
  for (size_t i = 0; i < plan.files.size(); ++i) {
    const Plan::File& f = plan.files[i];
    const std::string to = program_dir + "/" + f.name;
    if (f.replaces && ::rename(to.c_str(), (stage + "/old/" + std::to_string(i)).c_str()) != 0) return errno;
    if (::rename((stage + "/new/" + f.name).c_str(), to.c_str()) != 0) return errno;
  }
  return 0;
}

// Undoes the swap of `plan` wherever it stopped, newest step first: a file
// set aside goes back, a file added (no longer staged) is removed, then the
// folders made are removed when empty. Safe to run again after it was cut
// short. 0 when every old file is back (and that is synced), else the
// first error; the files not put back stay set aside.
int Rollback(const std::string& program_dir, const std::string& stage, const Plan& plan) {
  int first = 0;
  for (size_t i = plan.files.size(); i-- > 0;) {
    const Plan::File& f = plan.files[i];
    const std::string to = program_dir + "/" + f.name;
    struct stat st;
    if (f.replaces) {
      const std::string old = stage + "/old/" + std::to_string(i);
      if (::lstat(old.c_str(), &st) == 0) {
        if (::rename(old.c_str(), to.c_str()) != 0 && !first) first = errno;
      } else if (errno != ENOENT && !first) {
        first = errno;
      }
    } else if (::lstat((stage + "/new/" + f.name).c_str(), &st) != 0 && errno == ENOENT) {
      if (::unlink(to.c_str()) != 0 && errno != ENOENT && !first) first = errno;
    }
  }
  for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it) ::rmdir((program_dir + "/" + *it).c_str());
  return first ? first : SyncFolders(program_dir, plan);
}

}  // namespace

int Install(int archive, const std::string& program_dir) {
  int recovered = 0;
  if (int e = Recover(program_dir, &recovered)) return e;
  if (::lseek(archive, 0, SEEK_SET) != 0) return errno;
  std::string stage = program_dir + "/.install-XXXXXX";
  if (!::mkdtemp(stage.data())) return errno;
  // Held while this install runs: Recover leaves a held staging folder be.
  Fd hold(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int e = hold.get() < 0 ? errno : (::flock(hold.get(), LOCK_EX) == 0 ? 0 : errno);
  const std::string staged = stage + "/new", aside = stage + "/old";
  std::vector<Entry> entries;
  if (!e) e = ::mkdir(staged.c_str(), 0700) == 0 && ::mkdir(aside.c_str(), 0700) == 0 ? 0 : errno;
  if (!e) e = Unpack(archive, staged, &entries);
  Plan plan;
  if (!e) e = MakePlan(program_dir, entries, &plan);
  bool keep_stage = false;
  if (!e && (e = WriteJournal(program_dir, stage, plan)) == 0) {
    e = Apply(program_dir, stage, plan);
    if (!e) e = SyncFolders(program_dir, plan);
    // Done once the journal is gone: from here a crash keeps the new release.
    if (!e && ::unlink((stage + "/journal").c_str()) != 0) e = errno;
    if (e) {
      // An old file that could not be put back stays in the staging folder,
      // journal and all, for the next Recover.
      keep_stage = Rollback(program_dir, stage, plan) != 0;
    } else {
      e = SyncFolder(stage);
    }
  }
  std::error_code ec;
  if (!keep_stage) std::filesystem::remove_all(stage, ec);
  return e;
}

int Recover(const std::string& program_dir, int* recovered) {
  *recovered = 0;
  std::vector<std::string> stages;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(program_dir.c_str()), ::closedir);
    if (!dir) return errno;
    while (dirent* de = ::readdir(dir.get())) {
      if (std::strncmp(de->d_name, ".install-", 9) == 0) stages.push_back(program_dir + "/" + de->d_name);
    }
  }
  int first = 0;
  for (const std::string& stage : stages) {
    // Only a folder of this user's that no running install holds.
    Fd hold(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (hold.get() < 0 || ::fstat(hold.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        ::flock(hold.get(), LOCK_EX | LOCK_NB) != 0)
      continue;
    Plan plan;
    int e = ReadJournal(stage, &plan);
    // Without a journal the swap never began or had ended: nothing to undo.
    if (e == ENOENT) {
      e = 0;
    } else if (!e) {
      e = Rollback(program_dir, stage, plan);
      if (!e) ++*recovered;
    }
    if (e) {
      if (!first) first = e;
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(stage, ec);
  }
  return first;
}

}  // namespace mivoupd
