// The dialogs on Qt.
#include "ui/qt/dialogs_qt.h"

#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <cstring>

#include "ui/audit_dialog.h"
#include "ui/dialog_host.h"
#include "ui/limits_dialog.h"

namespace {

// An entry field with a margin has its border drawn this many pixels outside the
// item's rectangle, so that the text keeps the full character height.
constexpr int ENTRY_MARGIN = 3;

// The dialog itself is named this way too, but item() searches only its children, so the dialog is
// not found by its own id.
QString itemName(int id) { return QStringLiteral("item%1").arg(id); }

// Dialog units to pixels for one font.
struct DialogUnits {
    // Four horizontal units make one average character width and eight vertical units one
    // character height. Multiplying before dividing keeps the precision: with charWidth 7, x(55)
    // is 385 / 4 = 96, where dividing first would give 91.
    int charWidth, charHeight;
    int x(int du) const { return du * charWidth / 4; }
    int y(int du) const { return du * charHeight / 8; }
};


// Commands of the dialog's push buttons, Enter and Escape go to one handler.
using CommandHandler = void (*)(DialogHost &, int);

// One object is both the Qt window and the DialogHost that the dialog logic calls back. Buttons
// and reject() pass a command to handler, which answers through the overrides below.
class TemplateDialog : public QDialog, public DialogHost {
public:
    TemplateDialog(QWidget *owner, const QIcon &icon, const DialogTemplate &dialogTemplate,
                   CommandHandler handler)
        : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                             Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
          icon(icon), handler(handler) {
        setObjectName(itemName(dialogTemplate.id));
        setWindowTitle(QString::fromLatin1(dialogTemplate.title));
        setModal(true);
        QFontMetrics metrics(font());
        // The units must be set before the size, the items and the position, which are all
        // computed from them. placeOverOwner also needs the height fixed on the next line.
        units = {metrics.averageCharWidth(), metrics.height()};
        setFixedSize(units.x(dialogTemplate.width), units.y(dialogTemplate.height));
        buildItems(dialogTemplate);
        placeOverOwner(owner, dialogTemplate);
    }

    // DialogHost
    void setItemText(int id, const char *text) override {
        QString value = QString::fromLatin1(text);
        QWidget *w = item(id);
        // The casts pick the setter by widget type; QAbstractButton covers check boxes and push
        // buttons. An unknown id gives a null widget, every cast then fails, and nothing happens.
        if (auto *edit = qobject_cast<QLineEdit *>(w)) edit->setText(value);
        else if (auto *label = qobject_cast<QLabel *>(w)) label->setText(value);
        else if (auto *button = qobject_cast<QAbstractButton *>(w)) button->setText(value);
        else if (auto *group = qobject_cast<QGroupBox *>(w)) group->setTitle(value);
    }

    // Copies at most size - 1 bytes and terminates them, so a size of 11 takes 10. Returns the
    // count without the NUL. An unknown id or a group box reads as empty text.
    int readItemText(int id, char *buffer, int size) override {
        if (size <= 0) return 0;
        QString value;
        QWidget *w = item(id);
        if (auto *edit = qobject_cast<QLineEdit *>(w)) value = edit->text();
        else if (auto *label = qobject_cast<QLabel *>(w)) value = label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(w)) value = button->text();
        QByteArray bytes = value.toLatin1();
        int n = bytes.size() < size - 1 ? static_cast<int>(bytes.size()) : size - 1;
        memcpy(buffer, bytes.constData(), static_cast<size_t>(n));
        buffer[n] = '\0';
        return n;
    }

    void setTextLimit(int id, int characters) override {
        if (auto *edit = qobject_cast<QLineEdit *>(item(id))) edit->setMaxLength(characters);
    }

    void setDialogIcon() override { setWindowIcon(icon); }

    // Calls done() and not reject(), which is overridden to send the Cancel command and would lead
    // back here.
    void endDialog(int result) override { QDialog::done(result); }

    void setItemFocus(int id) override {
        if (QWidget *w = item(id)) w->setFocus(Qt::OtherFocusReason);
    }

    // Blocks until the operator answers. Escape counts as Cancel, and so does any result other
    // than Retry.
    int retryCancelBox(const char *text, const char *caption) override {
        QMessageBox box(QMessageBox::Warning, QString::fromLatin1(caption), QString::fromLatin1(text),
                        QMessageBox::Retry | QMessageBox::Cancel, this);
        box.setDefaultButton(QMessageBox::Retry);
        box.setEscapeButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Retry ? BOX_RETRY : BOX_CANCEL;
    }

    void setCheck(int id, bool on) override {
        if (auto *box = qobject_cast<QCheckBox *>(item(id))) box->setChecked(on);
    }

    // An id that is unknown or not a check box reads as unchecked.
    bool getCheck(int id) override {
        auto *box = qobject_cast<QCheckBox *>(item(id));
        return box != nullptr && box->isChecked();
    }

    // Escape and the frame's close button are the Cancel command.
    void reject() override { handler(*this, DIALOG_CANCEL); }

    // The first tab stop takes the focus as the dialog opens.
    void focusFirstItem() {
        // Null when the template has no tab stop. With the tab reason, Qt selects the whole text
        // of an entry field, so typing replaces the value.
        if (firstTabStop != nullptr) firstTabStop->setFocus(Qt::TabFocusReason);
    }

private:
    // Returns nullptr for an unknown id, so callers must test the result or pass it through
    // qobject_cast.
    QWidget *item(int id) { return findChild<QWidget *>(itemName(id), Qt::FindDirectChildrenOnly); }

