#include "core/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audit/audit.h"
#include "core/post.h"
#include "core/state.h"

char fatalText[FATAL_TEXT_SIZE];

void fatalCloseAudit() {
    if (!serverState.headless) closeAudit();
}

void reportFatal(const char *format, ...) {
    {
        std::lock_guard<std::mutex> hold(stateLock);
        if (serverState.fatalReported) return;
        serverState.fatalReported = true;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(fatalText, sizeof fatalText, format, args);
    va_end(args);
    if (n < 0) fatalText[0] = '\0';
    size_t len = strlen(fatalText);
    if (len > 0 && fatalText[len - 1] == '\n') fatalText[len - 1] = '\0';

    if (serverState.auditFailures)
        auditRecord("F %d %s", static_cast<int>(serverState.transactionCount.load()), fatalText);
    if (serverState.auditInfo) resetCounter("bytes", false);
    fatalCloseAudit();
    stateBeginQuiescing();
    postToWindow(UM_FATAL, reinterpret_cast<uintptr_t>(fatalText));
}
