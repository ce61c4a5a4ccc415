/*
 * Reads the version fixed at build time and compares four-part versions. Both versions are parsed
 * into four ints preset to -1, and the first part that differs decides.
 */
#include "client/ui/update/version.h"

#include <wx/regex.h>

namespace update {

wxString GetProductVersion() { return wxString::FromUTF8(MIVO_PRODUCT_VERSION); }

bool ParseVersion(const wxString& text, int out[4]) {
  static const wxRegEx re("([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)", wxRE_ADVANCED);
  if (!re.Matches(text)) return false;
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    long v = 0;
    // This catches values that fit a long but not an int, such as 3000000000 on a 64-bit long.
    if (!re.GetMatch(text, i + 1).ToLong(&v) || v > INT32_MAX) return false;
    parts[i] = static_cast<int>(v);
  }
  // The copy happens only once all four parts have converted, so any failure leaves `out`
  // unchanged.
  for (int i = 0; i < 4; ++i) out[i] = parts[i];
  return true;
}

bool IsNewerVersion(const wxString& local, const wxString& server) {
  int l[4] = {-1, -1, -1, -1};
  int s[4] = {-1, -1, -1, -1};
  ParseVersion(local, l);
  ParseVersion(server, s);
  for (int i = 0; i < 4; ++i) {
    if (l[i] != s[i]) return l[i] < s[i];
  }
  return false;
}

}  // namespace update
