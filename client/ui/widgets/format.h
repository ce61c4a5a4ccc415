// Number formatting for the client's windows: sizes (the progress window and
// the account line), transfer speeds and the remaining time. Comparisons are
// strict ("above 1024" means 1025 and up).
#pragma once

#include <wx/string.h>

// "1024B", "1.0KB", "10KB", "1.0MB", "10MB", "1.0GB", "10GB"; not translated.
wxString FormatSize(double bytes);
// "0B/s", "1.0KB/s", "10KB/s", "1.0MB/s"; not translated.
wxString FormatSpeed(int bytesPerSecond);
// "3 days" above three days; else hours, and minutes while at most one hour
// is shown ("1 hrs5 mins"); empty below a minute and at exactly one hour.
// Translated through the "mivo" catalog.
wxString FormatTimeLeft(int seconds);

// `v` as an int: truncated toward zero, NaN as 0, and numbers beyond the
// int's range as its end (a cast of those is undefined).
int ClampToInt(double v);
