// The operator window procedure: creation, commands, help, close handling, the
// fatal and archive notices, the pop-up menu and the menu bar.
//
// Message boxes and dialogs are modal, and posted messages are still handled
// while one is up, so every step here may run inside another step's box. The
// case that matters is the delayed-close notice: while it is up, UM_CLIENTS_CHANGED
// may find the server idle and post the quit request. The host takes every box
// down when quit is posted (on Qt, QCoreApplication::exit ends the nested loops
// too), so the notice returns and the close request goes on with its close work
// (the Close record, closing the audit file) before control gets back to the main
// loop: the work is always done before the program ends. A close request that
// arrives while the notice is up (a second SIGTERM, say) does not stack a second
// notice: it closes at once, and its quit takes the first notice down.
#include "ui/window.h"

#include <cstdio>
#include <mutex>

#include "audit/audit.h"
#include "audit/events.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/notify.h"
#include "core/post.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/text.h"
#include "ui/host.h"
#include "ui/profile.h"
#include "ui/settings.h"
#include "ui/status.h"

WindowHost::~WindowHost() = default;

const char *const optionsMenuText = "~Options";
const char *const helpMenuText = "~Help";

const MenuItemResource optionsMenuItems[12] = {
    {CMD_RESET_ALL, "~Reset all counts"},
    {CMD_RESET_TRANSACTIONS, "Reset ~transaction count"},
    {CMD_RESET_BYTES, "Reset ~byte counts"},
    {CMD_RESET_PEAK, "Reset ~peak indicator"},
    {CMD_RESET_ERRORS, "Reset ~error count"},
    {0, nullptr},
    {CMD_ARCHIVE, "~Move audit to archive"},
    {CMD_AUDIT_SELECTION, "~Audit selection\t\x1A"},
    {CMD_LIMITS, "~Limits selection\t\x1A"},
    {0, nullptr},
    {CMD_MENU_BAR, "~Use menu bar"},
    {CMD_CLOSE, "~Close"},
};

const MenuItemResource popupMenuItems[14] = {
    optionsMenuItems[0], optionsMenuItems[1], optionsMenuItems[2],  optionsMenuItems[3],
    optionsMenuItems[4], optionsMenuItems[5], optionsMenuItems[6],  optionsMenuItems[7],
    optionsMenuItems[8], optionsMenuItems[9], optionsMenuItems[10], optionsMenuItems[11],
    {0, nullptr},        {CMD_HELP_ABOUT, "~Help about Vellaro"},
};

