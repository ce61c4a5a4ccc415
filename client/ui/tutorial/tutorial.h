// The tutorial wizard and its three pages. They are registered with wx's
// class information so that they can be created by class name; nothing in
// the client creates or shows them, and they have no content of their own.
#pragma once

#include <wx/wizard.h>

class TutorialWizard : public wxWizard {
  wxDECLARE_DYNAMIC_CLASS(TutorialWizard);
  wxDECLARE_EVENT_TABLE();

 public:
  TutorialWizard() = default;
  ~TutorialWizard() override = default;
};

class WizardPageTutorialLocation : public wxWizardPageSimple {
  wxDECLARE_DYNAMIC_CLASS(WizardPageTutorialLocation);
  wxDECLARE_EVENT_TABLE();

 public:
  WizardPageTutorialLocation() = default;
  ~WizardPageTutorialLocation() override = default;
};

class WizardPageTutorialOperation : public wxWizardPageSimple {
  wxDECLARE_DYNAMIC_CLASS(WizardPageTutorialOperation);
  wxDECLARE_EVENT_TABLE();

 public:
  WizardPageTutorialOperation() = default;
  ~WizardPageTutorialOperation() override = default;
};

class WizardPageTutorialStatus : public wxWizardPageSimple {
  wxDECLARE_DYNAMIC_CLASS(WizardPageTutorialStatus);
  wxDECLARE_EVENT_TABLE();

 public:
  WizardPageTutorialStatus() = default;
  ~WizardPageTutorialStatus() override = default;
};
