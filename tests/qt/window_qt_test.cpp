// The operator window on Qt (offscreen): the menus as the resources give them,
// the frame position round trip, painting through the client widget, where the
// pop-up menu opens, the accelerator with the menu bar hidden, and the delayed-close notice taken down
// by the idle quit inside a real message box.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdlib>
#include <string>
#include <vector>

#include "audit/audit.h"
#include "core/post.h"
#include "core/state.h"
#include "ui/qt/window_qt.h"
#include "ui/settings.h"
#include "ui/status.h"
#include "ui/window.h"

namespace {

class QtWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(profileDir.isValid());
        setenv("VELLARO_PROFILE", (profileDir.path() + "/profile.ini").toLocal8Bit().constData(), 1);
        stateResetForTest();
        serverState.port = 71;
        snprintf(serverState.portText, sizeof serverState.portText, "71");
        snprintf(serverState.appName, sizeof serverState.appName, "Vellaro.71");
        window.host = &host;
        host.create();
        QApplication::processEvents();  // UM_FINISH_CREATE shows the frame
    }
    void TearDown() override {
        host.destroyWindows();
        destroyStatusBitmap(window);
        unsetenv("VELLARO_PROFILE");
        stateResetForTest();
    }
    // Runs the main loop until the window procedure quits (or 5 s pass: -1).
    int runLoop() {
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(-1); });
        guard.start(5000);
        return QApplication::exec();
    }
    static QStringList texts(const QList<QAction *> &actions) {
        QStringList out;
        for (QAction *a : actions) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return out;
    }

    QTemporaryDir profileDir;
    OperatorWindow window;
    QtWindowHost host{window};
};

const QString ARROW = QString(QChar(0x2192));

TEST_F(QtWindowTest, MenusFollowTheResources) {
    QMenuBar *bar = host.menuBarWidget();
    EXPECT_EQ(texts(bar->actions()), (QStringList{"&Options", "&Help"}));
    EXPECT_EQ(bar->actions()[1]->data().toInt(), 512);
    QMenu *options = bar->actions()[0]->menu();
    ASSERT_NE(options, nullptr);
    QStringList items = {"&Reset all counts",  "Reset &transaction count", "Reset &byte counts",
                         "Reset &peak indicator", "Reset &error count", "-",
                         "&Move audit to archive", "&Audit selection\t" + ARROW, "&Limits selection\t" + ARROW,
                         "-", "&Use menu bar", "&Close"};
    EXPECT_EQ(texts(options->actions()), items);
    std::vector<int> ids;
    for (QAction *a : options->actions()) ids.push_back(a->isSeparator() ? 0 : a->data().toInt());
    EXPECT_EQ(ids, (std::vector<int>{111, 114, 113, 112, 115, 0, 151, 300, 200, 0, 152, 199}));
    EXPECT_FALSE(options->actions()[5]->isEnabled());
    EXPECT_TRUE(host.findAction(HostMenu::MenuBar, CMD_MENU_BAR)->isChecked());

    items << "-" << "&Help about Vellaro";
    EXPECT_EQ(texts(host.popupMenuWidget()->actions()), items);
    EXPECT_EQ(host.findAction(HostMenu::Popup, CMD_HELP_ABOUT)->data().toInt(), 512);

    EXPECT_EQ(host.frameWidget()->windowTitle(), "Vellaro  [port 71]");
    EXPECT_EQ(host.taskListTitle(), "Vellaro  [port 71]");
    EXPECT_FALSE(host.frameWidget()->windowIcon().isNull());
    EXPECT_TRUE(host.frameWidget()->isVisible());
}

TEST_F(QtWindowTest, FramePositionRoundTripsThroughBottomLeftCoordinates) {
    host.showFrame(50, 60, 400, 150, FrameShow::Normal);
    QApplication::processEvents();
    FrameState f = host.frameState();
    EXPECT_EQ(f.x, 50);
    EXPECT_EQ(f.y, 60);
    EXPECT_EQ(f.width, 400);
    EXPECT_EQ(f.height, 150);
    EXPECT_FALSE(f.minimized || f.maximized);
}

