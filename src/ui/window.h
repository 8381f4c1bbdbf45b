// The operator window's own record. Its logic (the window procedure, the status
// display, the settings and the dialogs) lives in src/ui without the window
// system; src/ui/qt carries it out through the host interface.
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
    bool statusSurface = false;  // the off-screen bitmap is ready for drawing
    char titleText[52] = "Vellaro";

    // Frame position from the left and bottom screen edges, and size, for the start.
    int32_t windowX = 0, windowY = 0, windowWidth = 0, windowHeight = 0;

    char savedWinState[8] = "";
    char savedWinPos[64] = "";
    char defaultSettings[104] = "";
    char savedSettings[104] = "";
    bool closeRecorded = false;
};

// Shows or hides the menu bar and records the choice in useMenuBar.
void setMenuBar(OperatorWindow &window, bool show);
