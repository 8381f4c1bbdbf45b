// The operator window: its record, its resources (menus, strings), and the
// window procedure that handles every message it receives. The logic runs on the
// main thread only and reaches the window system through WindowHost (ui/host.h).
#pragma once

#include <cstddef>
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

// Resource ids.
constexpr int MENU_OPTIONS = 100;      // the submenu of menu bar 5000
constexpr int MENU_HELP = 512;         // the menu bar's help item (sends WM_HELP)
constexpr int STRING_HELP_ABOUT = 512;
constexpr int STRING_SIZE = 257;       // a loaded string holds at most 256 characters

// First parameter of WM_MINMAXFRAME: the frame's new state.
constexpr uintptr_t MINMAX_RESTORED = 0;
constexpr uintptr_t MINMAX_MINIMIZED = 1;
constexpr uintptr_t MINMAX_MAXIMIZED = 2;

// One menu item of a resource menu; id 0 is a (disabled) separator. Texts are in
// code page 437: '~' marks the mnemonic, 0x1A is the right arrow.
struct MenuItemResource {
    int id;
    const char *text;
};

extern const MenuItemResource optionsMenuItems[12];  // submenu 100 of menu 5000
extern const MenuItemResource popupMenuItems[14];    // menu 5001
extern const char *const optionsMenuText;            // "~Options"
extern const char *const helpMenuText;               // "~Help"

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

// Handles one message; returns the message result (0 unless stated). Main thread.
uintptr_t windowProcedure(OperatorWindow &window, uint32_t message, uintptr_t param1, uintptr_t param2);

// Once the message loop has ended: the program's exit status, 1 when a fatal
// error ended a headless server (so that a supervisor sees the failure), else 0.
// Headless, a fatal error that came while the program was already closing (its
// UM_FATAL never delivered) is written to stderr here, so that it is not lost.
int windowEndStatus(OperatorWindow &window);

// Shows or hides the menu bar and records the choice in useMenuBar. Without a
// host (settings parsed with no window) it only records the choice.
void setMenuBar(OperatorWindow &window, bool show);

// The program's string table: the text of string id, or nullptr when the table
// has no such string. Strings 514 to 527 are empty.
const char *windowStringResource(int id);
