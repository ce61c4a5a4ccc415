/*
 * Builds the progress popup's strings from raw transfer and progress numbers, with no window
 * involved.
 */
#include "client/ui/app/info_text.h"

#include <wx/intl.h>

#include "client/enginelink/text.h"
#include "client/shell/shell.h"
#include "client/ui/widgets/format.h"

wxString TransferRowText(const std::string& utf8Path, double transferred, double fsize) {
  // Keeps what follows the last '/', so "docs/a.txt" gives "a.txt"; a path with no slash is used
  // whole.
  std::string name = utf8Path.substr(utf8Path.find_last_of('/') == std::string::npos ? 0 : utf8Path.find_last_of('/') + 1);
  std::string shown = name;
  shell::ShortenPath(name, &shown);
  return ShownText(Utf8ToWide(shown)) + wxString::Format("  [%s/%s]", FormatSize(transferred), FormatSize(fsize));
}

int TransferPercent(double transferred, double fsize) {
  // Guards the division below; for example, 50 of 200 bytes gives 25.
  if (fsize == 0) return 0;
  return ClampToInt(transferred * 100 / fsize);
}

wxString Headline(int activity, int remaining, int todoCount) {
  // Zero or negative remaining work gives an empty headline.
  if (remaining <= 0) return wxString();
  if (activity == kActivityFiles)
    return todoCount > 0 ? wxString::Format(_("Mivo is syncing %d files ..."), todoCount) : _("Mivo is working...");
  return wxString::Format(_("Mivo is processing %d directories..."), remaining);
}

wxString SpeedLine(int activity, int downloadSpeed, int uploadSpeed, int secondsLeft) {
  wxString message;
  if (activity == kActivityFiles)
    message = wxString::Format(_("Download %s, Upload %s  |  "), FormatSpeed(downloadSpeed), FormatSpeed(uploadSpeed));
  wxString t = FormatTimeLeft(secondsLeft);
  // An empty time-left text shows "<1 min remaining" instead.
  message += t.empty() ? _("<1 min remaining") : wxString::Format(_("%s remaining"), t);
  return message;
}
