// The settings string and the window profile: the three text values ("Settings",
// "WinPos", "WinState") kept under appName in the profile store, how they are built
// from ServerState and the window record, and how they are applied at start.
#pragma once

#include <cstdint>

struct OperatorWindow;
class ProfileStore;

// The frame as the window system reports it at a save: position from the left
// and bottom screen edges, size, and state.
struct FrameState {
    int32_t x, y, width, height;
    bool minimized, maximized;
};

constexpr int SETTINGS_SIZE = 104;         // composed settings string buffer
constexpr int SETTINGS_READ_SIZE = 100;    // profile read of "Settings"
constexpr int WINPOS_READ_SIZE = 61;       // profile read of "WinPos"
constexpr int WINSTATE_READ_SIZE = 8;      // profile read of "WinState"
constexpr int32_t WINPOS_LIMIT = 32000;    // a stored coordinate's magnitude stays below

// Writes the settings string of the current ServerState values into out.
void composeSettings(char out[SETTINGS_SIZE]);

// Applies a stored settings string to ServerState over the current values. A port
// word that is not 1..65535 discards the whole string. May call setMenuBar.
void parseSettings(OperatorWindow &window, const char *text);

// Writes "Settings" when the composed string differs from savedSettings; a failed
// write leaves savedSettings as it was, so the next call tries again.
void saveSettings(OperatorWindow &window, ProfileStore &store);

// Sets windowX, windowY, windowWidth, windowHeight from a WinPos value; a word that
// is not a number of magnitude below WINPOS_LIMIT leaves its field as it was.
void parseWinPos(OperatorWindow &window, const char *text);

// Writes "WinState" and "WinPos" when they changed. The position of a minimized or
// maximized frame is never saved.
void saveWindowProfile(OperatorWindow &window, ProfileStore &store, const FrameState &frame);

// The profile reads of window creation: WinPos and WinState into the window record,
// then defaultSettings, the stored Settings applied, and savedSettings composed from
// the result. Runs after the system's default frame position is in the record.
void settingsReadAtCreation(OperatorWindow &window, ProfileStore &store);
