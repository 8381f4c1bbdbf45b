// The audit selection dialog: one check box per audit record category.
#pragma once

#include "ui/dialog_host.h"

constexpr int AUDIT_DIALOG = 300;
constexpr int ITEM_AUDIT_INFO = 311;
constexpr int ITEM_AUDIT_SELECTORS = 312;
constexpr int ITEM_AUDIT_ACCEPTS = 321;
constexpr int ITEM_AUDIT_COMPLETIONS = 322;
constexpr int ITEM_AUDIT_ERRORS = 323;
constexpr int ITEM_AUDIT_FAILURES = 324;

extern const DialogTemplate auditDialogTemplate;

// Dialog initialisation: the icon and the boxes from the category flags.
void auditDialogInit(DialogHost &host);

// A command: DIALOG_CANCEL ends the dialog and changes nothing; any other is OK,
// which reads the boxes into the flags, recomputes auditAny and ends with OK.
void auditDialogCommand(DialogHost &host, int command);
