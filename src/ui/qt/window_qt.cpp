// The operator window on Qt.
#include "ui/qt/window_qt.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "audit/audit.h"
#include "core/post.h"
#include "core/threads.h"
#include "ui/qt/dialogs_qt.h"
#include "ui/qt/profile_qt.h"
#include "ui/settings.h"
#include "ui/window.h"

namespace {

// The frame's size at the first start, before a position is stored.
constexpr int DEFAULT_FRAME_WIDTH = 440;
constexpr int DEFAULT_FRAME_HEIGHT = 120;

const QEvent::Type POSTED_MESSAGE = static_cast<QEvent::Type>(QEvent::User + 1);

// UM_CLIENTS_CHANGED is handled at most once in this time (see ClientWindow).
constexpr qint64 CLIENT_DONE_SPACING_MS = 20;

// A message posted to the client window by any thread.
struct PostedMessage : QEvent {
    PostedMessage(uint32_t m, uintptr_t a, uintptr_t b) : QEvent(POSTED_MESSAGE), message(m), p1(a), p2(b) {}
    uint32_t message;
    uintptr_t p1, p2;
};

// The poster's target. posterLock makes a post and the client's destruction
// exclusive: a thread that has started a post finishes it before the widget goes.
std::mutex posterLock;
QWidget *posterTarget = nullptr;

void qtPost(uint32_t message, uintptr_t p1, uintptr_t p2) {
    std::lock_guard<std::mutex> hold(posterLock);
    if (posterTarget != nullptr) QCoreApplication::postEvent(posterTarget, new PostedMessage(message, p1, p2));
}

class FrameWindow : public QMainWindow {
public:
    explicit FrameWindow(QtWindowHost &host) : host(host) {}

protected:
    // The title bar's close button is a close request like any other; the window
    // procedure decides when the program ends.
    void closeEvent(QCloseEvent *event) override {
        event->ignore();
        host.deliver(WM_CLOSE);
    }
    void changeEvent(QEvent *event) override {
        QMainWindow::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange) return;
        uintptr_t state = isMinimized() ? MINMAX_MINIMIZED : isMaximized() ? MINMAX_MAXIMIZED : MINMAX_RESTORED;
        host.deliver(WM_MINMAXFRAME, state);
    }

private:
    QtWindowHost &host;
};

class ClientWindow : public QWidget {
public:
    explicit ClientWindow(QtWindowHost &host) : host(host) {
        setAttribute(Qt::WA_OpaquePaintEvent);  // every invalid pixel is painted
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    bool event(QEvent *e) override {
        if (e->type() != POSTED_MESSAGE) return QWidget::event(e);
        auto *m = static_cast<PostedMessage *>(e);
        if (m->message == UM_CLIENTS_CHANGED)
            deliverClientDone();
        else
            host.deliver(m->message, m->p1, m->p2);
        return true;
    }

    // A client-done message that comes sooner than CLIENT_DONE_SPACING_MS after the
    // last one is handled when that time is up. It stays pending meanwhile, so the
    // posts of that time are dropped: a busy server wakes the window a few dozen
    // times a second instead of once or twice per request, and the handling, which
    // reads the counts as they are then, shows every change (and quits when closing
    // and idle) at most that much later. The status display gathers its repaints
    // for as long anyway.
    void deliverClientDone() {
        if (lastClientDone.isValid() && lastClientDone.elapsed() < CLIENT_DONE_SPACING_MS) {
            QTimer::singleShot(CLIENT_DONE_SPACING_MS - lastClientDone.elapsed(), this, [this] {
                lastClientDone.start();
                host.deliver(UM_CLIENTS_CHANGED);
            });
            return;
        }
        lastClientDone.start();
        host.deliver(UM_CLIENTS_CHANGED);
    }
    void paintEvent(QPaintEvent *e) override {
        QRect r = e->rect();
        host.setPaintArea(r.x(), r.y(), r.width(), r.height());
        host.deliver(WM_PAINT);
    }
    void resizeEvent(QResizeEvent *e) override {
        uintptr_t size = (static_cast<uintptr_t>(e->size().height() & 0xFFFF) << 16) |
                         static_cast<uintptr_t>(e->size().width() & 0xFFFF);
        host.deliver(WM_SIZE, 0, size);
    }
    void mousePressEvent(QMouseEvent *e) override {
        if (e->button() != Qt::RightButton) return QWidget::mousePressEvent(e);
        QPoint p = e->position().toPoint();
        int y = height() - 1 - p.y();
        host.deliver(WM_BUTTON2DOWN, (static_cast<uintptr_t>(y & 0xFFFF) << 16) | static_cast<uintptr_t>(p.x() & 0xFFFF));
    }

private:
    QtWindowHost &host;
    QElapsedTimer lastClientDone;  // since the last client-done message was handled
};

QAction *menuFind(const QList<QAction *> &actions, int id) {
    for (QAction *a : actions) {
        if (!a->isSeparator() && a->data().toInt() == id) return a;
        if (a->menu() != nullptr)
            if (QAction *found = menuFind(a->menu()->actions(), id)) return found;
    }
    return nullptr;
}

// Adds the items of a resource menu; each sends its command through deliver.
void menuAddItems(QtWindowHost &host, QMenu *menu, const MenuItemResource *items, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (items[i].id == 0) {
            menu->addSeparator()->setEnabled(false);
            continue;
        }
        int id = items[i].id;
        QAction *action = menu->addAction(qtMenuText(items[i].text));
        action->setData(id);
        if (id == CMD_MENU_BAR) action->setCheckable(true);
        QObject::connect(action, &QAction::triggered, [&host, id] { host.deliver(WM_COMMAND, static_cast<uintptr_t>(id)); });
    }
}

}  // namespace

