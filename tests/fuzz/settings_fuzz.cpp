// The settings string and the window position as the profile store gives them
// back (at most 99 and 60 characters). Whatever is stored, the state stays in
// range (client limit and warning level above 0, total time-out not below the
// inactive one, position fields below 32000 in magnitude), and the string the
// program would save, read back at the next start, gives the same string again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/state.h"
#include "fuzz_check.h"
#include "ui/settings.h"
#include "ui/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first NUL (or the end) separates the Settings value from the WinPos value.
    const uint8_t *zero = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t first = zero != nullptr ? static_cast<size_t>(zero - data) : size;
    const char *text = reinterpret_cast<const char *>(data);
    std::string settings(text, first < SETTINGS_READ_SIZE - 1 ? first : SETTINGS_READ_SIZE - 1);
    std::string position;
    if (zero != nullptr) {
        size_t left = size - first - 1;
        position.assign(text + first + 1, left < WINPOS_READ_SIZE - 1 ? left : WINPOS_READ_SIZE - 1);
        position = position.c_str();  // up to a further NUL
    }

    stateResetForTest();
    OperatorWindow window;  // no host: the menu-bar choice is only recorded
    parseSettings(window, settings.c_str());
    const ServerState &s = serverState;
    FUZZ_CHECK(s.maxClients > 0 && s.warnPercent > 0);
    FUZZ_CHECK(s.totalTimeout >= s.inactiveTimeout);
    FUZZ_CHECK(s.auditAny == (s.auditAccepts || s.auditSelectors || s.auditCompletions || s.auditInfo ||
                              s.auditErrors || s.auditFailures));
    FUZZ_CHECK(s.port == 70);  // never taken from the string

    char saved[SETTINGS_SIZE];
    composeSettings(saved);
    FUZZ_CHECK(strlen(saved) < SETTINGS_READ_SIZE);  // a saved string is read back whole
    stateResetForTest();
    OperatorWindow next;
    parseSettings(next, saved);
    char again[SETTINGS_SIZE];
    composeSettings(again);
    FUZZ_CHECK(strcmp(saved, again) == 0);

    parseWinPos(window, position.c_str());
    for (int32_t field : {window.windowX, window.windowY, window.windowWidth, window.windowHeight})
        FUZZ_CHECK(field > -WINPOS_LIMIT && field < WINPOS_LIMIT);
    return 0;
}
