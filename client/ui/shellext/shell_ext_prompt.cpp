/*
 * Builds a prompt offering to install the shell extension, and loads its sample pictures from
 * disk. Create wraps CreateControls between BeginPatternCreate and EndPatternCreate.
 * CreateControls lays out the text, a five-column grid of pictures over their labels, a
 * stop-asking box and Yes/No buttons. Each button handler copies the box into doNotPrompt before
 * ending the modal run, so the caller can read both afterwards.
 */
#include "client/ui/shellext/shell_ext_prompt.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/stdpaths.h>

#include "client/ui/widgets/dialog.h"
#include "client/ui/widgets/resources.h"

wxBitmap LoadProgramPicture(const wxString& folder, const wxString& relative) {
  const wxString path = folder + "/" + relative;
  // The file's existence is checked first, so the bitmap constructor is never given a missing
  // path.
  if (!wxFileExists(path)) return wxNullBitmap;
  wxLogNull quiet;  // an unreadable picture shows as an empty cell, not an error box
  wxBitmap picture(path, wxBITMAP_TYPE_PNG);
  // A file that exists but fails to decode also yields wxNullBitmap.
  return picture.IsOk() ? picture : wxNullBitmap;
}

wxIMPLEMENT_DYNAMIC_CLASS(ShellExtPrompt, wxDialog);

wxBEGIN_EVENT_TABLE(ShellExtPrompt, wxDialog)
  EVT_BUTTON(wxID_YES, ShellExtPrompt::OnYesClick)
  EVT_BUTTON(wxID_NO, ShellExtPrompt::OnNoClick)
wxEND_EVENT_TABLE()

ShellExtPrompt::ShellExtPrompt() : doNotPromptBox(nullptr), doNotPrompt(false) {}

bool ShellExtPrompt::Create(wxWindow* parent, wxWindowID id, const wxString& title,
                            const wxPoint& pos, const wxSize& size, long style) {
  BeginPatternCreate(this);
  if (!wxDialog::Create(parent, kId, title, pos, size, style, kDialogName)) return false;
  CreateControls();
  EndPatternCreate(this, GetIconResource("res/mivo.xpm"));
  return true;
}

void ShellExtPrompt::CreateControls() {
  // Shared flags for every grid cell: a border all round, centred both ways.
  const long cell = wxALL | wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL;
  SetBackgroundColour(*wxWHITE);
  auto* top = new wxBoxSizer(wxVERTICAL);
  SetSizer(top);

  top->Add(new wxStaticText(this, wxID_STATIC,
                            _("Mivo shell extension is not installed properly. Do you want to "
                              "install it right now?\n\nSee following for overlay icons added by "
                              "shell extension:"),
                            wxDefaultPosition, wxSize(550, -1), 0),
           0, wxALL, 10);
  // A fixed 5-by-5 spacer between the text and the grid.
  top->Add(5, 5, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  // Five columns with no gaps: the five pictures fill the first row and the five labels the
  // second. The labels must therefore follow in the same order as the pictures.
  auto* grid = new wxGridSizer(5, 0, 0);
  top->Add(grid, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
  for (const char* name : {"res/sample_syncing.png", "res/sample_ready.png",
                           "res/sample_ignored.png", "res/sample_conflict.png",
                           "res/sample_error.png"}) {
    grid->Add(new wxStaticBitmap(this, wxID_STATIC, GetBitmapResource(name), wxDefaultPosition,
                                 wxSize(100, 100), 0),
              0, cell, 5);
  }
  for (const wxString& label :
       {_("Working"), _("Ready"), _("Ignored"), _("Conflicted"), _("Error")}) {
    grid->Add(new wxStaticText(this, wxID_STATIC, label), 0, cell, 5);
  }

  auto* note = new wxStaticText(
      this, wxID_STATIC,
      _("Do you want to enable Mivo shell extension now? The file manager shows the status icons "
        "in the sync folder once it starts again. \n\nYou can disable the shell extension at any time "
        "in Preference dialog."));
  // Wrapping at 550 pixels keeps the note as wide as the text above.
  note->Wrap(550);
  top->Add(note, 0, wxALL, 10);
  top->Add(5, 5, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  top->Add(bottom, 0, wxALL | wxEXPAND, 5);
  doNotPromptBox = new wxCheckBox(this, kDoNotPromptId, _("Do not prompt again."),
                                  wxDefaultPosition, wxSize(190, -1), 0);
  // Unchecked at the start, matching doNotPrompt's initial false.
  doNotPromptBox->SetValue(false);
  bottom->Add(doNotPromptBox, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
  auto* buttons = new wxStdDialogButtonSizer;
  buttons->AddButton(new wxButton(this, wxID_YES, _("&Yes")));
  buttons->AddButton(new wxButton(this, wxID_NO, _("&No")));
  // Realize places the added buttons in the platform's standard order.
  buttons->Realize();
  bottom->Add(buttons, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
}

// Only the five known names are loaded, each relative to the executable's folder. Any other name
// gives wxNullBitmap.
wxBitmap ShellExtPrompt::GetBitmapResource(const wxString& name) {
  for (const char* known : {"res/sample_syncing.png", "res/sample_ready.png",
                            "res/sample_ignored.png", "res/sample_conflict.png",
                            "res/sample_error.png"}) {
    if (name == known) {
      return LoadProgramPicture(
          wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(), name);
    }
  }
  return wxNullBitmap;
}

// Only the program icon name is recognised; any other name gives wxNullIcon.
wxIcon ShellExtPrompt::GetIconResource(const wxString& name) {
  if (name == "res/mivo.xpm") return AppIcon();
  return wxNullIcon;
}

void ShellExtPrompt::OnYesClick(wxCommandEvent&) {
  // The box is read before EndModal, so doNotPrompt is set whichever button closed the dialog.
  doNotPrompt = doNotPromptBox->GetValue();
  EndModal(wxYES);
}

void ShellExtPrompt::OnNoClick(wxCommandEvent&) {
  doNotPrompt = doNotPromptBox->GetValue();
  EndModal(wxNO);
}
