// Text conversions between the byte strings of the daemon, the file system
// and the settings, and the wxString the windows use.
//
// Linux names are bytes and need not be valid UTF-8. Utf8ToWide turns every
// byte that is no part of valid UTF-8 into a private-use character
// (U+100000 plus the byte), and WideToUtf8 turns such a character back into
// its byte, so a name read as text and passed on again keeps its bytes.
// Whatever is passed on (to the daemon, a file operation, the settings)
// goes through WideToUtf8, never through wxString's plain UTF-8 forms.
// ShownText writes those characters as \xNN for showing.
//
// Header-only: the dialogs' controllers use it without the engine link.
#pragma once

#include <wx/strconv.h>
#include <wx/string.h>

#include <string>

namespace textconv {
inline const wxMBConv& Lossless() {
  static const wxMBConvUTF8 conv(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
  return conv;
}
constexpr wxUint32 kByteMark = 0x100000;  // where the private-use characters of bytes begin
}  // namespace textconv

// Both end at the first NUL.
inline wxString Utf8ToWide(const std::string& s) { return wxString(s.c_str(), textconv::Lossless()); }

inline std::string WideToUtf8(const wxString& s) {
  wxCharBuffer b = s.mb_str(textconv::Lossless());
  return b.data() ? std::string(b.data()) : std::string();
}

// `s` for showing: the characters that stand for bytes as \xNN.
inline wxString ShownText(const wxString& s) {
  wxString out;
  for (wxUniChar c : s) {
    wxUint32 v = c.GetValue();
    if (v >= textconv::kByteMark && v < textconv::kByteMark + 0x100)
      out += wxString::Format("\\x%02x", static_cast<unsigned>(v - textconv::kByteMark));
    else
      out += c;
  }
  return out;
}
