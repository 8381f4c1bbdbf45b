// The audit selection dialog.
#include "ui/audit_dialog.h"

#include <atomic>

#include "core/diag.h"
#include "core/state.h"

namespace {

constexpr unsigned BOX = ITEM_TABSTOP;

// Listed in tab order, not by height: y grows upward, so Information at y 114 sits above Selectors
// at 100, and the two buttons at y 4 are at the bottom. The Recommended frame spans y 24 to 90 (24
// + 66), so its four boxes, from 28 up to 80, lie inside it.
const DialogItem auditItems[] = {
    {310, DialogItemKind::GroupBox, 4, 96, 166, 38, "Informational", 0},
    {ITEM_AUDIT_INFO, DialogItemKind::CheckBox, 10, 114, 157, 10, "Information (statistics)", BOX},
    {ITEM_AUDIT_SELECTORS, DialogItemKind::CheckBox, 10, 100, 157, 10, "Selectors (client request text)", BOX},
    {320, DialogItemKind::GroupBox, 4, 24, 166, 66, "Recommended", 0},
    {ITEM_AUDIT_ACCEPTS, DialogItemKind::CheckBox, 10, 70, 157, 10, "Accepts (client contacts)", BOX},
    {ITEM_AUDIT_COMPLETIONS, DialogItemKind::CheckBox, 10, 56, 157, 10, "Completions (response completed)", BOX},
    {ITEM_AUDIT_ERRORS, DialogItemKind::CheckBox, 10, 42, 157, 10, "Errors (in responding)", BOX},
    {ITEM_AUDIT_FAILURES, DialogItemKind::CheckBox, 10, 28, 157, 10, "Failures (stop the server)", BOX},
    {DIALOG_OK, DialogItemKind::PushButton, 4, 4, 55, 14, "OK", ITEM_TABSTOP | ITEM_DEFAULT},
    {DIALOG_CANCEL, DialogItemKind::PushButton, 115, 4, 55, 14, "Cancel", ITEM_TABSTOP},
};

// Each box and its flag, in the order they are set and read.
struct AuditBox {
    int id;
    // Points straight into serverState, so a store through it changes the live setting.
    std::atomic<bool> *flag;
};

// A check box in auditItems without a row here would be shown but neither set at opening nor read
// on OK.
const AuditBox auditBoxes[] = {
    {ITEM_AUDIT_INFO, &serverState.auditInfo},
    {ITEM_AUDIT_SELECTORS, &serverState.auditSelectors},
    {ITEM_AUDIT_ACCEPTS, &serverState.auditAccepts},
    {ITEM_AUDIT_COMPLETIONS, &serverState.auditCompletions},
    {ITEM_AUDIT_ERRORS, &serverState.auditErrors},
    {ITEM_AUDIT_FAILURES, &serverState.auditFailures},
};

}  // namespace

// The item count comes from the array's size, ten at present, so adding an item needs no change
// here.
const DialogTemplate auditDialogTemplate = {
    AUDIT_DIALOG, 12, 72, 175, 138, "Vellaro audit selection", auditItems,
    static_cast<int>(sizeof auditItems / sizeof auditItems[0]),
};

void auditDialogInit(DialogHost &host) {
    host.setDialogIcon();
    for (const AuditBox &box : auditBoxes) host.setCheck(box.id, *box.flag);
}

void auditDialogCommand(DialogHost &host, int command) {
    // Ticks stay in the dialog's controls until OK, so cancelling has nothing to undo.
    if (command == DIALOG_CANCEL) {
        host.endDialog(DIALOG_CANCEL);
        return;
    }
    if (serverState.diagMode) diagPrintf("Got Audit OK\n");
    // Single bytes read by the audit writers as they decide; no lock.
    for (const AuditBox &box : auditBoxes) *box.flag = host.getCheck(box.id);
    // Must follow the loop, since auditAny is derived from the flags just stored.
    stateUpdateAuditAny();
    host.endDialog(DIALOG_OK);
}
