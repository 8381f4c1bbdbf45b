// The window-system operations the operator window's logic calls. The logic in
// window.cpp and status.cpp works only through this interface; src/ui/qt realises
// it on Qt, and the logic tests use a recording fake.
//
// Coordinates are pixels with the origin at the bottom-left corner (of the screen
// for frame positions, of the client area for everything else), y growing upward.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/dialog_host.h"  // BOX_RETRY, BOX_CANCEL

class ProfileStore;
class StatusSurface;
struct FrameState;

// Which of the two menus an item operation addresses.
enum class HostMenu { MenuBar, Popup };

// Message box button sets and icons.
enum class BoxButtons { Ok, Enter, Cancel, RetryCancel };
enum class BoxIcon { Information, Warning };

// The button a message box returns (besides BOX_CANCEL and BOX_RETRY). BOX_NONE:
// the box was taken down without a choice (the program is quitting).
constexpr int BOX_NONE = 0;
constexpr int BOX_OK = 1;
constexpr int BOX_ENTER = 3;

// How the frame is first shown.
enum class FrameShow { Normal, Minimized, Maximized };

// A paint request's invalid rectangle; right and top are exclusive.
struct PaintRect {
    int32_t xLeft, yBottom, xRight, yTop;
};

class WindowHost {
public:
    virtual ~WindowHost();

    // Creation. screenOpen opens the client's drawing surface and switches it to
    // RGB colours (false: the switch failed; the surface is usable all the same).
    virtual bool screenOpen() = 0;
    virtual void screenFontMetrics(int32_t &maxAscender, int32_t &maxDescender) = 0;
    virtual bool loadProgramIcon() = 0;  // icon 5000; false when it cannot be loaded
    virtual void loadPopupMenu() = 0;    // menu 5001, owned by the client window
    virtual void setFrameIcon() = 0;
    virtual void defaultFramePosition(int32_t &x, int32_t &y, int32_t &width, int32_t &height) = 0;
    virtual void clientSizeForFrame(int32_t width, int32_t height, int32_t &clientWidth,
                                    int32_t &clientHeight) = 0;

    // The frame.
    virtual bool setFrameTitle(const char *title) = 0;
    virtual bool addTaskListEntry(const char *title) = 0;
    virtual void removeTaskListEntry() = 0;
    virtual void showFrame(int32_t x, int32_t y, int32_t width, int32_t height, FrameShow how) = 0;
    virtual void activateClient() = 0;
    virtual void minimizeFrame() = 0;
    virtual FrameState frameState() = 0;

    // Menus. Items are found by id, submenus included; only the one attribute changes.
    virtual void setMenuItemEnabled(HostMenu menu, int id, bool enabled) = 0;
    virtual void setMenuItemChecked(HostMenu menu, int id, bool checked) = 0;
    // Gives the menu bar to the frame (true) or to the hidden holder (false), then
    // has the frame lay it out again.
    virtual void placeMenuBar(bool onFrame) = 0;
    virtual void showPopupMenu(int32_t x, int32_t y) = 0;  // its lower-left corner at (x, y) of the client

    // Messages and modal parts. messageBox is owned by the frame, modal, and posted
    // messages are still handled while it is up.
    virtual void invalidateClient() = 0;
    virtual void postQuit() = 0;
    virtual int messageBox(const char *text, const char *caption, BoxButtons buttons, BoxIcon icon) = 0;
    virtual bool loadString(int id, char *buffer, size_t size) = 0;  // false leaves buffer alone
    virtual void runDialog(int id) = 0;        // load, run modally, destroy (200 or 300)
    virtual int startArchiveThread() = 0;      // 0, or -1 when it cannot be started
    virtual ProfileStore &profile() = 0;
    virtual uint32_t lastError() = 0;
    // True when the window is drawn where no one can see it (no display): a
    // notice shown there would wait for an answer that never comes.
    virtual bool headless() = 0;

    // The status display's off-screen bitmap, step by step (each false on failure).
    virtual void clientSize(int32_t &width, int32_t &height) = 0;
    virtual bool openMemoryDevice() = 0;
    virtual bool createStatusSurface(int32_t width, int32_t height) = 0;
    virtual bool createStatusBitmap(int32_t width, int32_t height) = 0;
    virtual bool selectStatusBitmap() = 0;
    virtual bool statusSurfaceRgb() = 0;
    virtual StatusSurface &statusSurface() = 0;  // only while one exists
    virtual void releaseStatusBitmap() = 0;      // deselect, delete, detach the surface
    virtual void destroyStatusSurface() = 0;
    virtual void closeMemoryDevice() = 0;

    // Painting: between beginPaint and endPaint the screen surface draws on the
    // client window.
    virtual PaintRect beginPaint() = 0;
    virtual StatusSurface &screenSurface() = 0;
    virtual bool copyStatusToScreen(const PaintRect &rect) = 0;
    virtual void endPaint() = 0;
};
