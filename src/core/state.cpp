// The server state and the counter resets.
#include "core/state.h"

#include <cstdio>

#include "core/post.h"
#include "core/text.h"

ServerState serverState;
std::mutex stateLock;

// The result is a snapshot: code that changes one of the six flags must call this afterwards, or
// auditAny keeps its old value.
void stateUpdateAuditAny() {
    ServerState &s = serverState;
    s.auditAny = s.auditAccepts || s.auditSelectors || s.auditCompletions || s.auditInfo ||
                 s.auditErrors || s.auditFailures;
}

char *byteCountText(const ByteCount &count, char *out) {
    // units is the remainder below a million, so it is padded to six digits once there are
    // millions: 3 millions and 45 units give 3000045, where a plain %u would give 345.
    if (count.millions == 0)
        snprintf(out, 24, "%u", count.units);
    else
        snprintf(out, 24, "%u%06u", count.millions, count.units);
    return out;
}

namespace {

void resetBytes(CounterReset &out) {
    std::lock_guard<std::mutex> hold(stateLock);
    out.sent = serverState.bytesSent;
    out.received = serverState.bytesReceived;
    out.bytesNumber = serverState.transactionCount;
    // Copying and clearing share one hold of stateLock, so bytes added by a writer that holds the
    // lock cannot fall between the two and be lost.
    serverState.bytesSent = ByteCount{};
    serverState.bytesReceived = ByteCount{};
    out.bytesReset = true;
}

void resetPeak(CounterReset &out) {
    std::lock_guard<std::mutex> hold(stateLock);
    out.oldPeak = serverState.peakClients;
    out.peakNumber = serverState.transactionCount;
    // Clients being served still count, so the new peak starts at their number: with an old peak
    // of 12 and 7 clients now, oldPeak becomes 12 and peakClients 7.
    serverState.peakClients = serverState.clientCount;
    out.peakReset = true;
}

void stampReset() {
    time_t now = calendarNow();
    std::lock_guard<std::mutex> hold(stateLock);
    serverState.lastResetTime = now;
}

}  // namespace

void takeByteTotals(CounterReset &out) {
    stampReset();
    resetBytes(out);
}

int resetCounter(const char *name, bool refresh, CounterReset *reset) {
    CounterReset ignored;
    CounterReset &out = reset != nullptr ? *reset : ignored;
    stampReset();
    if (sameText(name, "ALL")) {
        // The parts share one out, which gathers what PEAK and BYTES took away, and pass refresh
        // as false so that at most one message is posted, by the outer call. stateLock must not be
        // held here: each part locks it, and std::mutex is not recursive.
        for (const char *part : {"PEAK", "BYTES", "ERRORS", "TRANSACTIONS"}) {
            int rc = resetCounter(part, false, &out);
            if (rc != 0) return rc;
        }
    } else if (sameText(name, "BYTES")) {
        resetBytes(out);
    } else if (sameText(name, "PEAK")) {
        resetPeak(out);
    } else if (sameText(name, "TRANSACTIONS")) {
        std::lock_guard<std::mutex> hold(stateLock);
        // transactionCount runs on, since the other resets report it as their transaction number.
        // Only the base moves: after a reset at 120, three more transactions leave 123 - 120 = 3.
        serverState.transactionBase = serverState.transactionCount;
    } else if (sameText(name, "ERRORS")) {
        std::lock_guard<std::mutex> hold(stateLock);
        serverState.errorCount = 0;
    } else {
        return -1;
    }
    if (refresh) postToWindow(UM_REFRESH);
    return 0;
}

void stateResetForTest() {
    ServerState &s = serverState;
    s.maxClients = 10;
    s.totalTimeout = 600;
    s.inactiveTimeout = 60;
    s.startupWait = 600;
    s.warnPercent = 75;
    s.useMenuBar = true;
    s.auditAccepts = true;
    s.auditSelectors = false;
    s.auditCompletions = true;
    s.auditInfo = true;
    s.auditErrors = true;
    s.auditFailures = true;
    s.auditAny = true;
    s.port = 70;
    snprintf(s.portText, sizeof s.portText, "?");
    snprintf(s.hostText, sizeof s.hostText, "?");
    s.appName[0] = '\0';
    s.filterName[0] = '\0';
    s.diagMode = s.traceMode = s.diagMessages = s.testMode = s.hostFromOption = s.headless = false;
    s.requestLimit = 0;
    s.listenAddressCount = 0;
    s.lazyClose = s.keepServing = false;
    s.perClientWaiting = 32;
    s.waitingCount = 0;
    s.quiescing = false;
    s.fatalReported = false;
    s.archiveActive = false;
    std::lock_guard<std::mutex> hold(stateLock);
    s.transactionCount = 0;
    s.transactionBase = 0;
    s.clientCount = 0;
    s.peakClients = 0;
    s.errorCount = 0;
    s.bytesSent = ByteCount{};
    s.bytesReceived = ByteCount{};
    s.startTime = 0;
    s.lastAcceptTime = 0;
    s.lastIdleTime = 0;
    s.lastResetTime = 0;
}

namespace {
std::atomic<void (*)()> quiescingHook{nullptr};
}  // namespace

void stateSetQuiescingHook(void (*hook)()) { quiescingHook = hook; }

void stateBeginQuiescing() {
    serverState.quiescing = true;
    // The flag is already set when the hook runs. The pointer is loaded once, so the null test and
    // the call use the same value even if another thread replaces the hook in between.
    if (void (*hook)() = quiescingHook.load()) hook();
}
