// Addresses the tray opens in the browser.
#pragma once

#include <wx/string.h>

// Characters not allowed anywhere in a URI (blanks, quotes, non-ASCII, ...)
// percent-encoded as UTF-8; what a URI may hold, including existing "%XX"
// escapes, stays.
wxString EscapeUri(const wxString& address);
// base + "/feedback?c=<os>&v=<version>&ag=<os description>;<32 bit|64 bit>",
// escaped.
wxString FeedbackAddress(const wxString& base, const wxString& osFamily, const wxString& version,
                         const wxString& osDescription, bool is64Bit);
// Only http and https addresses are opened.
bool IsWebAddress(const wxString& address);
