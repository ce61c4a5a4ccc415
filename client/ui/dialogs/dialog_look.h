// The look the dialogs share beyond the widgets: wrapped page labels, rows
// of controls, and the pictures that are drawn rather than read from
// client/res.
#pragma once

#include <wx/bitmap.h>
#include <wx/string.h>

#include <initializer_list>

class wxBoxSizer;
class wxWindow;

namespace dialogs::look {

// `text` with line breaks where it passes `width` pixels in `win`'s font
// (words kept whole), for labels that draw their own lines.
wxString Wrapped(wxWindow* win, const wxString& text, int width);

// A horizontal row of `items` side by side, each centred vertically with the
// dialogs' 5 px border; the caller adds the row where it belongs.
wxBoxSizer* Row(std::initializer_list<wxWindow*> items);

// The sign-in dialog's picture, 150 x 350.
wxBitmap LoginPicture();
// The preferences' page pictures (0 general, 1 network, 2 advanced),
// 48 x 48, used where "res" beside the program has none.
wxBitmap PageIcon(int index);

}  // namespace dialogs::look
