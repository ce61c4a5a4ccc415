// Helpers shared by the model's source files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/base/cc/fold.h"
#include "daemon/lfs/lfs.h"
#include "daemon/sqlite/sqlite.h"

namespace lfs {

// Writes the low `n` bytes of v, little-endian.
inline void PutLE(uint8_t* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The identity part of an id (getIno): the first kInoChars characters, the
// encoded inode and device numbers.
constexpr size_t kInoChars = 16;
inline std::string_view InoOf(const std::string& id) { return std::string_view(id).substr(0, kInoChars); }

// The id of the entry `fi` with counter part `counter` (its low 24 bits).
std::string IdOf(const ino::FileInfo& fi, uint32_t counter);
// Takes n values of the process's id counter at once: the ones after the
// returned value (modulo 2^24 in an id).
uint32_t ReserveIds(uint32_t n);
// Moves the counter part of an id made with IdOf(fi, seq) to first + seq.
void Renumber(std::string& id, uint32_t first);

// A whole row of table lfs, columns in order.
inline constexpr const char* kInsertLfs = "INSERT INTO lfs VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The secondary indexes of table lfs (its keys are the table's own).
struct LfsIndex {
  const char* create;
  const char* drop;
};
inline constexpr LfsIndex kLfsIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS index_lfs1 ON lfs (v)", "DROP INDEX index_lfs1"},
    {"CREATE INDEX IF NOT EXISTS index_lfs2 ON lfs (s)", "DROP INDEX index_lfs2"},
};

// The form under which names are compared.
inline std::string Lower(const std::string& s) { return cc::FoldCase(s); }

// What making `name` of type `type` gives where the entry `heldId` (stored
// as `heldName`, of type `heldType`) holds that name in some letter case: that
// entry when name and type are the same, ECaseConflict() when the letter case
// differs, ETypeChanged() otherwise.
std::pair<std::string, err::Error> NameHeldBy(const std::string& heldId, const std::string& heldName,
                                              int32_t heldType, const std::string& name, int32_t type);

// The path's components, "" and "." left out.
inline std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string c = path.substr(start, end - start);
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    start = end + 1;
  }
  return out;
}

// A prepared and bound statement, finalized when the scope ends. A failure
// to prepare or bind comes back from the first Next.
class Rows {
 public:
  template <class... A>
  Rows(sqlite::Conn* c, std::string_view sql, const A&... args) {
    auto [st, e] = c->Prepare(sql);
    st_ = st;
    err_ = e ? e : st_.Query(args...);
  }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows() { st_.Finalize(); }

  // The next row into the destinations; sqlite::Done() after the last.
  template <class... D>
  err::Error Next(D*... dest) {
    if (err_) return err_;
    return st_.NextRow(dest...);
  }
  // The next row of a "SELECT * FROM lfs" into an entry.
  err::Error NextEntry(Entry* en) {
    return Next(&en->Id, &en->Pid, &en->Name, &en->IcsName, &en->Fsize, &en->EditTime, &en->Ver, &en->Type,
                &en->State);
  }

 private:
  sqlite::Stmt st_;
  err::Error err_;
};

// Every row of a "SELECT * FROM lfs ..." query.
template <class... A>
std::pair<std::vector<Entry>, err::Error> ReadEntries(sqlite::Conn* c, std::string_view sql, const A&... args) {
  Rows q(c, sql, args...);
  std::vector<Entry> out;
  for (;;) {
    // Read in place: a copy of each row costs as much as reading it.
    err::Error e = q.NextEntry(&out.emplace_back());
    if (e) {
      out.pop_back();
      if (e != sqlite::Done()) return {{}, e};
      return {std::move(out), nullptr};
    }
  }
}

// Every value of a one-column text query.
template <class... A>
std::pair<std::vector<std::string>, err::Error> ReadIds(sqlite::Conn* c, std::string_view sql, const A&... args) {
  Rows q(c, sql, args...);
  std::vector<std::string> out;
  std::string id;
  err::Error e;
  while (!(e = q.Next(&id))) out.push_back(id);
  if (e != sqlite::Done()) return {{}, e};
  return {std::move(out), nullptr};
}

}  // namespace lfs
