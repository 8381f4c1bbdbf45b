// The profile store on Qt: an INI file read and written through QSettings.
//
// The file is the user's vellaro/vellaro.ini under the configuration folder
// ($XDG_CONFIG_HOME, normally ~/.config), or the file named by the environment
// variable VELLARO_PROFILE when that is set. Each application name (for example
// "Vellaro.70") is a group of its own, holding the text values by key.
#pragma once

#include "ui/profile.h"

// The process's one store. Main thread only.
ProfileStore &qtProfileStore();
