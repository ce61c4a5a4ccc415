// The texts of the progress popup, computed apart from its window.
#pragma once

#include <wx/string.h>

#include <string>

// A transfer row: the file name (shortened when 40 characters or longer)
// and "  [done/size]".
wxString TransferRowText(const std::string& utf8Path, double transferred, double fsize);
// transferred * 100 / fsize truncated; 0 for an empty file; above 100 when
// more came than the size said.
int TransferPercent(double transferred, double fsize);
// The headline: empty when nothing remains; "Mivo is syncing %d files ..."
// (the queue's count) or "Mivo is working..." while files move, else
// "Mivo is processing %d directories...".
wxString Headline(int activity, int remaining, int todoCount);
// The speeds (while files move) and the time left.
wxString SpeedLine(int activity, int downloadSpeed, int uploadSpeed, int secondsLeft);

// activity values of the progress numbers
inline constexpr int kActivityFiles = 2;
