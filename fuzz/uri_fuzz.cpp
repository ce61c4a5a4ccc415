// The daemon's URI escaper (rpc::EncodeURI) against devcloud's decoding of
// request paths and forms. Checked: the escaped text holds only bytes that
// need no further escaping in a URL path; devcloud decodes it to the input
// (with a leading '/' when the escaper marked it as a path); devcloud's own
// escaper round-trips; decoding arbitrary paths and forms never crashes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "daemon/base/rpc/rpc.h"
#include "devcloud/escape.h"
#include "fuzz/memconn.h"

namespace {

bool PathSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("-_.~*()$&+,:;=@!'", c) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string esc = rpc::EncodeURI(in);
  for (char c : esc) FUZZ_CHECK(c != '\0' && PathSafe(c));
  auto dec = devcloud::DecodeSegment(esc);
  FUZZ_CHECK(dec.has_value());
  if (!esc.empty() && esc[0] == '!' && (in.empty() || in[0] != '/')) {
    // The escaper marked a bare name as a path from the root.
    FUZZ_CHECK(*dec == "/" + std::string(in));
  } else {
    FUZZ_CHECK(*dec == in);
  }
  auto ref = devcloud::ParseRef(*dec);
  if (ref && ref->absolute) FUZZ_CHECK(!ref->path.empty() && ref->path[0] == '/');

  std::string own = devcloud::EncodeSegment(in);
  auto own_dec = devcloud::DecodeSegment(own);
  FUZZ_CHECK(own_dec.has_value() && *own_dec == in);

  // Arbitrary request paths and form bodies.
  if (auto d = devcloud::DecodeSegment(in)) {
    if (auto r = devcloud::ParseRef(*d)) {
      for (const std::string& part : devcloud::SplitPath(r->path)) FUZZ_CHECK(!part.empty() && part.find('/') == std::string::npos);
    }
    devcloud::ValidName(*d);
    FUZZ_CHECK(devcloud::Fold(*d).size() == d->size());
  }
  auto form = devcloud::ParseForm(in);
  if (!form.empty()) devcloud::FormValue(form, form.front().first);
  return 0;
}
