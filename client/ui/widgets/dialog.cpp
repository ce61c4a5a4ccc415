/*
 * Helpers that every dialog's Create calls before and after building its controls, and the
 * message-box titles with a thin wrapper around wxMessageBox.
 */
#include "client/ui/widgets/dialog.h"

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

// Stops command events from travelling on to the parent window.
void BeginPatternCreate(wxWindow* w) { w->SetExtraStyle(w->GetExtraStyle() | wxWS_EX_BLOCK_EVENTS); }

void EndPatternCreate(wxTopLevelWindow* w, const wxIcon& icon) {
  if (icon.IsOk()) w->SetIcon(icon);
  if (w->GetSizer()) w->GetSizer()->SetSizeHints(w);
  w->Centre(wxBOTH);
}

namespace msgbox {

wxString ErrorTitle() { return _("Mivo Error"); }
wxString WarningTitle() { return _("Mivo Warning"); }
wxString InformationTitle() { return _("Mivo Information"); }

int Show(const wxString& text, const wxString& title, long style, wxWindow* parent) {
  return wxMessageBox(text, title, style, parent);
}

}  // namespace msgbox
