// Placeholder until the window procedure is written.
#include "ui/window.h"

#include "core/state.h"

void setMenuBar(OperatorWindow &, bool show) { serverState.useMenuBar = show; }
