/*
 * Handles the first fatal error reported: its text is kept in static buffers, admission stops, the
 * installed recorder runs and the window is told. A later report returns at once and leaves the
 * first text untouched. Both entry points only differ in whether they pass a detail string.
 */
#include "core/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/notify.h"
#include "core/post.h"
#include "core/state.h"

char fatalText[FATAL_TEXT_SIZE];

namespace {
// Constant-initialised, so a recorder installed by another module's static initialiser is not
// overwritten. Read without a lock, hence set before threads start.
FatalRecorder fatalRecorder = nullptr;
void (*fatalCloser)() = nullptr;
}  // namespace

void setFatalRecorder(FatalRecorder recorder, void (*closer)()) {
    fatalRecorder = recorder;
    fatalCloser = closer;
}

void fatalCloseAudit() {
    if (fatalCloser != nullptr) fatalCloser();
}

char fatalDetail[FATAL_DETAIL_SIZE];

namespace {

void reportFatalWith(const char *detail, const char *format, va_list args) {
    {
        std::lock_guard<std::mutex> hold(stateLock);
        if (serverState.fatalReported) return;
        // Set under the lock so that one caller wins; the lock is released before the recorder,
        // which queues audit records and must not hold stateLock.
        serverState.fatalReported = true;
    }
    snprintf(fatalDetail, sizeof fatalDetail, "%s", detail != nullptr ? detail : "");
    int n = vsnprintf(fatalText, sizeof fatalText, format, args);
    if (n < 0) fatalText[0] = '\0';
    size_t len = strlen(fatalText);
    // Drops one final newline: "disk full\n" becomes "disk full".
    if (len > 0 && fatalText[len - 1] == '\n') fatalText[len - 1] = '\0';

    // Nothing more is admitted from here on: no transaction is served after the
    // F record, and the byte totals that follow it are the last.
    stateBeginQuiescing();
    notifyStopping();
    if (fatalRecorder != nullptr) fatalRecorder(fatalText);
    // Posted after the recorder, because a headless window closes on this message and its Close
    // record must follow the F record.
    postToWindow(UM_FATAL, reinterpret_cast<uintptr_t>(fatalText));
}

}  // namespace

void reportFatal(const char *format, ...) {
    va_list args;
    va_start(args, format);
    reportFatalWith(nullptr, format, args);
    va_end(args);
}

void reportFatalDetailed(const char *detail, const char *format, ...) {
    va_list args;
    va_start(args, format);
    reportFatalWith(detail, format, args);
    va_end(args);
}
