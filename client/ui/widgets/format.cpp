/*
 * Turns byte counts, speeds and seconds into short display strings; each size and speed unit has
 * two bands, one decimal just above one unit and a truncated whole number above ten.
 */
#include "client/ui/widgets/format.h"

#include <wx/intl.h>

#include <climits>
#include <cmath>

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1048576.0;
constexpr double kGiB = 1073741824.0;

// "%d" of a quotient: truncated toward zero; kept in 64 bits so that a size
// beyond 2^31 units still prints its value; NaN is 0 and a number beyond
// 64 bits that end.
long long Whole(double v) {
  if (std::isnan(v)) return 0;
  // 9223372036854775807.0 rounds to 2^63 as a double, one past LLONG_MAX, so >= catches every
  // value the cast cannot hold.
  if (v >= 9223372036854775807.0) return LLONG_MAX;
  if (v <= -9223372036854775808.0) return LLONG_MIN;
  return static_cast<long long>(v);
}

}  // namespace

wxString FormatSize(double bytes) {
  // Example: 15.99 MiB is above 10 MiB but not above 1 GiB, so it prints truncated as 15MB.
  if (bytes > 10 * kGiB) return wxString::Format("%lldGB", Whole(bytes / kGiB));
  if (bytes > kGiB) return wxString::Format("%.1fGB", bytes / kGiB);
  if (bytes > 10 * kMiB) return wxString::Format("%lldMB", Whole(bytes / kMiB));
  if (bytes > kMiB) return wxString::Format("%.1fMB", bytes / kMiB);
  if (bytes > 10 * kKiB) return wxString::Format("%lldKB", Whole(bytes / kKiB));
  if (bytes > kKiB) return wxString::Format("%.1fKB", bytes / kKiB);
  return wxString::Format("%lldB", Whole(bytes));
}

wxString FormatSpeed(int b) {
  if (b > 1048576) return wxString::Format("%.1fMB/s", static_cast<double>(static_cast<float>(b) / 1048576.0f));
  if (b > 10240) return wxString::Format("%dKB/s", b / 1024);
  if (b > 1024) return wxString::Format("%.1fKB/s", static_cast<double>(static_cast<float>(b) / 1024.0f));
  return wxString::Format("%dB/s", b);
}

wxString FormatTimeLeft(int s) {
  // Days appear only above 259200 seconds (three days); 259200 itself prints as 72 hrs.
  if (s > 259200) return wxString::Format(_("%d days"), s / 86400);
  wxString text;
  if (s > 3600) text = wxString::Format(_("%d hrs"), s / 3600);
  int minutes = (s % 3600) / 60;
  // Minutes follow only when no hours are shown or the hours are 1: 3900 gives "1 hrs5 mins", 7260
  // gives "2 hrs"; negative seconds give zero or negative minutes and so nothing.
  if ((s <= 3600 || s / 3600 <= 1) && minutes > 0) text += wxString::Format(_("%d mins"), minutes);
  return text;
}

int ClampToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}
