// The one way the client's dialogs and wizards are built, and its message
// boxes.
//
// A dialog class: registered with wx's class information, a static event
// table, a default constructor that nulls its control pointers, and
//
//   bool MyDialog::Create(wxWindow* parent, wxWindowID id, const wxString& title,
//                         const wxPoint& pos, const wxSize& size, long style) {
//     BeginPatternCreate(this);
//     if (!wxDialog::Create(parent, kId, title, pos, size, style, kDialogName)) return false;
//     CreateControls();                       // every text through _()
//     EndPatternCreate(this, GetIconResource("res/mivo.xpm"));
//     return true;
//   }
//
// GetBitmapResource/GetIconResource map "res/<file>" names to pictures by a
// chain of exact comparisons (EmbeddedBitmap, resources.h); unknown names
// give the empty picture.
#pragma once

#include <wx/defs.h>
#include <wx/icon.h>
#include <wx/string.h>

class wxWindow;
class wxTopLevelWindow;

// The window name every dialog is created with.
inline constexpr const char* kDialogName = "dialog";

// Before the base class's Create: command events stop at the dialog.
void BeginPatternCreate(wxWindow* w);
// After CreateControls: the window icon, at least the size the top sizer
// needs (when there is one), centred on the screen.
void EndPatternCreate(wxTopLevelWindow* w, const wxIcon& icon);

// Message boxes: one of three translated titles and one of these styles.
namespace msgbox {
inline constexpr long kWarning = wxOK | wxICON_EXCLAMATION;           // warnings; tray and preference errors
inline constexpr long kFailure = wxOK | wxICON_ERROR;                 // the sign-in page's component failure
inline constexpr long kNotice = wxOK | wxICON_INFORMATION;
inline constexpr long kNoticeCentred = kNotice | wxCENTRE;
inline constexpr long kQuestion = wxYES_NO | wxICON_INFORMATION;      // answered wxYES or wxNO
inline constexpr long kQuestionCentred = kQuestion | wxCENTRE;
inline constexpr long kDatabaseQuestion = wxYES_NO | wxICON_EXCLAMATION;  // parent: the wizard page
inline constexpr long kPlain = wxOK | wxCENTRE;                       // no icon

wxString ErrorTitle();        // "Mivo Error"
wxString WarningTitle();      // "Mivo Warning"
wxString InformationTitle();  // "Mivo Information"

// Shows the box modally; wxOK, wxYES or wxNO, and wxCANCEL when the client
// quit while it was up.
int Show(const wxString& text, const wxString& title, long style, wxWindow* parent = nullptr);
}  // namespace msgbox
