// The operator window's record and the commands its menus send: what the
// window procedure (ui/window.h), the status display and the settings share.
#pragma once

#include <cstdint>

class WindowHost;  // the window-system operations the logic calls

// Command ids (menu items and the accelerator).
constexpr int CMD_RESET_ALL = 111;
constexpr int CMD_RESET_PEAK = 112;
constexpr int CMD_RESET_BYTES = 113;
constexpr int CMD_RESET_TRANSACTIONS = 114;
constexpr int CMD_RESET_ERRORS = 115;
constexpr int CMD_ARCHIVE = 151;
constexpr int CMD_MENU_BAR = 152;
constexpr int CMD_MINIMIZE = 155;
constexpr int CMD_CLOSE = 199;
constexpr int CMD_LIMITS = 200;
constexpr int CMD_AUDIT_SELECTION = 300;
constexpr int CMD_HELP_ABOUT = 512;

struct OperatorWindow {
    WindowHost *host = nullptr;

    int32_t clientWidth = 0, clientHeight = 0;
    int32_t maxAscender = 0, maxDescender = 0;
    int32_t lineHeight = 0;
    bool taskListEntry = false;
    char titleText[52] = "Vellaro";

    // Frame position from the left and bottom screen edges, and size, for the start.
    int32_t windowX = 0, windowY = 0, windowWidth = 0, windowHeight = 0;

    char savedWinState[8] = "";
    char savedWinPos[64] = "";
    char defaultSettings[104] = "";
    char savedSettings[104] = "";
    bool closeRecorded = false;

    // The status display's drawing objects (present or not; the host holds them).
    // Drawing is allowed only while statusSurface is present.
    bool memoryDevice = false;
    bool statusSurface = false;
    bool statusBitmap = false;

    // The delayed-close notice is up: a close request that arrives under it closes
    // at once instead of stacking a second notice.
    bool closeNoticeUp = false;
    // A move started from the menu has not reported back yet; a second archive
    // command is ignored until it has.
    bool archiveStarted = false;
    // The fatal notice has been shown (or, headless, written to stderr).
    bool fatalShown = false;
};

// Shows or hides the menu bar and records the choice in useMenuBar. Without a
// host (settings parsed with no window) it only records the choice.
void setMenuBar(OperatorWindow &window, bool show);
