/*
 * Maps api codes to short texts in one process-wide registry that is built on first use with the
 * built-in rows. A shared mutex lets lookups run side by side while RegisterErrno writes alone.
 * Errno builds coded errors in kErrnoDomain, whose text function is ErrnoText.
 */
#include "daemon/base/api/api.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace api {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<int32_t, std::string> text;
};

Registry& Reg() {
  // Built once, through the thread-safe initialisation of a function-local static, and never
  // deleted, so the registry outlives every caller.
  static Registry* r = [] {
    auto* reg = new Registry;
    reg->text = {
        {200, "OK"},
        {298, "Partial OK"},
        {400, "invalid arguments"},
        {401, "bad token"},
        {403, "bad oauth request"},
        {405, "bad request method"},
        {503, "too many requests"},
        {597, "process panic"},
        {598, "version too old"},
        {599, "function fail"},
        {9996, "network error"},
        {9997, "timeout"},
        {9998, "unexcepted response"},
        {9999, "internal error"},
    };
    return reg;
  }();
  return *r;
}

}  // namespace

std::string ErrnoText(int32_t code) {
  Registry& r = Reg();
  std::shared_lock lock(r.mu);
  auto it = r.text.find(code);
  if (it != r.text.end()) return it->second;
  // A code with no row reads as its number, such as "errno:404" or "errno:-5".
  return "errno:" + std::to_string(code);
}

const err::Domain kErrnoDomain{"api", &ErrnoText};

err::Error Errno(int32_t code) { return err::Coded(kErrnoDomain, code); }

void RegisterErrno(std::initializer_list<ErrnoMsg> rows) {
  Registry& r = Reg();
  std::unique_lock lock(r.mu);
  // operator[] overwrites, so the last row for a repeated code wins.
  for (const ErrnoMsg& row : rows) r.text[row.Errno] = row.Msg;
}

}  // namespace api
