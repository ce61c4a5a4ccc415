// The client's pictures compiled into the program: every PNG of client/res,
// found by its file name ("down.png"). The SVG beside each PNG is its source.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace res {

struct File {
  const char* name;
  const unsigned char* data;
  size_t size;
};

extern const File kFiles[];
extern const size_t kFileCount;

// The bytes of the picture named `name`; empty when there is none.
std::span<const unsigned char> Find(std::string_view name);

}  // namespace res
