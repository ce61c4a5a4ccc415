/*
 * Percent-escapes an address byte by byte in UTF-8 for the browser, builds the feedback address
 * from its parts and escapes it, and accepts only http and https addresses.
 */
#include "client/ui/app/web.h"

#include <cctype>
#include <cstring>

wxString EscapeUri(const wxString& address) {
  static const char* kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  std::string in(address.utf8_str());
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    // A percent sign already followed by two hex digits is kept, so an address that is already
    // escaped is not escaped twice.
    bool escape = c == '%' && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                  std::isxdigit(static_cast<unsigned char>(in[i + 2]));
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (escape || (c != 0 && c < 0x80 && std::strchr(kAllowed, c))) {
      out += static_cast<char>(c);
    } else {
      // Room for "%XX" and its terminator; a space becomes "%20".
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return wxString::FromUTF8(out);
}

wxString FeedbackAddress(const wxString& base, const wxString& osFamily, const wxString& version,
                         const wxString& osDescription, bool is64Bit) {
  wxString address = base + wxString::Format("/feedback?c=%s&v=%s", osFamily, version) +
                     wxString::Format("&ag=%s;%s", osDescription, is64Bit ? "64 bit" : "32 bit");
  return EscapeUri(address);
}

bool IsWebAddress(const wxString& address) {
  wxString lower = address.Lower();
  return lower.StartsWith("http://") || lower.StartsWith("https://");
}
