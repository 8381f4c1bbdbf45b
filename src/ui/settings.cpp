// The settings string and the window profile.
#include "ui/settings.h"

#include <cstdio>
#include <cstring>

#include "core/diag.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/text.h"
#include "ui/profile.h"
#include "ui/operator_window.h"

// Packs the server's live settings into one line of space-separated words, unpacks such a line,
// and keeps it in a profile store beside the frame's position and state. At creation
// settingsReadAtCreation reads the three stored texts, and the parse functions apply position and
// settings to the window and to the shared serverState. The save functions later compare fresh
// text with the window's saved copies and write only what differs. Words are known by place alone,
// so composeSettings and parseSettings must keep the same order.
ProfileStore::~ProfileStore() = default;

namespace {

constexpr const char *PROGRAM_NAME = "Vellaro";
constexpr const char *PROGRAM_VERSION = "1.00";
constexpr int WINPOS_WORK_SIZE = 64;

// Copies text into a buffer of size bytes, cut to fit.
void copyText(char *out, size_t size, const char *text) {
    // The size must be at least 1, since one byte is kept for the terminator: a 64-byte buffer
    // takes up to 63 characters.
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// A number that is valid and at least minimum, or INVALID_NUMBER.
int32_t numberAtLeast(const char *word, int32_t minimum) {
    int32_t n = parseNumber(word);
    return (n != INVALID_NUMBER && n >= minimum) ? n : INVALID_NUMBER;
}

// One character of the flags word: "0" clears a flag that is on by default, "1"
// sets the one that is off by default; anything else leaves it.
void applyFlag(std::atomic<bool> &flag, char c, bool defaultOn) {
    if (defaultOn && c == '0') flag = false;
    if (!defaultOn && c == '1') flag = true;
}

int digit(bool on) { return on ? 1 : 0; }

// A stored word that is there but cannot be used: the operator is told which,
// and what stays. An empty word (a short string) is only missing, not wrong.
void settingsRefused(int index, const char *what, const char *word, const char *kept) {
    if (word[0] == '\0') return;
    // At most 40 characters of the word are quoted, which bounds the notice however long the
    // stored word is.
    startupNotice("Settings word %d (%s) '%.40s' is not valid: %s", index, what, word, kept);
}

// A number word, at least minimum: its value, or INVALID_NUMBER with a notice
// naming the default that stays.
int32_t settingsNumber(int index, const char *what, const char *word, int32_t minimum, uint32_t current) {
    int32_t n = numberAtLeast(word, minimum);
    if (n == INVALID_NUMBER) {
        char kept[40];
        snprintf(kept, sizeof kept, "%lu stays", static_cast<unsigned long>(current));
        settingsRefused(index, what, word, kept);
    }
    return n;
}

}  // namespace

void composeSettings(char out[SETTINGS_SIZE]) {
    const ServerState &s = serverState;
    // The six audit digits are printed without spaces and so form a single word, the seventh. With
    // only the selector category off they read 101111.
    snprintf(out, SETTINGS_SIZE, "%s %s %d %d %d %d %d%d%d%d%d%d %d %d %d %d", PROGRAM_NAME,
             PROGRAM_VERSION, static_cast<int>(s.port), static_cast<int>(s.maxClients.load()),
             static_cast<int>(s.warnPercent.load()), 0, digit(s.auditAccepts), digit(s.auditSelectors),
             digit(s.auditCompletions), digit(s.auditInfo), digit(s.auditErrors), digit(s.auditFailures),
             static_cast<int>(s.totalTimeout.load()), static_cast<int>(s.inactiveTimeout.load()),
             static_cast<int>(s.startupWait.load()), digit(s.useMenuBar));
}

void parseSettings(OperatorWindow &window, const char *text) {
    ServerState &s = serverState;
    char work[SETTINGS_SIZE];
    char word[WORD_SIZE];
    // Successive nextWord calls on one buffer give successive words, so the parsing runs on a
    // private copy.
    copyText(work, sizeof work, text);

    nextWord(work, word);  // name
    nextWord(work, word);  // version
    nextWord(work, word);  // port: only a sign that the string is one of ours
    int32_t n = parseNumber(word);
    // Nothing has been changed yet, so returning here leaves every setting as it was. A valid port
    // is not stored either: serverState keeps its own.
    if (n == INVALID_NUMBER || n < 1 || n > 65535) {
        startupNotice("Settings word 3 (the port) '%.40s' is not valid: the whole Settings string is ignored", word);
        return;
    }

    nextWord(work, word);
    // A refused word leaves its setting alone and parsing goes on with the next word, so one bad
    // number does not cost the others.
    if ((n = settingsNumber(4, "the client limit", word, 1, s.maxClients)) != INVALID_NUMBER)
        s.maxClients = static_cast<uint32_t>(n);
    nextWord(work, word);
    if ((n = settingsNumber(5, "the warning level", word, 1, s.warnPercent)) != INVALID_NUMBER)
        s.warnPercent = static_cast<uint32_t>(n);
    // Read only to step past it; otherwise the audit digits would be looked for one word too
    // early.
    nextWord(work, word);  // always 0

    nextWord(work, word);
    if (strlen(word) != 6 || strspn(word, "01") != 6)
        settingsRefused(7, "the audit categories", word,
                        strlen(word) == 6 ? "only its 0 and 1 digits apply" : "the categories stay");
    // A six-character word with a stray character is reported, yet its good digits count: 1x0111
    // clears only the completions flag. Digits only move a flag away from its default, so a 1 does
    // not turn a cleared default-on flag back on.
    if (strlen(word) == 6) {
        applyFlag(s.auditAccepts, word[0], true);
        applyFlag(s.auditSelectors, word[1], false);
        applyFlag(s.auditCompletions, word[2], true);
        applyFlag(s.auditInfo, word[3], true);
        applyFlag(s.auditErrors, word[4], true);
        applyFlag(s.auditFailures, word[5], true);
    }
    stateUpdateAuditAny();

    nextWord(work, word);
    if ((n = settingsNumber(8, "the total time-out", word, 0, s.totalTimeout)) != INVALID_NUMBER)
        s.totalTimeout = static_cast<uint32_t>(n);
    nextWord(work, word);
    if ((n = settingsNumber(9, "the inactive time-out", word, 0, s.inactiveTimeout)) != INVALID_NUMBER)
        s.inactiveTimeout = static_cast<uint32_t>(n);
    // The total is never left below the inactive time: 60 and 300 become 300 and 300. This runs
    // after both words, so it also covers a new value paired with one that stayed.
    if (s.totalTimeout < s.inactiveTimeout) s.totalTimeout = s.inactiveTimeout.load();
    nextWord(work, word);
    if ((n = settingsNumber(10, "the network wait", word, 0, s.startupWait)) != INVALID_NUMBER)
        s.startupWait = static_cast<uint32_t>(n);

    nextWord(work, word);
    // Any single character other than 0 shows the bar.
    if (strlen(word) == 1)
        setMenuBar(window, word[0] != '0');
    else
        settingsRefused(11, "the menu bar", word, "the menu bar stays shown");
}

void saveSettings(OperatorWindow &window, ProfileStore &store) {
    char text[SETTINGS_SIZE];
    composeSettings(text);
    if (sameText(text, window.savedSettings)) return;
    // The saved copy changes only after a successful write, so a failed one is tried again at the
    // next call.
    if (!store.writeText(serverState.appName, "Settings", text)) return;
    if (serverState.diagMode) diagPrintf("Set string '%s' saved\n", text);
    copyText(window.savedSettings, sizeof window.savedSettings, text);
}

void parseWinPos(OperatorWindow &window, const char *text) {
    char work[WINPOS_WORK_SIZE];
    char word[WORD_SIZE];
    copyText(work, sizeof work, text);
    int32_t *fields[] = {&window.windowX, &window.windowY, &window.windowWidth, &window.windowHeight};
    for (int32_t *field : fields) {
        nextWord(work, word);
        int32_t n = parseNumber(word);
        // Each field stands alone: a bad word leaves its own field and the rest still apply.
        // Negative values pass, but both limits themselves are refused.
        if (n != INVALID_NUMBER && n > -WINPOS_LIMIT && n < WINPOS_LIMIT) *field = n;
    }
}

void saveWindowProfile(OperatorWindow &window, ProfileStore &store, const FrameState &frame) {
    const char *app = serverState.appName;
    // Minimized wins when the frame reports both states.
    const char *state = frame.minimized ? "MIN" : frame.maximized ? "MAX" : "RESTORE";
    if (!sameText(state, window.savedWinState) && store.writeText(app, "WinState", state)) {
        if (serverState.diagMode) diagPrintf("Window State string '%s' saved\n", state);
        copyText(window.savedWinState, sizeof window.savedWinState, state);
    }

    // The rectangle is then not the frame's normal one; storing it would overwrite the last normal
    // position.
    if (frame.minimized || frame.maximized) {
        if (serverState.diagMode) diagPrintf("Max/min: position not saved\n");
        return;
    }
    // Four ints of at most 11 characters, three spaces and the terminator take 48 bytes, so the
    // text fits.
    char position[WINPOS_WORK_SIZE];
    snprintf(position, sizeof position, "%i %i %i %i", frame.x, frame.y, frame.width, frame.height);
    if (sameText(position, window.savedWinPos) || frame.width <= 0 || frame.height <= 0) return;
    if (!store.writeText(app, "WinPos", position)) return;
    if (serverState.diagMode) diagPrintf("Position string '%s' saved\n", position);
    copyText(window.savedWinPos, sizeof window.savedWinPos, position);
}

void settingsReadAtCreation(OperatorWindow &window, ProfileStore &store) {
    const char *app = serverState.appName;

    char position[WINPOS_READ_SIZE] = "";
    if (store.readText(app, "WinPos", position, sizeof position) > 1) {
        // Forces an end to the text even if the stored value filled the whole buffer.
        position[sizeof position - 1] = '\0';
        parseWinPos(window, position);
        copyText(window.savedWinPos, sizeof window.savedWinPos, position);
    }
    char state[WINSTATE_READ_SIZE] = "";
    if (store.readText(app, "WinState", state, sizeof state) > 1) {
        state[sizeof state - 1] = '\0';
        // The state is only remembered here for later comparison, not applied to the frame.
        copyText(window.savedWinState, sizeof window.savedWinState, state);
    }

    // Must come before parseSettings, which overwrites the values that these defaults are composed
    // from.
    composeSettings(window.defaultSettings);
    if (serverState.diagMode) diagPrintf("Default settings: %s\n", window.defaultSettings);
    char settings[SETTINGS_READ_SIZE] = "";
    if (store.readText(app, "Settings", settings, sizeof settings) > 1) {
        settings[sizeof settings - 1] = '\0';
        parseSettings(window, settings);
    }
    // Composed anew from the live values instead of copied from the stored text, so refused words
    // and a raised total time-out appear as they really took effect. With nothing stored it equals
    // the defaults, and saveSettings writes nothing until a setting changes.
    composeSettings(window.savedSettings);
    if (serverState.diagMode) diagPrintf("Initial settings: %s\n", window.savedSettings);
}
