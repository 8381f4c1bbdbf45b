// The limits dialog: the client limit, the warning level, the two time-outs and
// the start-up wait, each checked before it is stored in ServerState.
#pragma once

#include "ui/dialog_host.h"

constexpr int LIMITS_DIALOG = 200;
constexpr int ITEM_MAX_CLIENTS = 212;
constexpr int ITEM_WARN_PERCENT = 222;
constexpr int ITEM_TOTAL_TIMEOUT = 232;
constexpr int ITEM_INACTIVE_TIMEOUT = 242;
constexpr int ITEM_STARTUP_WAIT = 252;

constexpr int LIMITS_TEXT_LIMIT = 11;  // characters an entry field takes
constexpr int LIMITS_READ_SIZE = 11;   // buffer a field is read into: 10 characters

extern const DialogTemplate limitsDialogTemplate;

// Dialog initialisation: text limits, the current values, the icon.
void limitsDialogInit(DialogHost &host);

// A command: DIALOG_CANCEL ends the dialog with Cancel; any other is OK, which
// checks and stores the fields in order and ends the dialog with OK. Returns 0
// when every field was stored, otherwise the id of the field that failed its
// check (the focus is then on it; the dialog was ended if the operator chose
// Cancel in the message box). Cancel returns 0.
int limitsDialogCommand(DialogHost &host, int command);
