// What the client's command line and stored language choose.
#pragma once

#include <wx/string.h>

// Release channels: 2 in this build; 6 means the development environment.
inline constexpr int kChannel = 2;
inline constexpr int kEngineeringChannel = 6;
// The channel's name ("beta"), sent to the updater and part of installer names.
wxString ChannelName(int channel);

// The web sites the tray's pages are on (scheme and host, no trailing "/").
inline constexpr const char* kWebsite = "https://www.mivo.example";
inline constexpr const char* kLocalWebsite = "http://127.0.0.1:8999";
inline constexpr const char* kDevWebsite = "http://dev.mivo.example:8999";

// The parsed command line: -d, -l, -r, -s <value>, -m <mode>.
struct Switches {
  bool dev = false, local = false, autorun = false, sendto = false;
  bool hasMode = false;
  wxString mode;
};
struct StartOptions {
  wxString mode;        // "", the -m value, "autorun" or "sendto"
  wxString daemonArgs;  // "", " -l" or " -d"
  wxString website;
};
// -l wins over -d (and channel 6); -s over -r over -m.
StartOptions ApplySwitches(const Switches& s, int channel);

// A command line whose first argument is exactly "-s" (and nothing more in
// it) asks whether to link a folder before anything else runs.
bool AsksToLinkFirst(int argc, const wxString* argv);

// The stored `Language` value: exactly "wxLANGUAGE_CHINESE_SIMPLIFIED" is
// Simplified Chinese, anything else English.
inline constexpr const char* kChineseChoice = "wxLANGUAGE_CHINESE_SIMPLIFIED";
inline constexpr const char* kEnglishChoice = "wxLANGUAGE_ENGLISH";
bool ChoosesChinese(const wxString& language);
// The value written when none is stored, from the system's language.
wxString DefaultLanguage(bool systemIsChinese);
// Longer stored values (260 characters or more) are not read: English.
inline constexpr size_t kLanguageValueLimit = 260;