QString qtMenuText(const char *text) {
    QString out;
    for (const char *c = text; *c != '\0'; ++c) {
        switch (*c) {
        case '~': out += QLatin1Char('&'); break;
        case '&': out += QLatin1String("&&"); break;
        case '\x1A': out += QChar(0x2192); break;  // the right arrow of code page 437
        default: out += QLatin1Char(*c); break;
        }
    }
    return out;
}

QIcon qtProgramIcon() {
    // A dark blue tile with the status gauge on it: a grey bar in a frame, green up
    // to the warning zone and red beyond it.
    QIcon result;
    for (int size : {16, 32, 48}) {
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        double u = size / 16.0;
        QPainterPath tile;
        tile.addRoundedRect(QRectF(0.5, 0.5, size - 1.0, size - 1.0), 3 * u, 3 * u);
        p.fillPath(tile, QColor(0x00, 0x00, 0x7F));
        p.setRenderHint(QPainter::Antialiasing, false);
        QRect gauge(qRound(2 * u), qRound(9 * u), qRound(12 * u), qRound(4 * u));
        p.fillRect(gauge, QColor(0xCE, 0xCE, 0xCE));
        p.fillRect(QRect(gauge.x(), gauge.y(), gauge.width() * 7 / 12, gauge.height()), QColor(0x00, 0x7F, 0x00));
        p.fillRect(QRect(gauge.x() + gauge.width() * 7 / 12, gauge.y(), gauge.width() * 2 / 12, gauge.height()),
                   QColor(0xFF, 0x00, 0x00));
        p.setPen(QColor(0xFF, 0xFF, 0xFF));
        p.drawLine(qRound(4 * u), qRound(3 * u), qRound(8 * u), qRound(7 * u));
        p.drawLine(qRound(8 * u), qRound(7 * u), qRound(12 * u), qRound(3 * u));
        p.end();
        result.addPixmap(QPixmap::fromImage(image));
    }
    return result;
}

QtWindowHost::QtWindowHost(OperatorWindow &window) : window(window) {}

QtWindowHost::~QtWindowHost() { destroyWindows(); }

