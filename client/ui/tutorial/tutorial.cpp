/*
 * Supplies wx's dynamic-class and event-table definitions for the tutorial wizard and its three
 * page classes. Every event table is empty, so each class handles events only through its wx base.
 */
#include "client/ui/tutorial/tutorial.h"

wxIMPLEMENT_DYNAMIC_CLASS(TutorialWizard, wxWizard);
wxBEGIN_EVENT_TABLE(TutorialWizard, wxWizard)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(WizardPageTutorialLocation, wxWizardPageSimple);
wxBEGIN_EVENT_TABLE(WizardPageTutorialLocation, wxWizardPageSimple)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(WizardPageTutorialOperation, wxWizardPageSimple);
wxBEGIN_EVENT_TABLE(WizardPageTutorialOperation, wxWizardPageSimple)
wxEND_EVENT_TABLE()

wxIMPLEMENT_DYNAMIC_CLASS(WizardPageTutorialStatus, wxWizardPageSimple);
wxBEGIN_EVENT_TABLE(WizardPageTutorialStatus, wxWizardPageSimple)
wxEND_EVENT_TABLE()