TEST_F(QtWindowTest, ClientShowsTheStatusBitmap) {
    QWidget *client = host.clientWidget();
    {
        std::lock_guard<std::mutex> hold(stateLock);
        serverState.clientCount = 3;
        serverState.peakClients = 5;
    }
    QImage shown = client->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(shown.size(), host.statusImage().size());
    EXPECT_EQ(window.clientWidth, client->width());
    EXPECT_EQ(shown, host.statusImage());
    int gy = client->height() - 19;
    EXPECT_EQ(shown.pixel(10, client->height() - 1 - gy) & 0xFFFFFF, STATUS_GREEN);
}

TEST_F(QtWindowTest, PopupMenuOpensWithItsLowerLeftCornerAtThePoint) {
    host.showFrame(50, 20, 400, 150, FrameShow::Normal);  // room above the point for the menu
    QApplication::processEvents();
    QWidget *client = host.clientWidget();
    ASSERT_GT(client->height(), 100);
    host.deliver(WM_BUTTON2DOWN, (100u << 16) | 60u);  // x 60, y 100 from the client's bottom
    QMenu *popup = host.popupMenuWidget();
    ASSERT_TRUE(popup->isVisible());
    // (x - 8, y - 8) in the client's bottom-left coordinates: the pointer lies inside.
    EXPECT_EQ(popup->geometry().bottomLeft(), client->mapToGlobal(QPoint(52, client->height() - 1 - 92)));
    EXPECT_TRUE(popup->geometry().contains(client->mapToGlobal(QPoint(60, client->height() - 1 - 100))));
    EXPECT_EQ(popup->activeAction(), nullptr);
    popup->hide();
}

TEST_F(QtWindowTest, AcceleratorClosesWithTheMenuBarHidden) {
    host.deliver(WM_COMMAND, CMD_MENU_BAR);
    EXPECT_TRUE(host.menuBarWidget()->isHidden());
    EXPECT_FALSE(host.findAction(HostMenu::MenuBar, CMD_MENU_BAR)->isChecked());
    host.deliver(WM_COMMAND, CMD_MENU_BAR);
    EXPECT_FALSE(host.menuBarWidget()->isHidden());
    host.deliver(WM_COMMAND, CMD_MENU_BAR);

    QShortcut *close = nullptr;
    for (QShortcut *s : host.frameWidget()->findChildren<QShortcut *>())
        if (s->key() == QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F3)) close = s;
    ASSERT_NE(close, nullptr);
    QTimer::singleShot(0, close, [close] { emit close->activated(); });
    EXPECT_EQ(runLoop(), 0);
    EXPECT_TRUE(window.closeRecorded);
}

TEST_F(QtWindowTest, IdleQuitTakesTheDelayedCloseNoticeDown) {
    serverState.clientCount = 1;
    QString text;
    QStringList buttons;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box == nullptr || !text.isEmpty()) return;
        text = box->text();
        for (QAbstractButton *b : box->buttons()) buttons << b->text();
        EXPECT_EQ(box->windowTitle(), "Exit Vellaro");
        serverState.clientCount = 0;
        postToWindow(UM_CLIENTS_CHANGED);  // the last client ends while the notice is up
    });
    watcher.start(10);
    QTimer::singleShot(0, [] { postToWindow(WM_CLOSE); });
    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(text, "Vellaro close delayed because one or more clients are active.\n\n"
                    "Select 'Enter' to close immediately.\n");
    EXPECT_EQ(buttons, QStringList{"Enter"});
    EXPECT_TRUE(window.closeRecorded);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Client-done messages close together: the first is handled at once, a later
// one within the spacing waits, the posts meanwhile are dropped, and the waiting
// one still reads the counts as they are when it is handled: the last client of
// the burst has gone, so the closing window quits.
TEST_F(QtWindowTest, ClientsChangedAndCloseTogetherAreHandledOnceWithTheLastCounts) {
    serverState.quiescing = true;
    serverState.clientCount = 3;
    postToWindow(UM_CLIENTS_CHANGED);
    QApplication::sendPostedEvents();  // handled at once; the server is not idle yet
    for (uint32_t left : {2u, 1u, 0u}) {
        serverState.clientCount = left;
        postToWindow(UM_CLIENTS_CHANGED);
    }
    EXPECT_EQ(runLoop(), 0);  // the waiting message saw no client left and quit
}

}  // namespace