void QtWindowHost::create() {
    frame = new FrameWindow(*this);
    QMenu *options = new QMenu(qtMenuText(optionsMenuText), frame);
    options->menuAction()->setData(MENU_OPTIONS);
    menuAddItems(*this, options, optionsMenuItems, std::size(optionsMenuItems));
    frame->menuBar()->addMenu(options);
    QAction *help = frame->menuBar()->addAction(qtMenuText(helpMenuText));
    help->setData(MENU_HELP);
    QObject::connect(help, &QAction::triggered, [this] { deliver(WM_HELP); });

    // Accelerator table 5000 and the help key belong to the frame, so they work
    // with the menu bar hidden.
    auto *closeKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_F3), frame);
    closeKey->setContext(Qt::WindowShortcut);
    QObject::connect(closeKey, &QShortcut::activated, [this] { deliver(WM_COMMAND, CMD_CLOSE); });
    auto *helpKey = new QShortcut(QKeySequence(Qt::Key_F1), frame);
    helpKey->setContext(Qt::WindowShortcut);
    QObject::connect(helpKey, &QShortcut::activated, [this] { deliver(WM_HELP); });

    client = new ClientWindow(*this);
    frame->setCentralWidget(client);
    frame->setWindowTitle(QString());

    QObject::connect(qApp, &QGuiApplication::commitDataRequest, frame, [this] { deliver(WM_SAVEAPPLICATION); });

    {
        std::lock_guard<std::mutex> hold(posterLock);
        posterTarget = client;
    }
    setWindowPoster(qtPost);
    deliver(WM_CREATE);
}

void QtWindowHost::destroyWindows() {
    if (frame == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(posterLock);
        posterTarget = nullptr;
    }
    setWindowPoster(nullptr);
    delete frame->takeCentralWidget();
    client = nullptr;
    delete frame;  // the menus and shortcuts are its children
    frame = nullptr;
    delete popup;
    popup = nullptr;
}

QMenuBar *QtWindowHost::menuBarWidget() const { return frame->menuBar(); }

QAction *QtWindowHost::findAction(HostMenu menu, int id) const {
    if (menu == HostMenu::Popup) return popup != nullptr ? menuFind(popup->actions(), id) : nullptr;
    return menuFind(frame->menuBar()->actions(), id);
}

void QtWindowHost::deliver(uint32_t message, uintptr_t param1, uintptr_t param2) {
    windowProcedure(window, message, param1, param2);
}

QRect QtWindowHost::screenArea() const {
    QScreen *screen = frame != nullptr && frame->screen() != nullptr ? frame->screen() : QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->geometry() : QRect(0, 0, 800, 600);
}

QSize QtWindowHost::decoration() const {
    QRect outer = frame->frameGeometry(), inner = frame->geometry();
    return QSize(outer.width() - inner.width(), outer.height() - inner.height());
}

bool QtWindowHost::screenOpen() { return true; }

void QtWindowHost::screenFontMetrics(int32_t &maxAscender, int32_t &maxDescender) {
    QFontMetrics metrics(client->font(), client);
    maxAscender = metrics.ascent();
    maxDescender = metrics.descent();
}

bool QtWindowHost::loadProgramIcon() {
    icon = qtProgramIcon();
    return !icon.isNull();
}

void QtWindowHost::loadPopupMenu() {
    popup = new QMenu;  // destroyed after the client, by destroyWindows
    menuAddItems(*this, popup, popupMenuItems, std::size(popupMenuItems));
}

void QtWindowHost::setFrameIcon() { frame->setWindowIcon(icon); }

void QtWindowHost::defaultFramePosition(int32_t &x, int32_t &y, int32_t &width, int32_t &height) {
    QRect screen = screenArea();
    width = std::min(DEFAULT_FRAME_WIDTH, screen.width());
    height = std::min(DEFAULT_FRAME_HEIGHT, screen.height());
    // Cascaded from the top-left corner as a desktop places a new window.
    int top = screen.height() / 10;
    x = screen.width() / 10;
    y = screen.height() - (top + height);
}

void QtWindowHost::clientSizeForFrame(int32_t width, int32_t height, int32_t &clientWidth, int32_t &clientHeight) {
    QSize border = decoration();
    QMenuBar *bar = frame->menuBar();
    int menu = bar->isHidden() ? 0 : bar->sizeHint().height();
    clientWidth = std::max(0, width - border.width());
    clientHeight = std::max(0, height - border.height() - menu);
}

