// The About dialog, the shell-extension prompt and the tutorial classes on a
// private desktop, driven by synthesized mouse clicks.
#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/uiaction.h>
#include <wx/wizard.h>

#include <string>
#include <vector>

#include "client/ui/about/about.h"
#include "client/ui/shellext/shell_ext_prompt.h"
#include "client/ui/tutorial/tutorial.h"
#include "client/ui/update/version.h"
#include "testing/gui.h"

namespace {

using mivotest::PumpUntil;

// Clicks the middle of a window with the real pointer.
void Click(wxWindow* w) {
  // Moves the real pointer to the window's centre in screen coordinates and clicks there, so the
  // window must already be shown on screen; a window at (100, 50) of size 80x30 is clicked at
  // (140, 65).
  wxUIActionSimulator sim;
  sim.MouseMove(w->GetScreenRect().GetPosition() + w->GetSize() / 2);
  sim.MouseClick();
}

// UrlOpener() hands back an assignable opener, so the social buttons record their URLs in `opened`
// instead of starting a browser.
TEST(AboutGui, ShowsTheVersionAndOpensTheSocialPages) {
  std::vector<wxString> opened;
  About::UrlOpener() = [&](const wxString& url) { opened.push_back(url); };

  About dialog;
  // Create builds the controls; the dialog is shown only later by ShowModal.
  ASSERT_TRUE(dialog.Create(nullptr, About::kId, "About Mivo"));
  EXPECT_EQ(dialog.GetId(), 10021);
  bool checked = false;
  // ShowModal blocks this thread in its own event loop, so the checks are queued with CallAfter
  // and run inside that loop; `checked` shows whether the lambda got to its end.
  dialog.CallAfter([&] {
    // Screen positions and the screenshot are only meaningful once the window is mapped, so this
    // waits for it and Settle lets the painting finish.
    ASSERT_TRUE(PumpUntil([&] { return dialog.IsShownOnScreen(); }));
    mivotest::Settle();
    // The version as built, without a "v", and the channel always "(Beta)".
    EXPECT_EQ(dialog.versionLabel->GetLabel(), update::GetProductVersion());
    EXPECT_EQ(dialog.channelLabel->GetLabel(), "(Beta)");
    auto* link = wxDynamicCast(dialog.FindWindow(About::kLinkId), wxHyperlinkCtrl);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->GetURL().StartsWith("https://"));
    // Every picture is there.
    auto* first = wxDynamicCast(dialog.FindWindow(About::kFirstSocialId), wxBitmapButton);
    auto* second = wxDynamicCast(dialog.FindWindow(About::kSecondSocialId), wxBitmapButton);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->GetBitmap().GetSize(), wxSize(100, 37));
    EXPECT_EQ(second->GetBitmap().GetSize(), wxSize(100, 36));
    EXPECT_EQ(About::GetBitmapResource("res/banner.xpm").GetSize(), wxSize(500, 134));
    // A resource name the dialog does not know gives an invalid bitmap rather than an error.
    EXPECT_FALSE(About::GetBitmapResource("res/unknown.xpm").IsOk());
    mivotest::Screenshot(mivotest::ShotName());

    // Each click waits for the recorder to grow before the next one, so the order in `opened`
    // follows the order of the clicks.
    Click(first);
    ASSERT_TRUE(PumpUntil([&] { return opened.size() == 1; }));
    Click(second);
    ASSERT_TRUE(PumpUntil([&] { return opened.size() == 2; }));
    checked = true;
    Click(dialog.FindWindow(About::kOkId));
  });
  EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);  // OK asks the dialog to close
  EXPECT_TRUE(checked);
  // The first social button opens the blog page and the second opens the chat page.
  EXPECT_EQ(opened, (std::vector<wxString>{"https://blog.mivo.example",
                                           "https://chat.mivo.example"}));
}