    void buildItems(const DialogTemplate &t) {
        QWidget *previousTabStop = nullptr;
        for (int i = 0; i < t.itemCount; ++i) {
            const DialogItem &d = t.items[i];
            QWidget *w = createItem(d);
            w->setObjectName(itemName(d.id));
            // Templates measure y upward from the bottom edge, Qt downward from the top. In a
            // dialog 125 units high, a button at y 4 with height 14 has its top at 125 - 18 = 107
            // units.
            QRect r(units.x(d.x), units.y(t.height - (d.y + d.height)), units.x(d.width), units.y(d.height));
            // Grown in pixels after the conversion, so the margin does not vary with the font: a
            // field 60 pixels wide becomes 66.
            if (d.style & ITEM_MARGIN) r.adjust(-ENTRY_MARGIN, -ENTRY_MARGIN, ENTRY_MARGIN, ENTRY_MARGIN);
            w->setGeometry(r);
            if (d.style & ITEM_TABSTOP) {
                w->setFocusPolicy(Qt::StrongFocus);
                // Each tab stop is linked to the one before it, so the tab order follows the order
                // of the template's items.
                if (previousTabStop != nullptr) QWidget::setTabOrder(previousTabStop, w);
                else firstTabStop = w;
                previousTabStop = w;
            } else {
                w->setFocusPolicy(Qt::NoFocus);
            }
        }
    }

    // Every widget gets this dialog as its parent: Qt then deletes it with the dialog, and item()
    // can find it as a direct child.
    QWidget *createItem(const DialogItem &d) {
        QString text = QString::fromLatin1(d.text);
        switch (d.kind) {
        case DialogItemKind::GroupBox:
            return new QGroupBox(text, this);
        case DialogItemKind::StaticText: {
            auto *label = new QLabel(text, this);
            label->setAlignment((d.style & ITEM_RIGHT ? Qt::AlignRight : Qt::AlignLeft) |
                                (d.style & ITEM_BOTTOM ? Qt::AlignBottom : Qt::AlignTop));
            return label;
        }
        case DialogItemKind::EntryField:
            return new QLineEdit(text, this);
        case DialogItemKind::CheckBox:
            return new QCheckBox(text, this);
        case DialogItemKind::PushButton: {
            auto *button = new QPushButton(text, this);
            // Enter in an entry field clicks the default button, and so reaches handler as that
            // button's id.
            button->setDefault(d.style & ITEM_DEFAULT);
            // Copied because the lambda runs long after this call, when the reference d is gone.
            int command = d.id;
            QObject::connect(button, &QPushButton::clicked, this, [this, command] { handler(*this, command); });
            return button;
        }
        }
        // Reached for a kind not listed above; buildItems still gets a widget to name and place.
        return new QWidget(this);
    }

    // The frame's lower-left corner sits at the template's offset, in this dialog's
    // units, from the owner frame's lower-left corner (y upward). The owner's frame
    // margins stand in for the dialog's own, which are known only once it is shown.
    void placeOverOwner(QWidget *owner, const DialogTemplate &t) {
        // Without an owner the position is left to Qt and the window system.
        if (owner == nullptr) return;
        QWidget *ownerWindow = owner->window();
        QRect ownerFrame = ownerWindow->frameGeometry();
        QRect ownerClient = ownerWindow->geometry();
        int leftMargin = ownerClient.left() - ownerFrame.left();
        int bottomMargin = ownerFrame.bottom() - ownerClient.bottom();
        int topMargin = ownerClient.top() - ownerFrame.top();

        // left, bottom and top describe the dialog's area inside its frame, so the owner's margins
        // are added here and taken off again for move(), which positions the frame.
        int left = ownerFrame.left() + units.x(t.x) + leftMargin;
        int bottom = ownerFrame.bottom() - units.y(t.y) - bottomMargin;
        // QRect's bottom() is the last row inside the rectangle, hence the + 1: with bottom 799
        // and height 250, top is 550, and the rows run from 550 to 799.
        int top = bottom - height() + 1;
        // Keep the title bar on the screen, where the operator can reach it.
        if (QScreen *screen = ownerWindow->screen()) {
            int screenTop = screen->availableGeometry().top() + topMargin;
            if (top < screenTop) top = screenTop;
        }
        move(left - leftMargin, top - topMargin);
    }

    QIcon icon;
    CommandHandler handler;
    // Replaced in the constructor once the font's metrics are known.
    DialogUnits units{1, 1};
    QWidget *firstTabStop = nullptr;
};

// init needs the finished items and must run before exec(), which blocks until endDialog. Any
// result other than DIALOG_OK is returned as DIALOG_CANCEL.
int dialogRun(QWidget *owner, const QIcon &icon, const DialogTemplate &t, void (*init)(DialogHost &),
              CommandHandler handler) {
    TemplateDialog dialog(owner, icon, t, handler);
    init(dialog);
    dialog.focusFirstItem();
    return dialog.exec() == DIALOG_OK ? DIALOG_OK : DIALOG_CANCEL;
}

// Drops the returned field id to fit CommandHandler; the focus has already been moved by then.
void limitsCommand(DialogHost &host, int command) { limitsDialogCommand(host, command); }

}  // namespace

int limitsDialogRun(QWidget *owner, const QIcon &icon) {
    return dialogRun(owner, icon, limitsDialogTemplate, limitsDialogInit, limitsCommand);
}

// auditDialogCommand fits CommandHandler as it is, so it needs no wrapper like limitsCommand.
int auditSelectionDialogRun(QWidget *owner, const QIcon &icon) {
    return dialogRun(owner, icon, auditDialogTemplate, auditDialogInit, auditDialogCommand);
}
