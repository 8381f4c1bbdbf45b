// The operator window on Qt: a QMainWindow frame with menu 5000, the client
// widget that turns Qt events into the window procedure's messages, pop-up menu
// 5001, the accelerator and the help key, the program icon, and every WindowHost
// operation the logic needs.
//
// The task-list entry has no counterpart here (the desktop lists top-level
// windows by their titles): adding one only records its title.
//
// Frame positions in the logic are from the left and bottom screen edges; Qt's
// are from the top. y_bottom = screenHeight - (frameTop + frameHeight) both ways,
// so a stored position means the same place on the screen.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>

#include "ui/host.h"
#include "ui/qt/status_qt.h"

class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class QWidget;
struct OperatorWindow;

// The program's icon (resource 5000), drawn at start.
QIcon qtProgramIcon();

// A menu text of the resources (code page 437, '~' before the mnemonic, 0x1A for
// the right arrow) as a Qt action text.
QString qtMenuText(const char *text);

class QtWindowHost : public WindowHost {
public:
    explicit QtWindowHost(OperatorWindow &window);
    ~QtWindowHost() override;

    // Builds the hidden frame with its menu bar, client, accelerator and help key,
    // installs the poster and sends WM_CREATE (which posts UM_FINISH_CREATE).
    void create();
    // Stops the posts, then destroys the client window and the frame.
    void destroyWindows();

    QMainWindow *frameWidget() const { return frame; }
    QWidget *clientWidget() const { return client; }
    QMenuBar *menuBarWidget() const;
    QMenu *popupMenuWidget() const { return popup; }
    QAction *findAction(HostMenu menu, int id) const;
    const QImage &statusImage() const { return image; }
    const QString &taskListTitle() const { return taskTitle; }

    // Delivers one window-procedure message (events of the frame and client).
    void deliver(uint32_t message, uintptr_t param1 = 0, uintptr_t param2 = 0);

    bool screenOpen() override;
    void screenFontMetrics(int32_t &maxAscender, int32_t &maxDescender) override;
    bool loadProgramIcon() override;
    void loadPopupMenu() override;
    void setFrameIcon() override;
    void defaultFramePosition(int32_t &x, int32_t &y, int32_t &width, int32_t &height) override;
    void clientSizeForFrame(int32_t width, int32_t height, int32_t &clientWidth, int32_t &clientHeight) override;
    bool setFrameTitle(const char *title) override;
    bool addTaskListEntry(const char *title) override;
    void removeTaskListEntry() override;
    void showFrame(int32_t x, int32_t y, int32_t width, int32_t height, FrameShow how) override;
    void activateClient() override;
    void minimizeFrame() override;
    FrameState frameState() override;
    void setMenuItemEnabled(HostMenu menu, int id, bool enabled) override;
    void setMenuItemChecked(HostMenu menu, int id, bool checked) override;
    void placeMenuBar(bool onFrame) override;
    void showPopupMenu(int32_t x, int32_t y) override;
    void invalidateClient() override;
    void postQuit() override;
    int messageBox(const char *text, const char *caption, BoxButtons buttons, BoxIcon icon) override;
    bool loadString(int id, char *buffer, size_t size) override;
    void runDialog(int id) override;
    int startArchiveThread() override;
    ProfileStore &profile() override;
    uint32_t lastError() override;
    bool headless() override;
    void clientSize(int32_t &width, int32_t &height) override;
    bool openMemoryDevice() override;
    bool createStatusSurface(int32_t width, int32_t height) override;
    bool createStatusBitmap(int32_t width, int32_t height) override;
    bool selectStatusBitmap() override;
    bool statusSurfaceRgb() override;
    StatusSurface &statusSurface() override;
    void releaseStatusBitmap() override;
    void destroyStatusSurface() override;
    void closeMemoryDevice() override;
    PaintRect beginPaint() override;
    StatusSurface &screenSurface() override;
    bool copyStatusToScreen(const PaintRect &rect) override;
    void endPaint() override;

    // The client's paint event hands its invalid rectangle (Qt coordinates) here
    // before it sends WM_PAINT.
    void setPaintArea(int x, int y, int width, int height);

private:
    QRect screenArea() const;
    QSize decoration() const;  // frame size less client-area-and-menu size

    OperatorWindow &window;
    QMainWindow *frame = nullptr;
    QWidget *client = nullptr;
    QMenu *popup = nullptr;
    QIcon icon;
    QString taskTitle;
    QImage image;
    bool repaintPending = false;  // an invalidation is waiting for its timer
    std::unique_ptr<QtSurface> imageSurface;
    std::unique_ptr<QtSurface> paintSurface;
    int paintX = 0, paintY = 0, paintWidth = 0, paintHeight = 0;
};
