// The limits and audit selection dialogs on Qt: QDialogs laid out from their
// templates, carrying out the dialog logic's DialogHost operations. Each item is
// a child of the dialog named "item<id>" (item212, item1, ...).
#pragma once

class QIcon;
class QWidget;

// Run the dialog modally over owner (may be nullptr) and destroy it; return
// DIALOG_OK (1) or DIALOG_CANCEL (2).
int limitsDialogRun(QWidget *owner, const QIcon &icon);
int auditSelectionDialogRun(QWidget *owner, const QIcon &icon);
