/*
 * Points HOME at a private folder for the object's lifetime, unsets the XDG base variables, and
 * restores all four from saved_ on destruction.
 */
#include "testing/home.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace mivotest {

PrivateHome::PrivateHome(const std::string& path) : path_(path) {
  if (path_.empty()) {
    char t[] = "/tmp/mivo-home.XXXXXX";
    if (::mkdtemp(t)) path_ = t;
    owned_ = true;
  }
  for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
    const char* old = ::getenv(v);
    // An absent variable is saved as nullopt, so the destructor unsets it again instead of setting
    // it empty.
    saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(v);
  }
  ::setenv("HOME", path_.c_str(), 1);
}

PrivateHome::~PrivateHome() {
  for (const auto& [k, v] : saved_) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  std::error_code ec;
  if (owned_ && !path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace mivotest