namespace {

constexpr const char *PROGRAM_NAME = "Vellaro";
constexpr const char *PROGRAM_VERSION = "1.00";

// The about text must fit a loaded string (256 characters).
const char ABOUT_TEXT[] =
    "This program runs a Gopher server, using a customizable REXX filter.  "
    "Please see VELLARO.DOC for more details.\n \n"
    "The gauge shows the clients served against the limit, and the peak.\n \n"
    "Ctrl+Alt+F3 closes; mouse button 2 opens the menu.";
static_assert(sizeof ABOUT_TEXT <= STRING_SIZE, "the about text must fit a string resource");

void windowSaveProfile(OperatorWindow &window) {
    WindowHost &host = *window.host;
    // Without a screen the frame's place means nothing: an operator's saved one is kept.
    if (!serverState.headless) saveWindowProfile(window, host.profile(), host.frameState());
    saveSettings(window, host.profile());
}

void windowCreate(OperatorWindow &window) {
    WindowHost &host = *window.host;
    // Before the server threads start: the fatal path and the Run thread read it.
    serverState.headless = host.headless();
    if (!host.screenOpen()) diagPrintf("Error '%lx'x trying GCLCT for CPS\n", static_cast<unsigned long>(host.lastError()));
    host.screenFontMetrics(window.maxAscender, window.maxDescender);
    window.lineHeight = window.maxAscender + window.maxDescender + 2;

    bool icon = host.loadProgramIcon();
    host.loadPopupMenu();
    host.setMenuItemChecked(HostMenu::MenuBar, CMD_MENU_BAR, true);
    if (icon)
        host.setFrameIcon();
    else
        diagPrintf("** Could not find Icon\n");

    host.defaultFramePosition(window.windowX, window.windowY, window.windowWidth, window.windowHeight);
    // The profile reads: WinPos and WinState, then the settings. The client size
    // is worked out after them; nothing in the settings depends on it.
    settingsReadAtCreation(window, host.profile());
    host.clientSizeForFrame(window.windowWidth, window.windowHeight, window.clientWidth, window.clientHeight);
    postToWindow(UM_FINISH_CREATE);
}

void windowFinishCreate(OperatorWindow &window) {
    WindowHost &host = *window.host;
    const ServerState &s = serverState;
    if (s.port == 70)
        snprintf(window.titleText, sizeof window.titleText, "%s", PROGRAM_NAME);
    else
        snprintf(window.titleText, sizeof window.titleText, "%s  [port %.7s]", PROGRAM_NAME, s.portText);
    if (!host.setFrameTitle(window.titleText) && s.diagMode) diagPrintf("Bad WSetWText\n");

    if (window.taskListEntry) host.removeTaskListEntry();
    window.taskListEntry = host.addTaskListEntry(window.titleText);
    if (!window.taskListEntry && s.diagMode) diagPrintf("Bad add switch\n");

    FrameShow how = FrameShow::Normal;
    if (sameText(window.savedWinState, "MIN"))
        how = FrameShow::Minimized;
    else if (sameText(window.savedWinState, "MAX"))
        how = FrameShow::Maximized;
    host.showFrame(window.windowX, window.windowY, window.windowWidth, window.windowHeight, how);
    host.activateClient();
}

// The archive item is disabled in both menus while a move started here runs, and
// a second archive command is ignored until it reports: two moves at once would
// make the second fail on the archive the first holds, and its report would
// re-enable the item while the first still runs.
void windowArchive(OperatorWindow &window) {
    WindowHost &host = *window.host;
    if (window.archiveStarted) return;
    window.archiveStarted = true;
    host.setMenuItemEnabled(HostMenu::MenuBar, CMD_ARCHIVE, false);
    host.setMenuItemEnabled(HostMenu::Popup, CMD_ARCHIVE, false);
    if (host.startArchiveThread() != 0) reportFatal("Unable to start Archive thread");
}

void windowArchiveDone(OperatorWindow &window, bool failed) {
    WindowHost &host = *window.host;
    if (failed)
        host.messageBox("Sorry, could not copy to archive.  Try again later?", "Vellaro archive file in use",
                        BoxButtons::Cancel, BoxIcon::Warning);
    host.setMenuItemEnabled(HostMenu::MenuBar, CMD_ARCHIVE, true);
    host.setMenuItemEnabled(HostMenu::Popup, CMD_ARCHIVE, true);
    window.archiveStarted = false;
}

void windowCommand(OperatorWindow &window, int id) {
    WindowHost &host = *window.host;
    switch (id) {
    case CMD_RESET_ALL: auditResetCounter("ALL", true); break;
    case CMD_RESET_PEAK: auditResetCounter("PEAK", true); break;
    case CMD_RESET_BYTES: auditResetCounter("BYTES", true); break;
    case CMD_RESET_TRANSACTIONS: auditResetCounter("TRANSACTIONS", true); break;
    case CMD_RESET_ERRORS: auditResetCounter("ERRORS", true); break;
    case CMD_ARCHIVE: windowArchive(window); break;
    case CMD_MENU_BAR: setMenuBar(window, !serverState.useMenuBar); break;
    case CMD_MINIMIZE: host.minimizeFrame(); break;
    case CMD_CLOSE: postToWindow(WM_CLOSE); break;
    case CMD_LIMITS:
        host.runDialog(CMD_LIMITS);
        saveSettings(window, host.profile());
        postToWindow(UM_REFRESH);
        break;
    case CMD_AUDIT_SELECTION:
        host.runDialog(CMD_AUDIT_SELECTION);
        saveSettings(window, host.profile());
        break;
    case 512:
    case 514:
    case 516: postToWindow(USER_MESSAGE_BASE + static_cast<uint32_t>(id)); break;
    default: break;
    }
}

void windowHelp(OperatorWindow &window, int id) {
    WindowHost &host = *window.host;
    char caption[STRING_SIZE] = "?";
    char text[STRING_SIZE] = "?";
    host.loadString(id, caption, sizeof caption);
    if (id == STRING_HELP_ABOUT)
        snprintf(caption, sizeof caption, "Help about %s %s  [32-bit]", PROGRAM_NAME, PROGRAM_VERSION);
    host.loadString(id + 1, text, sizeof text);
    host.messageBox(text, caption, BoxButtons::Ok, BoxIcon::Information);
}

void windowClose(OperatorWindow &window, uint32_t message) {
    WindowHost &host = *window.host;
    ServerState &s = serverState;
    stateBeginQuiescing();
    notifyStopping();

    if ((s.clientCount > 0 || s.archiveActive) && !s.fatalReported && !window.closeNoticeUp) {
        const char *reason = s.clientCount > 0 ? "one or more clients are active"
                                               : "\"Move audit to archive\" is in progress";
        char text[200];
        snprintf(text, sizeof text, "%s %s.\n\n%s\n", "Vellaro close delayed because", reason,
                 "Select 'Enter' to close immediately.");
        window.closeNoticeUp = true;
        host.messageBox(text, "Exit Vellaro", BoxButtons::Enter, BoxIcon::Information);
        window.closeNoticeUp = false;
        if (s.diagMode) diagPrintf("Close after message box\n");
    }

    if (!window.closeRecorded) {
        window.closeRecorded = true;
        uint32_t errors;
        {
            std::lock_guard<std::mutex> hold(stateLock);
            errors = s.errorCount;
        }
        char suffix[32];
        statusErrorSuffix(suffix, sizeof suffix, errors);
        // Queued: the window's thread never waits for the disk. The process
        // waits for them before it ends.
        auditRecordClose(suffix);
    }

    windowSaveProfile(window);
    if (message == WM_CLOSE) host.postQuit();
}

// The clients or the archive changed: the last client of a close quits.
void windowClientsChanged(OperatorWindow &window) {
    const ServerState &s = serverState;
    if (s.quiescing && s.clientCount == 0 && !s.archiveActive) {
        windowSaveProfile(window);
        if (s.diagMode) diagPrintf("Quiesce Quit\n");
        // After a fatal error the quit waits for the operator to dismiss its notice.
        if (!s.fatalReported) window.host->postQuit();
    }
    window.host->invalidateClient();
}

// With a display the notice waits for the operator; headless there is no one to
// dismiss it, so the close follows at once, as if it had been dismissed.
void windowFatal(OperatorWindow &window, const char *fatal) {
    char text[FATAL_TEXT_SIZE + 40];
    snprintf(text, sizeof text, "Sorry, unable to continue.  [%s.]", fatal);
    if (serverState.diagMode) diagPrintf("Alert: %s\n", fatal);
    window.fatalShown = true;
    if (serverState.headless) {
        startupStderrLine("%s", fatal);  // for an operator without a display and a supervisor's log
        startupStderrLines(fatalDetail);
    } else
        window.host->messageBox(text, "Vellaro resource unavailable...", BoxButtons::Cancel, BoxIcon::Warning);
    postToWindow(WM_CLOSE);
}

void windowPopup(OperatorWindow &window, uintptr_t param1) {
    int32_t x = static_cast<int16_t>(param1 & 0xFFFF);
    int32_t y = static_cast<int16_t>((param1 >> 16) & 0xFFFF);
    window.host->setMenuItemChecked(HostMenu::Popup, CMD_MENU_BAR, serverState.useMenuBar);
    window.host->showPopupMenu(x - 8, y - 8);
}

}  // namespace