bool QtWindowHost::setFrameTitle(const char *title) {
    frame->setWindowTitle(QString::fromLatin1(title));
    return true;
}

bool QtWindowHost::addTaskListEntry(const char *title) {
    taskTitle = QString::fromLatin1(title);
    return true;
}

void QtWindowHost::removeTaskListEntry() { taskTitle.clear(); }

void QtWindowHost::showFrame(int32_t x, int32_t y, int32_t width, int32_t height, FrameShow how) {
    QRect screen = screenArea();
    QSize border = decoration();
    int top = screen.y() + screen.height() - (y + height);
    frame->move(screen.x() + x, top);
    frame->resize(std::max(1, width - border.width()), std::max(1, height - border.height()));
    if (how == FrameShow::Minimized)
        frame->showMinimized();
    else if (how == FrameShow::Maximized)
        frame->showMaximized();
    else
        frame->show();
    // The border is known only once the frame is shown: correct the size so that a
    // stored frame size comes back as the same size, not one border larger.
    QSize shown = decoration();
    if (shown != border) {
        frame->resize(std::max(1, width - shown.width()), std::max(1, height - shown.height()));
        frame->move(screen.x() + x, top);
    }
}

void QtWindowHost::activateClient() {
    frame->activateWindow();
    client->setFocus();
}

void QtWindowHost::minimizeFrame() { frame->showMinimized(); }

FrameState QtWindowHost::frameState() {
    QRect screen = screenArea();
    QRect outer = frame->frameGeometry();
    FrameState f;
    f.x = outer.x() - screen.x();
    f.y = screen.y() + screen.height() - (outer.y() + outer.height());
    f.width = outer.width();
    f.height = outer.height();
    f.minimized = frame->isMinimized();
    f.maximized = frame->isMaximized();
    return f;
}

void QtWindowHost::setMenuItemEnabled(HostMenu menu, int id, bool enabled) {
    if (QAction *a = findAction(menu, id)) a->setEnabled(enabled);
}

void QtWindowHost::setMenuItemChecked(HostMenu menu, int id, bool checked) {
    if (QAction *a = findAction(menu, id)) {
        a->setCheckable(true);
        a->setChecked(checked);
    }
}

// Hidden rather than handed to another parent: the bar, its menus and their
// items stay as they are, and the frame's layout gives its room to the client.
void QtWindowHost::placeMenuBar(bool onFrame) { frame->menuBar()->setVisible(onFrame); }

void QtWindowHost::showPopupMenu(int32_t x, int32_t y) {
    // The point is the menu's lower-left corner, as for every position the logic
    // gives: 8 pixels left of and below the pointer, the pointer lies inside the
    // menu. Qt places menus by their top-left corner and keeps them on the screen
    // both ways.
    int top = client->height() - 1 - y - (popup->sizeHint().height() - 1);
    popup->popup(client->mapToGlobal(QPoint(x, top)));
}

constexpr int REPAINT_DELAY_MS = 20;

// Invalidations are gathered for REPAINT_DELAY_MS: one repaint per frame shows
// what one per message would, at a fraction of the window thread's time. Grabs
// paint directly.
void QtWindowHost::invalidateClient() {
    if (repaintPending) return;
    repaintPending = true;
    QTimer::singleShot(REPAINT_DELAY_MS, client, [this] {
        repaintPending = false;
        client->update();
    });
}

// Ends the main loop and every nested one (an open message box or dialog
// returns): see the close handling in ui/window.cpp.
void QtWindowHost::postQuit() { QCoreApplication::exit(0); }

