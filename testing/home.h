// A private home folder for the test process itself: HOME points at it and
// the XDG base variables are unset, so the settings store and every per-user
// folder the code under test finds lie inside it. The environment is
// restored (and a folder this object made removed) at the end.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace mivotest {

class PrivateHome {
 public:
  // `path` empty: a new temporary folder; else that folder, left in place.
  explicit PrivateHome(const std::string& path = "");
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace mivotest
