// The window record's own operations.
#include "ui/operator_window.h"

#include "core/state.h"
#include "ui/host.h"

// With a host, keeps the bar, useMenuBar and the menu item's check mark in step; a call that
// changes nothing returns early.
void setMenuBar(OperatorWindow &window, bool show) {
    if (window.host == nullptr) {
        serverState.useMenuBar = show;
        return;
    }
    if (show == serverState.useMenuBar) return;
    window.host->placeMenuBar(show);
    serverState.useMenuBar = show;
    window.host->setMenuItemChecked(HostMenu::MenuBar, CMD_MENU_BAR, show);
}
