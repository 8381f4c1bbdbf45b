// What the dialogs need from the window system, and the dialog templates they are
// built from. The dialog logic (limits_dialog, audit_dialog) calls DialogHost only;
// src/ui/qt/dialogs_qt realises it.
#pragma once

// Dialog results, which are also the ids of the OK and Cancel push buttons.
constexpr int DIALOG_OK = 1;
constexpr int DIALOG_CANCEL = 2;

// Answers of the Retry/Cancel message box.
constexpr int BOX_RETRY = 4;
constexpr int BOX_CANCEL = 2;

enum class DialogItemKind { GroupBox, StaticText, EntryField, PushButton, CheckBox };

// Style bits of a template item.
constexpr unsigned ITEM_TABSTOP = 0x01;
constexpr unsigned ITEM_DEFAULT = 0x02;      // the default push button
constexpr unsigned ITEM_RIGHT = 0x04;        // text right-aligned (left otherwise)
constexpr unsigned ITEM_BOTTOM = 0x08;       // text bottom-aligned
constexpr unsigned ITEM_MARGIN = 0x10;       // entry field drawn with a border around it

// One control. Position and size in dialog units: x and y of the lower-left corner
// from the dialog's lower-left corner, y growing upward. A quarter of the average
// character width is one unit across, an eighth of the character height one unit up.
struct DialogItem {
    int id;
    DialogItemKind kind;
    int x, y, width, height;
    const char *text;
    unsigned style;
};

// A dialog: its frame position (from the owner frame's lower-left corner), its size
// and title, and its items in tab order.
struct DialogTemplate {
    int id;
    int x, y, width, height;
    const char *title;
    const DialogItem *items;
    int itemCount;
};

class DialogHost {
public:
    virtual ~DialogHost();

    virtual void setItemText(int id, const char *text) = 0;
    // Copies at most size - 1 characters of the item's text into buffer and
    // terminates it; returns the characters copied.
    virtual int readItemText(int id, char *buffer, int size) = 0;
    virtual void setTextLimit(int id, int characters) = 0;
    // Gives the dialog the program's icon.
    virtual void setDialogIcon() = 0;
    virtual void endDialog(int result) = 0;
    virtual void setItemFocus(int id) = 0;
    // A message box owned by the dialog with Retry and Cancel buttons and a warning
    // icon; returns BOX_RETRY or BOX_CANCEL.
    virtual int retryCancelBox(const char *text, const char *caption) = 0;
    virtual void setCheck(int id, bool on) = 0;
    virtual bool getCheck(int id) = 0;
};
