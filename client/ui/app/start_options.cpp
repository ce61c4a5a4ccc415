/*
 * Maps release channel numbers to names and turns parsed command-line switches into start options,
 * plus the small checks for a leading "-s" argument and the stored language value. All are pure
 * functions of their arguments.
 */
#include "client/ui/app/start_options.h"

wxString ChannelName(int channel) {
  switch (channel) {
    case 1: return "alpha";
    case 2: return "beta";
    case 3: return "experimental";
    case 4: return "rc";
    case 5: return "release";
    case 6: return "engineering";
    default: return "unknown";
  }
}

StartOptions ApplySwitches(const Switches& s, int channel) {
  StartOptions o;
  o.website = kWebsite;
  // -l is checked first, so it wins over -d and the engineering channel.
  if (s.local) {
    o.daemonArgs += " -l";
    o.website = kLocalWebsite;
  } else if (s.dev || channel == kEngineeringChannel) {
    o.daemonArgs += " -d";
    o.website = kDevWebsite;
  }
  // Each later assignment overwrites the earlier, so sendto beats autorun, which beats -m.
  if (s.hasMode) o.mode = s.mode;
  if (s.autorun) o.mode = "autorun";
  if (s.sendto) o.mode = "sendto";
  return o;
}

// Only argv[1] is read, and it must be exactly "-s"; argc >= 2 keeps the read in bounds.
bool AsksToLinkFirst(int argc, const wxString* argv) { return argc >= 2 && argv[1] == "-s"; }

bool ChoosesChinese(const wxString& language) { return language == kChineseChoice; }

wxString DefaultLanguage(bool systemIsChinese) { return systemIsChinese ? kChineseChoice : kEnglishChoice; }
