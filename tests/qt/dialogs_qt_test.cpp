// The dialogs and the profile store on Qt (offscreen): real widgets driven the
// way an operator drives them, and a real INI file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFile>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/state.h"
#include "ui/profile.h"
#include "ui/qt/dialogs_qt.h"
#include "ui/qt/profile_qt.h"
#include "ui/settings.h"
#include "ui/window.h"

namespace {

// Ends the messages about a single bad field; each of those stops after two line breaks, so the
// tail starts a new paragraph. The message of the rule between the two time-outs has its own
// ending and does not use it.
const QString TAIL = "Please try again.  (Or select Cancel if you do not want to change the setting.)";

// Holds copies of what the box showed, so a test can still compare them after the click has closed
// the box and runDialog has returned.
struct SeenBox {
    QString caption, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
};

// Answers each message box that comes up, in turn, and records it. Boxes beyond
// the script are answered with Cancel, so that a wrong path cannot hang the test.
class BoxAnswerer {
public:
    // The poll runs inside the modal box's own event loop, while the code that opened the box is
    // blocked. The object must therefore exist before runDialog is called and outlive it. The
    // timer is a member, so the callback that uses this object ends with it.
    explicit BoxAnswerer(std::vector<QMessageBox::StandardButton> script) : script(std::move(script)) {
        QObject::connect(&timer, &QTimer::timeout, [this] { answer(); });
        timer.start(5);
    }
    std::vector<SeenBox> seen;

private:
    void answer() {
        // Between boxes the active modal widget is the settings dialog itself or nothing; the cast
        // then gives null and this tick does nothing.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) return;
        seen.push_back({box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
        QMessageBox::StandardButton choice = QMessageBox::Cancel;
        if (!script.empty()) {
            choice = script.front();
            script.erase(script.begin());
        }
        // The box is recorded before this click, which closes it and lets the blocked code go on.
        // The script may name only buttons the box offers, because button() returns null for
        // others.
        box->button(choice)->click();
    }
    std::vector<QMessageBox::StandardButton> script;
    QTimer timer;
};

QDialog *openDialog() { return qobject_cast<QDialog *>(QApplication::activeModalWidget()); }

template <class T>
T *item(QDialog *dialog, int id) {
    // Controls are found by object name, so id 212 means "item212". The search goes through all
    // descendants and gives null when the name or the type T does not fit; T may be a base such as
    // QWidget when only geometry or focus matters.
    return dialog->findChild<T *>(QStringLiteral("item%1").arg(id));
}

// Runs a dialog and calls drive with it once it is up; a dialog still open when
// drive returns is cancelled, and a watchdog timer closes a stuck one.
int runDialog(int (*run)(QWidget *, const QIcon &), const std::function<void(QDialog *)> &drive,
              QWidget *owner = nullptr, const QIcon &icon = QIcon()) {
    // Queued before run() because run() blocks: the callback fires once the dialog's event loop
    // turns. Capturing by reference is sound since this function does not return before the dialog
    // has ended.
    QTimer::singleShot(0, [&] {
        QDialog *dialog = openDialog();
        if (dialog == nullptr) return;
        drive(dialog);
        // Item 2 is Cancel, so a drive that presses nothing makes the run return 2. A drive that
        // presses OK and meets a message box resumes here only after the box has been answered.
        if (dialog->isVisible()) item<QPushButton>(dialog, 2)->click();
    });
    QTimer guard;
    guard.setSingleShot(true);
    // Closes the innermost modal window first, a message box before the dialog under it, and goes
    // on until none is left. The guard is local, so it stops when the run returns in time.
    QObject::connect(&guard, &QTimer::timeout, [] {
        while (QWidget *w = QApplication::activeModalWidget()) w->close();
    });
    guard.start(10000);
    return run(owner, icon);
}

// Any pixmap with content will do: it gives the dialog an icon that is not null, which the window
// icon check needs.
QPixmap filledPixmap() {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    return pixmap;
}

// The chain of widgets that take the tab focus, from the first one.
QStringList tabChain(QDialog *dialog, int firstId) {
    // The focus chain is a ring that also passes through widgets Tab does not stop at, such as
    // labels, so those are filtered out by their policy. The loop tests its end after the first
    // step because it begins at the start widget. The bound of 20 names ends a walk that keeps
    // collecting names without meeting the start again.
    QStringList names;
    QWidget *start = item<QWidget>(dialog, firstId);
    QWidget *w = start;
    do {
        if (w->focusPolicy() & Qt::TabFocus) names << w->objectName();
        w = w->nextInFocusChain();
    } while (w != start && names.size() < 20);
    return names;
}

// The server state is global to the process. It is reset on both sides of a test, so that neither
// an earlier test's values nor this one's stores reach another.
class QtDialogTest : public ::testing::Test {
protected:
    void SetUp() override { stateResetForTest(); }
    void TearDown() override { stateResetForTest(); }
};

TEST_F(QtDialogTest, LimitsDialogOpensWithValuesFocusAndLayout) {
    // Differs from the default of 10, so the 20 expected in field 212 can only come from the
    // current state.
    serverState.maxClients = 20;
    QDialog *seen = nullptr;
    int result = runDialog(limitsDialogRun, [&](QDialog *d) {
        seen = d;
        EXPECT_EQ(d->windowTitle(), "Vellaro limits");
        EXPECT_FALSE(d->windowIcon().isNull());
        std::map<int, QString> values = {{212, "20"}, {222, "75"}, {232, "600"}, {242, "60"}, {252, "600"}};
        for (const auto &[id, text] : values) {
            QLineEdit *edit = item<QLineEdit>(d, id);
            // A failed ASSERT leaves just this lambda, not the test. runDialog then cancels the
            // dialog, so the run still comes to an end.
            ASSERT_NE(edit, nullptr) << id;
            EXPECT_EQ(edit->text(), text) << id;
            EXPECT_EQ(edit->maxLength(), 11) << id;
        }
        EXPECT_EQ(d->focusWidget(), item<QWidget>(d, 212));
        // The order follows the layout and not the ids: the inactive time-out (242) stands above
        // the total (232) and comes first.
        EXPECT_EQ(tabChain(d, 212),
                  QStringList({"item212", "item222", "item242", "item232", "item252", "item1", "item2"}));
        EXPECT_TRUE(item<QPushButton>(d, 1)->isDefault());
        EXPECT_FALSE(item<QPushButton>(d, 2)->isDefault());
        EXPECT_EQ(item<QGroupBox>(d, 201)->title(), "Clients");
        EXPECT_EQ(item<QGroupBox>(d, 202)->title(), "Timeouts");
        EXPECT_EQ(item<QLabel>(d, 241)->text(), "End client after inactive:");
        EXPECT_TRUE(item<QLabel>(d, 241)->alignment() & Qt::AlignRight);
        EXPECT_EQ(item<QLabel>(d, 223)->text(), "%");

        // Every control inside the dialog; fields inside their group box, each on
        // the row of its label; inactive above total; OK left of Cancel at the foot.
        for (QWidget *w : d->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
            EXPECT_TRUE(d->rect().contains(w->geometry())) << w->objectName().toStdString();
        // geometry() is relative to a widget's parent. These comparisons therefore need the group
        // boxes, labels and fields to be siblings; a field made a child of its group box would be
        // measured from that box's corner.
        QRect clients = item<QWidget>(d, 201)->geometry(), timeouts = item<QWidget>(d, 202)->geometry();
        for (int id : {212, 222}) EXPECT_TRUE(clients.contains(item<QWidget>(d, id)->geometry())) << id;
        for (int id : {232, 242, 252}) EXPECT_TRUE(timeouts.contains(item<QWidget>(d, id)->geometry())) << id;
        for (int id : {212, 222, 232, 242, 252}) {
            // A field's label has the id just below it: 211 belongs to 212, 241 to 242.
            QRect label = item<QWidget>(d, id - 1)->geometry(), field = item<QWidget>(d, id)->geometry();
            EXPECT_LT(label.right(), field.left()) << id;
            // One pixel of tolerance, because the centre of a rectangle is rounded to whole pixels
            // and label and field may differ in height.
            EXPECT_NEAR(label.center().y(), field.center().y(), 1) << id;
        }
        EXPECT_LT(item<QWidget>(d, 242)->y(), item<QWidget>(d, 232)->y());
        QRect ok = item<QWidget>(d, 1)->geometry(), cancel = item<QWidget>(d, 2)->geometry();
        EXPECT_EQ(ok.top(), cancel.top());
        EXPECT_LT(ok.right(), cancel.left());
        EXPECT_GT(ok.top(), timeouts.bottom());
    }, nullptr, QIcon(filledPixmap()));
    // Shows that the drive ran at all; had no dialog come up, the checks inside it would have been
    // skipped silently.
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(serverState.maxClients, 20u);
}

TEST_F(QtDialogTest, LimitsFieldBoundsAndMessages) {
    const std::map<int, QString> messages = {
        {212, "'%1' is not valid for maximum clients.\n\n"},
        {222, "'%1' is not a valid warning threshold percentage.\n\n"},
        {232, "'%1' seconds is not a valid timeout for clients.\n\n"},
        {242, "'%1' seconds is not a valid inactive timeout for clients.\n\n"},
        {252, "'%1' seconds is not valid for startup wait for TCP/IP.\n\n"},
    };
    // The rows probe both sides of each limit: 1 to 1000000 clients, 0 to 100 percent, 0 to
    // 999999999 seconds. A leading plus sign is accepted, while blanks, a fraction, a minus sign
    // and an empty field are refused.
    struct Case {
        int id;
        const char *text;
        bool accepted;
    } cases[] = {
        {212, "0", false},     {212, "1", true},         {212, "1000000", true}, {212, "1000001", false},
        {212, "", false},      {212, " 5", false},       {212, "5 ", false},     {212, "1.5", false},
        {222, "0", true},      {222, "100", true},       {222, "101", false},    {222, "-1", false},
        {232, "0", true},      {232, "999999999", true}, {232, "1000000000", false}, {232, "-1", false},
        {242, "0", true},      {242, "999999999", true}, {242, "1000000000", false}, {242, "+5", true},
        {252, "0", true},      {252, "999999999", true}, {252, "1000000000", false}, {252, "x", false},
    };
    // Maps a field's id to the state value its OK stores; 252 takes the default branch.
    auto stored = [](int id) -> uint32_t {
        switch (id) {
        case 212: return serverState.maxClients;
        case 222: return serverState.warnPercent;
        case 232: return serverState.totalTimeout;
        case 242: return serverState.inactiveTimeout;
        default: return serverState.startupWait;
        }
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " '" + c.text + "'");
        stateResetForTest();
        // A total of 0 means no time-out, so an inactive time-out of 999999999 can be accepted on
        // its own. Against the default total of 600 it would be refused for being larger, and the
        // row would test the wrong rule.
        serverState.totalTimeout = 0;  // so that no time-out meets the cross rule
        // Retry keeps the dialog open, so the focus can be read afterwards. Rows that are accepted
        // leave this answer unused.
        BoxAnswerer answerer({QMessageBox::Retry});
        QString focus;
        int result = runDialog(limitsDialogRun, [&](QDialog *d) {
            item<QLineEdit>(d, c.id)->setText(c.text);
            // Returns after any message box has been answered. An accepted value has closed the
            // dialog by then and focus stays empty; a refused one leaves it open, and runDialog's
            // Cancel gives the result 2.
            item<QPushButton>(d, 1)->click();
            if (d->isVisible()) focus = d->focusWidget()->objectName();
        });
        if (c.accepted) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(answerer.seen.empty());
            EXPECT_EQ(stored(c.id), static_cast<uint32_t>(atoi(c.text)));
        } else {
            EXPECT_EQ(result, 2);
            ASSERT_EQ(answerer.seen.size(), 1u);
            const SeenBox &box = answerer.seen[0];
            EXPECT_EQ(box.text, messages.at(c.id).arg(c.text) + TAIL);
            EXPECT_EQ(box.caption, "Vellaro limits error...");
            EXPECT_EQ(box.icon, QMessageBox::Warning);
            EXPECT_EQ(box.buttons, QMessageBox::Retry | QMessageBox::Cancel);
            EXPECT_EQ(focus, QStringLiteral("item%1").arg(c.id));
        }
    }
}

// 30 is below the inactive 60 and is refused; 60 equals it and passes. The script holds one Retry,
// so a second box would be answered with Cancel and the result would not be 1.
TEST_F(QtDialogTest, LimitsCrossRuleFocusesTheTotal) {
    BoxAnswerer answerer({QMessageBox::Retry});
    QString focus;
    int result = runDialog(limitsDialogRun, [&](QDialog *d) {
        item<QLineEdit>(d, 232)->setText("30");
        item<QLineEdit>(d, 242)->setText("60");
        item<QPushButton>(d, 1)->click();
        focus = d->focusWidget()->objectName();
        // Corrected, the same OK goes through.
        item<QLineEdit>(d, 232)->setText("60");
        item<QPushButton>(d, 1)->click();
    });
    ASSERT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(answerer.seen[0].text,
              "Total client timeout must be larger than, or the same as, inactive timeout.\n\n"
              "Please try again [use 0 for no timeout].\n"
              "(Or select Cancel if you do not want to change timeouts.)");
    EXPECT_EQ(focus, "item232");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(serverState.totalTimeout, 60u);
    EXPECT_EQ(serverState.inactiveTimeout, 60u);
}

// OK checks and stores the fields one after the other. 20 is already in the state when 150 is
// refused for the warning level, and Cancel does not take it back: the result is 2 although the
// client limit has changed.
TEST_F(QtDialogTest, LimitsCancelInTheBoxKeepsEarlierStores) {
    BoxAnswerer answerer({QMessageBox::Cancel});
    int result = runDialog(limitsDialogRun, [&](QDialog *d) {
        item<QLineEdit>(d, 212)->setText("20");
        item<QLineEdit>(d, 222)->setText("150");
        item<QPushButton>(d, 1)->click();
        EXPECT_FALSE(d->isVisible());
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(answerer.seen.size(), 1u);
    EXPECT_EQ(serverState.maxClients, 20u);
    EXPECT_EQ(serverState.warnPercent, 75u);
}

TEST_F(QtDialogTest, LimitsFieldIsReadAsItsFirstTenCharacters) {
    QString typed;
    int result = runDialog(limitsDialogRun, [&](QDialog *d) {
        QLineEdit *total = item<QLineEdit>(d, 232);
        total->setText("+12345678901");  // twelve: the field keeps eleven
        typed = total->text();
        item<QPushButton>(d, 1)->click();
    });
    // Of these eleven characters ten are read, "+123456789", which gives 123456789. Read whole,
    // the value would be 1234567890, above the limit of 999999999, and OK would be refused.
    EXPECT_EQ(typed, "+1234567890");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(serverState.totalTimeout, 123456789u);
}

TEST_F(QtDialogTest, EnterPressesOkAndEscapeCancels) {
    int result = runDialog(limitsDialogRun, [](QDialog *d) {
        item<QLineEdit>(d, 212)->setText("30");
        // The key goes to the field that has the focus, as from a keyboard, and must travel on
        // from there to the dialog to press its default button.
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(item<QLineEdit>(d, 212), &enter);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(serverState.maxClients, 30u);

    result = runDialog(auditSelectionDialogRun, [](QDialog *d) {
        item<QCheckBox>(d, 311)->setChecked(false);
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(item<QCheckBox>(d, 311), &escape);
    });
    EXPECT_EQ(result, 2);
    // The box was unticked before Escape, so a value still true shows that ticks are stored on OK
    // and not as they change.
    EXPECT_TRUE(serverState.auditInfo);
}

TEST_F(QtDialogTest, DialogFrameSitsAtItsOffsetFromTheOwner) {
    QWidget owner;
    owner.setGeometry(200, 100, 500, 400);
    owner.show();
    // Read after show(), since the frame can include a window decoration that is known only once
    // the window is up.
    QRect ownerFrame = owner.frameGeometry();
    QRect frame;
    int charWidth = 0, charHeight = 0;
    runDialog(limitsDialogRun, [&](QDialog *d) {
        frame = d->frameGeometry();
        QFontMetrics metrics(d->font());
        charWidth = metrics.averageCharWidth();
        charHeight = metrics.height();
        // Sizes are in dialog units: a quarter of the average character width across, an eighth of
        // the character height down. With a character of 8 by 16 pixels the dialog measures 350 by
        // 250, its left edge lies 24 pixels right of the owner's, and its bottom 144 above the
        // owner's. Multiplying before dividing matters, as the division drops the remainder.
        EXPECT_EQ(d->size(), QSize(175 * charWidth / 4, 125 * charHeight / 8));
    }, &owner);
    EXPECT_EQ(frame.left(), ownerFrame.left() + 12 * charWidth / 4);
    EXPECT_EQ(frame.bottom(), ownerFrame.bottom() - 72 * charHeight / 8);
}

TEST_F(QtDialogTest, AuditDialogShowsAndSetsTheCategories) {
    int result = runDialog(auditSelectionDialogRun, [](QDialog *d) {
        EXPECT_EQ(d->windowTitle(), "Vellaro audit selection");
        // The same pattern as the flags 101111 in the settings string below: everything but the
        // selectors is on by default.
        std::map<int, bool> ticked = {{311, true}, {312, false}, {321, true}, {322, true}, {323, true}, {324, true}};
        for (const auto &[id, on] : ticked) EXPECT_EQ(item<QCheckBox>(d, id)->isChecked(), on) << id;
        EXPECT_EQ(item<QCheckBox>(d, 312)->text(), "Selectors (client request text)");
        EXPECT_EQ(item<QGroupBox>(d, 310)->title(), "Informational");
        EXPECT_EQ(item<QGroupBox>(d, 320)->title(), "Recommended");
        EXPECT_EQ(d->focusWidget(), item<QWidget>(d, 311));
        EXPECT_EQ(tabChain(d, 311), QStringList({"item311", "item312", "item321", "item322", "item323",
                                                 "item324", "item1", "item2"}));
        QRect informational = item<QWidget>(d, 310)->geometry(), recommended = item<QWidget>(d, 320)->geometry();
        for (int id : {311, 312}) EXPECT_TRUE(informational.contains(item<QWidget>(d, id)->geometry())) << id;
        for (int id : {321, 322, 323, 324})
            EXPECT_TRUE(recommended.contains(item<QWidget>(d, id)->geometry())) << id;
        // Each box now shows the opposite of the state, so a Cancel that stored anything would
        // change the flags composed below.
        for (int id : {311, 312, 321, 322, 323, 324}) item<QCheckBox>(d, id)->click();  // toggles
        item<QPushButton>(d, 2)->click();
    });
    EXPECT_EQ(result, 2);
    char text[SETTINGS_SIZE];
    composeSettings(text);
    EXPECT_STREQ(text, "Vellaro 1.00 70 10 75 0 101111 600 60 600 1");

    result = runDialog(auditSelectionDialogRun, [](QDialog *d) {
        for (int id : {311, 312, 321, 322, 323, 324}) item<QCheckBox>(d, id)->setChecked(false);
        item<QPushButton>(d, 1)->click();
    });
    EXPECT_EQ(result, 1);
    // Follows from the six categories: with the last of them off, it must turn false too.
    EXPECT_FALSE(serverState.auditAny);
    composeSettings(text);
    EXPECT_STREQ(text, "Vellaro 1.00 70 10 75 0 000000 600 60 600 1");
}

// Grabs both dialogs; with VELLARO_SCREENSHOT_DIR set, writes limits.png and
// audit.png there.
TEST_F(QtDialogTest, DialogsRenderTheirTexts) {
    const char *dir = getenv("VELLARO_SCREENSHOT_DIR");
    struct Shot {
        int (*run)(QWidget *, const QIcon &);
        const char *file;
    } shots[] = {{limitsDialogRun, "limits.png"}, {auditSelectionDialogRun, "audit.png"}};
    for (const Shot &shot : shots) {
        QImage image;
        // Grabbed while the dialog is up; if the drive never runs, the image stays null and the
        // next check reports it.
        runDialog(shot.run, [&](QDialog *d) { image = d->grab().toImage(); });
        ASSERT_FALSE(image.isNull()) << shot.file;
        // Text is drawn: some pixels are much darker than the background.
        QRgb background = image.pixel(1, image.height() / 2);
        // A pixel counts when its gray value lies more than 100 below the background's: on a
        // background of 240, anything under 140.
        int dark = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) + 100 < qGray(background)) ++dark;
        EXPECT_GT(dark, 200) << shot.file;
        if (dir != nullptr) EXPECT_TRUE(image.save(QString("%1/%2").arg(dir, shot.file))) << shot.file;
    }
}

// The profile store, over a temporary INI file named by VELLARO_PROFILE.
class QtProfileTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so each gets its own folder and starts without a
    // profile file. The variable must be set before the store is used.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath("profile.ini").toStdString();
        setenv("VELLARO_PROFILE", path.c_str(), 1);
        stateResetForTest();
        // Set after the reset, because the settings code reads and writes its values under this
        // name; the tests' direct calls to the store use the same one.
        strcpy(serverState.appName, "Vellaro.70");
    }
    void TearDown() override {
        unsetenv("VELLARO_PROFILE");
        stateResetForTest();
    }
    // Writes the INI text directly, bypassing the store, so that a test can plant values the store
    // would not write itself. The file is closed on return, before the store reads it.
    void writeFile(const char *text) {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    QTemporaryDir dir;
    std::string path;
};

TEST_F(QtProfileTest, ValuesRoundTripPerApplication) {
    ProfileStore &store = qtProfileStore();
    char buffer[100];
    // readText returns the number of characters placed in the buffer including the final NUL. An
    // absent value is thus 1 with an empty text, and the 43 characters of the settings string
    // below give 44.
    EXPECT_EQ(store.readText("Vellaro.70", "Settings", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "");

    EXPECT_TRUE(store.writeText("Vellaro.70", "Settings", "Vellaro 1.00 70 20 75 0 101111 600 60 600 1"));
    EXPECT_TRUE(store.writeText("Vellaro.70", "WinPos", "-5 20 300 400"));
    EXPECT_TRUE(store.writeText("Vellaro.71", "WinState", "MAX"));
    EXPECT_EQ(store.readText("Vellaro.70", "Settings", buffer, sizeof buffer), 44);
    EXPECT_STREQ(buffer, "Vellaro 1.00 70 20 75 0 101111 600 60 600 1");
    EXPECT_EQ(store.readText("Vellaro.70", "WinPos", buffer, 61), 14);
    EXPECT_STREQ(buffer, "-5 20 300 400");
    // WinState was written for Vellaro.71 alone; finding it here would mean that the applications
    // share their values.
    EXPECT_EQ(store.readText("Vellaro.70", "WinState", buffer, 8), 1);
    EXPECT_EQ(store.readText("Vellaro.71", "WinState", buffer, 8), 4);
    EXPECT_STREQ(buffer, "MAX");

    // The settings code over the real store: a change saved, then read at the
    // next start.
    OperatorWindow first;
    settingsReadAtCreation(first, store);
    EXPECT_EQ(serverState.maxClients, 20u);
    serverState.warnPercent = 90;
    saveSettings(first, store);
    // With these arguments the state is saved as MAX and the stored position is left alone: the
    // second window still reads -5 for its x, not 0.
    saveWindowProfile(first, store, {0, 0, 800, 600, false, true});
    // Stands for a restart: after it, the 90 can come only from the file.
    stateResetForTest();
    strcpy(serverState.appName, "Vellaro.70");
    OperatorWindow second;
    settingsReadAtCreation(second, store);
    EXPECT_EQ(serverState.warnPercent, 90u);
    EXPECT_STREQ(second.savedWinState, "MAX");
    EXPECT_EQ(second.windowX, -5);
}

TEST_F(QtProfileTest, OddValuesReadAsAbsentAndLongValuesAreCut) {
    std::string longValue(150, '7');
    // QSettings reads an unquoted comma as a list and @Variant as a typed value, so neither comes
    // back as a plain string. Both must look the same as a missing value.
    writeFile(("[Vellaro.70]\n"
               "Settings=Vellaro, 1.00\n"
               "WinPos=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x5)\n"
               "WinState=" + longValue + "\n").c_str());
    ProfileStore &store = qtProfileStore();
    char buffer[100];
    EXPECT_EQ(store.readText("Vellaro.70", "Settings", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(store.readText("Vellaro.70", "WinPos", buffer, 61), 1);
    // The result counts what was stored, not the full length: 150 characters cut to a buffer of 8
    // give seven and the NUL, and a buffer of 100 gives 99 and the NUL.
    EXPECT_EQ(store.readText("Vellaro.70", "WinState", buffer, 8), 8);
    EXPECT_STREQ(buffer, "7777777");
    EXPECT_EQ(store.readText("Vellaro.70", "WinState", buffer, sizeof buffer), 100);
    EXPECT_EQ(strlen(buffer), 99u);

    // A stored list is no settings string: the defaults stay.
    OperatorWindow window;
    settingsReadAtCreation(window, store);
    EXPECT_STREQ(window.savedSettings, "Vellaro 1.00 70 10 75 0 101111 600 60 600 1");
}

TEST_F(QtProfileTest, AFailedWriteReportsFalse) {
    writeFile("not a folder");
    // The parent of this path is a plain file, so the profile can be neither created nor written
    // there, whatever rights the test runs with.
    std::string inside = path + "/profile.ini";
    setenv("VELLARO_PROFILE", inside.c_str(), 1);
    EXPECT_FALSE(qtProfileStore().writeText("Vellaro.70", "Settings", "x"));
}

}  // namespace
