// The operator window: its resources (menus, strings) and the window
// procedure that handles every message it receives. The logic runs on the
// main thread only and reaches the window system through WindowHost (ui/host.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/operator_window.h"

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


// Handles one message; returns the message result (0 unless stated). Main thread.
uintptr_t windowProcedure(OperatorWindow &window, uint32_t message, uintptr_t param1, uintptr_t param2);

// Once the message loop has ended: the program's exit status, 1 when a fatal
// error ended a headless server (so that a supervisor sees the failure), else 0.
// Headless, a fatal error that came while the program was already closing (its
// UM_FATAL never delivered) is written to stderr here, so that it is not lost.
int windowEndStatus(OperatorWindow &window);

// The program's string table: the text of string id, or nullptr when the table
// has no such string. Strings 514 to 527 are empty.
const char *windowStringResource(int id);