uintptr_t windowProcedure(OperatorWindow &window, uint32_t message, uintptr_t param1, uintptr_t param2) {
    if (serverState.diagMessages) diagPrintf("Msg: %04x [%s]\n", message, windowMessageName(message));
    switch (message) {
    case WM_CREATE: windowCreate(window); break;
    case WM_SIZE: statusSize(window, param2); break;
    case WM_PAINT: statusPaint(window); break;
    case WM_COMMAND: windowCommand(window, static_cast<int>(param1 & 0xFFFF)); break;
    case WM_HELP: windowHelp(window, STRING_HELP_ABOUT); break;
    case WM_CLOSE:
    case WM_SAVEAPPLICATION: windowClose(window, message); break;
    case WM_MINMAXFRAME:
        if ((param1 == MINMAX_MINIMIZED || param1 == MINMAX_MAXIMIZED) && serverState.diagMode)
            diagPrintf("Min/maximizing...\n");
        break;
    case WM_BUTTON2DOWN: windowPopup(window, param1); break;
    case UM_FINISH_CREATE: windowFinishCreate(window); break;
    case UM_FATAL: windowFatal(window, reinterpret_cast<const char *>(param1)); break;
    case UM_REFRESH: window.host->invalidateClient(); break;
    case UM_CLIENTS_CHANGED:
        clientsChangedTaken();  // before the counts are read: a later change posts again
        windowClientsChanged(window);
        break;
    case UM_ARCHIVE_OK: windowArchiveDone(window, false); break;
    case UM_ARCHIVE_FAILED: windowArchiveDone(window, true); break;
    case USER_MESSAGE_BASE + 512:
    case USER_MESSAGE_BASE + 514:
    case USER_MESSAGE_BASE + 516: windowHelp(window, static_cast<int>(message - USER_MESSAGE_BASE)); break;
    default: break;
    }
    return 0;
}

int windowEndStatus(OperatorWindow &window) {
    if (!serverState.headless || !serverState.fatalReported) return 0;
    if (!window.fatalShown) {
        startupStderrLine("%s", fatalText);
        startupStderrLines(fatalDetail);
    }
    window.fatalShown = true;
    return 1;
}

const char *windowStringResource(int id) {
    if (id == STRING_HELP_ABOUT) return "Help about %s %s";
    if (id == STRING_HELP_ABOUT + 1) return ABOUT_TEXT;
    if (id >= 514 && id <= 527) return "";
    return nullptr;
}
