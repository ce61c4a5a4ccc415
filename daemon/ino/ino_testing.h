// Test fixture shared by the file-level tests: a temporary folder with a
// few helpers to shape the tree in it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/ino/ino.h"

namespace ino_testing {

// A temporary folder removed at the end of the test.
class TempTree {
 public:
  // mkdtemp rewrites the six Xs in place with a unique suffix and creates the folder. On failure
  // the test is marked failed, but the fixture is still built from the buffer.
  TempTree() {
    char tmpl[] = "/tmp/mivo_test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    root = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    // A test may strip permissions. Owner access is added back, first on the root and then on each
    // directory, so that remove_all can list and delete their entries. Symlinks are skipped so
    // nothing outside the tree is changed. Errors go to ec so the destructor never throws.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(root, ec);
  }
  // An empty rel gives the root itself, with no trailing slash.
  std::string Path(const std::string& rel) const { return rel.empty() ? root : root + "/" + rel; }
  void Mkdir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  void Write(const std::string& rel, const std::string& data) const {
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << data;
  }
  void Rename(const std::string& from, const std::string& to) const {
    std::filesystem::rename(Path(from), Path(to));
  }
  void Remove(const std::string& rel) const { std::filesystem::remove_all(Path(rel)); }
  // If Lstat fails, this records a non-fatal failure and still returns the FileInfo it got.
  ino::FileInfo Stat(const std::string& rel) const {
    auto [fi, e] = ino::Lstat(Path(rel));
    EXPECT_FALSE(e) << e;
    return fi;
  }

  std::string root;
};

}  // namespace ino_testing
