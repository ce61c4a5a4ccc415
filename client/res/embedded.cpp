/*
 * Looks up an embedded picture's bytes by exact file name, linearly.
 */
#include "client/res/embedded.h"

namespace res {

std::span<const unsigned char> Find(std::string_view name) {
  for (size_t i = 0; i < kFileCount; ++i)
    if (name == kFiles[i].name) return {kFiles[i].data, kFiles[i].size};
  return {};
}

}  // namespace res