int QtWindowHost::messageBox(const char *text, const char *caption, BoxButtons buttons, BoxIcon boxIcon) {
    QMessageBox box(boxIcon == BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::Information,
                    QString::fromLatin1(caption), QString::fromLatin1(text), QMessageBox::NoButton, frame);
    box.setTextFormat(Qt::PlainText);  // fatal texts quote what clients and filters sent
    QAbstractButton *enter = nullptr;
    switch (buttons) {
    case BoxButtons::Ok: box.addButton(QMessageBox::Ok); break;
    case BoxButtons::Cancel: box.addButton(QMessageBox::Cancel); break;
    case BoxButtons::RetryCancel:
        box.addButton(QMessageBox::Retry);
        box.addButton(QMessageBox::Cancel);
        break;
    case BoxButtons::Enter: enter = box.addButton(QStringLiteral("Enter"), QMessageBox::AcceptRole); break;
    }
    box.exec();
    QAbstractButton *chosen = box.clickedButton();
    if (chosen == nullptr) return BOX_NONE;
    if (chosen == enter) return BOX_ENTER;
    switch (box.standardButton(chosen)) {
    case QMessageBox::Ok: return BOX_OK;
    case QMessageBox::Cancel: return BOX_CANCEL;
    case QMessageBox::Retry: return BOX_RETRY;
    default: return BOX_NONE;
    }
}

bool QtWindowHost::loadString(int id, char *buffer, size_t size) {
    const char *text = windowStringResource(id);
    if (text == nullptr || size == 0) return false;
    size_t n = strnlen(text, size - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return true;
}

void QtWindowHost::runDialog(int id) {
    if (id == CMD_LIMITS)
        limitsDialogRun(frame, icon);
    else if (id == CMD_AUDIT_SELECTION)
        auditSelectionDialogRun(frame, icon);
}

int QtWindowHost::startArchiveThread() { return startThread(runArchive, nullptr, SERVICE_STACK_SIZE); }

ProfileStore &QtWindowHost::profile() { return qtProfileStore(); }

uint32_t QtWindowHost::lastError() { return 0; }  // Qt keeps no error code of its own

// Qt's platforms without a screen: offscreen draws into memory, minimal nowhere.
bool QtWindowHost::headless() {
    const QString platform = QGuiApplication::platformName();
    return platform == QLatin1String("offscreen") || platform == QLatin1String("minimal");
}

void QtWindowHost::clientSize(int32_t &width, int32_t &height) {
    width = client->width();
    height = client->height();
}

// The memory device, the surface and the selection are parts of one QImage and
// its painter here: only the image itself can fail (no memory).
bool QtWindowHost::openMemoryDevice() { return true; }

bool QtWindowHost::createStatusSurface(int32_t, int32_t) { return true; }

bool QtWindowHost::createStatusBitmap(int32_t width, int32_t height) {
    image = QImage(width, height, QImage::Format_RGB32);
    return !image.isNull();
}

bool QtWindowHost::selectStatusBitmap() {
    imageSurface = std::make_unique<QtSurface>(image, client->font());
    return true;
}

bool QtWindowHost::statusSurfaceRgb() { return true; }

StatusSurface &QtWindowHost::statusSurface() { return *imageSurface; }

void QtWindowHost::releaseStatusBitmap() {
    imageSurface.reset();
    image = QImage();
}

void QtWindowHost::destroyStatusSurface() { imageSurface.reset(); }

void QtWindowHost::closeMemoryDevice() {
    imageSurface.reset();
    image = QImage();
}

void QtWindowHost::setPaintArea(int x, int y, int width, int height) {
    paintX = x;
    paintY = y;
    paintWidth = width;
    paintHeight = height;
}

PaintRect QtWindowHost::beginPaint() {
    paintSurface = std::make_unique<QtSurface>(*client, client->font());
    int h = client->height();
    return PaintRect{paintX, h - (paintY + paintHeight), paintX + paintWidth, h - paintY};
}

StatusSurface &QtWindowHost::screenSurface() { return *paintSurface; }

bool QtWindowHost::copyStatusToScreen(const PaintRect &r) {
    if (!imageSurface || image.isNull()) return false;
    imageSurface->finish();  // the drawing is complete before it is copied
    int h = client->height();
    QRect target(r.xLeft, h - r.yTop, r.xRight - r.xLeft, r.yTop - r.yBottom);
    QPainter &p = paintSurface->painter();
    p.drawImage(target, image, target);
    return p.isActive();
}

void QtWindowHost::endPaint() { paintSurface.reset(); }
