#include "client/ui/dialogs/location_flow.h"

#include "client/enginelink/text.h"
#include "common/common.h"

#include <wx/defs.h>
#include <wx/translation.h>
#include <wx/utils.h>

#include <filesystem>
#include <system_error>

namespace dialogs {

namespace fs = std::filesystem;

namespace {

// Folder names keep their bytes both ways (see text.h).
fs::path ToPath(const wxString& s) { return fs::path(WideToUtf8(s)); }
wxString FromPath(const fs::path& p) { return Utf8ToWide(p.string()); }

// The name, without ".db", of the sync database ".mivo" holds: this
// account's when present (`own` set), else the first the listing gives.
// Empty when there is none or ".mivo" cannot be listed.
wxString SyncedAccount(const fs::path& folder, const wxString& user, bool* own) {
  *own = false;
  std::error_code ec;
  fs::directory_iterator it(folder / ".mivo", ec);
  if (ec) return {};
  const std::string mine = common::SafeFileName(user.utf8_string()) + ".db";
  wxString first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    std::string name = it->path().filename().string();
    if (name == mine) {
      *own = true;
      return user;
    }
    if (first.empty() && name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0)
      first = wxString::FromUTF8(name.substr(0, name.size() - 3));
  }
  return first;
}

// The folder exists afterwards, made with its parents when missing.
bool MakeFolder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  return fs::is_directory(folder, ec);
}

}  // namespace

wxString DefaultFolder(const wxString& documentsDir) {
  return FromPath((ToPath(documentsDir) / "Mivo").lexically_normal());
}

wxString ExpandHome(const wxString& typed) {
  if (typed != "~" && !typed.StartsWith("~/")) return typed;
  wxString home = wxGetHomeDir();
  if (home.empty()) return typed;
  return home + typed.Mid(1);
}

bool CheckLocation(IEngine& engine, IDialogUi& ui, const wxString& typed) {
  const wxString location = ExpandHome(typed);
  wxString user, device;
  engine.GetAccount(&user, &device);
  if (user.empty()) {
    ui.ShowStatus(wxGetTranslation("You are not signed in yet. Please go back to sign in page and try again."), true);
    return false;
  }
  if (location.empty()) {
    ui.Message(wxGetTranslation("Please specify a valid location as sync folder."), wxGetTranslation("Mivo Warning"),
               wxOK | wxICON_EXCLAMATION);
    return false;
  }
  std::error_code ec;
  fs::path folder = ToPath(location);
  if (!fs::is_directory(folder, ec)) return true;  // Finish creates it

  bool own = false;
  wxString other = SyncedAccount(folder, user, &own);
  wxString question;
  if (own) {
    question = wxGetTranslation("The target folder was synced with this account before.");
  } else if (!other.empty()) {
    question.Printf(wxGetTranslation("The target folder was synced with account %s before."), other);
  } else {
    return true;
  }
  question += wxGetTranslation("\n\nDo you want to merge the existing content?");
  question +=
      wxGetTranslation("\n\nIf your answer is NO, please change to another location before clicking Next again.");
  return ui.Message(question, wxGetTranslation("Mivo Warning"), wxYES_NO | wxICON_EXCLAMATION) == wxYES;
}

bool FinishLink(IEngine& engine, ISettings& settings, IShell& shell, IDialogUi& ui, const LinkChoice& given) {
  // A relative location is taken against the working folder once, here:
  // the daemon syncs only absolute folders, and the stored path must not
  // change meaning with the working folder of a later start.
  LinkChoice choice = given;
  choice.location = ExpandHome(given.location);
  std::error_code ec;
  if (fs::path typed = ToPath(choice.location); typed.is_relative()) {
    fs::path abs = fs::absolute(typed, ec);
    if (!ec) choice.location = FromPath(abs.lexically_normal());
  }
  fs::path folder = ToPath(choice.location);
  if (!MakeFolder(folder)) {
    wxString text;
    text.Printf(wxGetTranslation("The specified folder %s could not be created. Please create manually or change to "
                                 "another location."),
                choice.location);
    ui.Message(text, wxGetTranslation("Mivo Warning"), wxOK | wxICON_EXCLAMATION);
    return false;
  }
  settings.SetString("SyncPath", choice.location);
  engine.SyncAsync("/", choice.location);
  if (choice.openFolder) shell.OpenInExplorer(choice.location + "/");

  const wxString icon = choice.programPath + ",0";
  const wxString entry = wxGetTranslation("My Mivo");
  if (choice.library && shell.LibrarySupported()) shell.AddToLibrary(entry, choice.location, icon);
  if (choice.myComputer) shell.AddToMyComputer(entry, wxGetTranslation("Open Mivo Folder"), choice.location, icon);
  shell.SetFolderIcon(FromPath(ToPath(choice.programPath).parent_path() / "res" / "mivo.png"), choice.location);
  return true;
}

}  // namespace dialogs
