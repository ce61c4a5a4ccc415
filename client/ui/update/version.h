// The client's own version and the comparison of versions the updater names.
#pragma once

#include <wx/string.h>

namespace update {

// The running program's product version: four numbers separated by dots
// (major.minor.release.build), fixed when the program is built.
wxString GetProductVersion();

// Finds the first "N.N.N.N" anywhere in `text` and converts its four numbers
// into `out` in order; true on a match. Without a match `out` is left as it
// was, so callers preset it to -1. A number too large for an int also fails
// the parse.
bool ParseVersion(const wxString& text, int out[4]);

// True when `server` names a newer version than `local`: both parsed with
// every part preset to -1, compared part by part from the major number on.
// An unparsed server version is never newer; an unparsed local version makes
// every parsed server version newer.
bool IsNewerVersion(const wxString& local, const wxString& server);

}  // namespace update