// `doNotPrompt` ends true only when a button answers with the box ticked; closing the window
// leaves it false even with the box ticked.
TEST(ShellExtPromptGui, AnswersAndTheDoNotPromptBox) {
  struct Case {
    const char* name;
    bool check;
    wxWindowID button;  // 0: the window is closed instead
    int result;
    bool doNotPrompt;
  } cases[] = {
      {"yes, do not ask again", true, wxID_YES, wxYES, true},
      {"no", false, wxID_NO, wxNO, false},
      {"no, do not ask again", true, wxID_NO, wxNO, true},
      {"closed with the box checked", true, 0, wxID_CANCEL, false},
  };
  for (const Case& c : cases) {
    ShellExtPrompt dialog;
    ASSERT_TRUE(dialog.Create(nullptr, ShellExtPrompt::kId, "Install Mivo shell extension?"));
    EXPECT_FALSE(dialog.doNotPrompt);
    dialog.CallAfter([&] {
      ASSERT_TRUE(PumpUntil([&] { return dialog.IsShownOnScreen(); }));
      mivotest::Settle();
      if (c.check) {
        Click(dialog.doNotPromptBox);
        // The click toggles the box through the event loop, so this waits until the value reads
        // true before the answer is given.
        ASSERT_TRUE(PumpUntil([&] { return dialog.doNotPromptBox->GetValue(); })) << c.name;
      }
      if (c.button == wxID_YES) {
        mivotest::Settle();
        mivotest::Screenshot(mivotest::ShotName());
      }
      if (c.button) {
        Click(dialog.FindWindow(c.button));
      } else {
        // Close sends a close event instead of pressing a button, and the table expects
        // wxID_CANCEL from ShowModal in that case.
        dialog.Close();
      }
    });
    EXPECT_EQ(dialog.ShowModal(), c.result) << c.name;
    EXPECT_EQ(dialog.doNotPrompt, c.doNotPrompt) << c.name;
  }
}

TEST(ShellExtPromptGui, ShowsTheFiveSamplePictures) {
  for (const char* name : {"res/sample_syncing.png", "res/sample_ready.png",
                           "res/sample_ignored.png", "res/sample_conflict.png",
                           "res/sample_error.png"}) {
    // All five sample pictures load at 100x100, and the banner is not among the prompt's
    // resources.
    EXPECT_EQ(ShellExtPrompt::GetBitmapResource(name).GetSize(), wxSize(100, 100)) << name;
  }
  EXPECT_FALSE(ShellExtPrompt::GetBitmapResource("res/banner.png").IsOk());
}

TEST(ShellExtPromptGui, AMissingPictureLeavesItsCellEmpty) {
  // No error box either: the picture is simply not there.
  EXPECT_FALSE(LoadProgramPicture("/nonexistent-folder", "res/sample_error.png").IsOk());
  EXPECT_TRUE(mivotest::FindWindows("Error").empty());
}

TEST(TutorialGui, EveryClassIsCreatedByName) {
  struct Case {
    const char* name;
    wxClassInfo* base;
  } cases[] = {
      {"TutorialWizard", wxCLASSINFO(wxWizard)},
      {"WizardPageTutorialLocation", wxCLASSINFO(wxWizardPageSimple)},
      {"WizardPageTutorialOperation", wxCLASSINFO(wxWizardPageSimple)},
      {"WizardPageTutorialStatus", wxCLASSINFO(wxWizardPageSimple)},
  };
  for (const Case& c : cases) {
    // wxCreateDynamicObject looks the name up among the classes registered for dynamic creation
    // and returns null for an unknown one; the caller owns the object, hence the delete.
    wxObject* object = wxCreateDynamicObject(c.name);
    ASSERT_NE(object, nullptr) << c.name;
    EXPECT_TRUE(object->IsKindOf(c.base)) << c.name;
    EXPECT_STREQ(object->GetClassInfo()->GetClassName(), wxString(c.name).wc_str());
    delete object;
  }
}

}  // namespace
