#include "net/transaction.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "audit/access_log.h"
#include "core/halt_signal.h"
#include "core/post.h"
#include "core/state.h"
#include "core/text.h"
#include "net/admission.h"

Transaction::~Transaction() {
    if (haltEvent >= 0) close(haltEvent);
}

void outcomeRecord(Outcome &o, const char *format, ...) {
    char *into = o.record[0] == '\0' ? o.record : o.followUp;
    size_t size = into == o.record ? sizeof o.record : sizeof o.followUp;
    va_list args;
    va_start(args, format);
    if (vsnprintf(into, size, format, args) < 0) into[0] = '\0';
    va_end(args);
}

void transactionBegin(Transaction &t, const TRANSDATA &record) {
    t.selector = "";
    t.socket = record.socket;
    t.number = record.number;
    t.serverPort = record.serverPort;
    t.startTick = record.startTick;
    memcpy(t.clientText, record.clientText, sizeof t.clientText);
    t.clientText[sizeof t.clientText - 1] = '\0';
    memcpy(t.localText, record.localText, sizeof t.localText);
    t.localText[sizeof t.localText - 1] = '\0';
    t.auditTicket = record.acceptTicket;
    t.tls = record.tls;
    t.transactionBytes = 0;
    t.requestReceived = false;
    std::lock_guard<std::mutex> hold(t.fenceLock);
    t.halted = false;
    t.inFilter = false;
    t.haltSignalled = false;
}

int transactionHalt(Transaction &t) {
    std::lock_guard<std::mutex> hold(t.fenceLock);
    t.halted = true;
    shutdown(t.socket, SHUT_RDWR);
    if (t.inFilter && !t.haltSignalled) {
        t.haltSignalled = true;
        uint64_t one = 1;
        if (t.haltEvent >= 0 && write(t.haltEvent, &one, sizeof one) < 0) return -1;
        // The call's number travels with the signal: a worker that has already
        // finished this call ignores it. A worker that has ended is no failure.
        union sigval value;
        value.sival_int = static_cast<int>(t.callNumber);
        if (t.workerPid > 0 && sigqueue(t.workerPid, WORKER_HALT_SIGNAL, value) != 0 && errno != ESRCH) return -1;
    }
    return 0;
}

bool transactionConclude(Transaction &t) {
    if (t.unwatch != nullptr) t.unwatch();
    std::lock_guard<std::mutex> hold(t.fenceLock);
    return !t.halted;
}

void endTransaction(Transaction &t) {
    bool halted = !transactionConclude(t);
    connectionClose(t.socket, t.tls);
    t.socket = -1;
    t.tls = nullptr;
    if (halted) return;  // the watchdog has counted it out and told the window
    transactionCountOut();
}

namespace {

// The transaction's access-log line. record is its closing record's text ("E 17
// Open file ..."): the line carries the reason after the number.
void transactionLogAccess(const Transaction &t, char outcome, const char *record, uint64_t bytesSent) {
    if (!accessLogActive()) return;
    const char *reason = record;
    if (reason[0] == 'C' || reason[0] == 'E') {  // past the letter and the number
        reason = strchr(reason, ' ');
        reason = reason != nullptr ? strchr(reason + 1, ' ') : nullptr;
        reason = reason != nullptr ? reason + 1 : "";
    }
    AccessLogEntry entry;
    entry.ended = calendarNow();
    entry.client = t.clientText;
    entry.number = t.number;
    entry.selector = t.selector;
    entry.outcome = outcome;
    entry.reason = outcome == 'C' ? "" : reason;
    entry.bytesSent = bytesSent;
    entry.durationMs = elapsedMs(t.startTick);
    accessLogWrite(entry);
}

}  // namespace

void transactionFinish(Transaction &t, const Outcome &outcome, LingerSet &linger) {
    if (!transactionConclude(t)) {  // halted: the socket is already shut down
        connectionClose(t.socket, t.tls);
        t.socket = -1;
        t.tls = nullptr;
        transactionLogAccess(t, 'E', "Watchdog: transaction halted", outcome.bytesSent);
        return;
    }
    ServerState &s = serverState;
    if (outcome.errors > 0) {
        std::lock_guard<std::mutex> hold(stateLock);
        s.errorCount += static_cast<uint32_t>(outcome.errors);
    }
    if (outcome.record[0] != '\0' && (outcome.completed ? s.auditCompletions : s.auditErrors))
        auditRecordQueued(t.auditTicket, "%s", outcome.record);
    if (outcome.followUp[0] != '\0' && s.auditErrors) auditRecordQueued(t.auditTicket, "%s", outcome.followUp);
    // The record reaches the disk before the client sees the close. It shares its
    // write with whatever else is pending then: other clients' A records, as a rule.
    if (!s.lazyClose) auditWait(t.auditTicket);
    connectionEnd(linger, t.socket, t.tls);
    t.socket = -1;
    t.tls = nullptr;
    transactionLogAccess(t, outcome.completed ? 'C' : 'E', outcome.record, outcome.bytesSent);
    transactionCountOut();
}

void transactionCountOut() {
    uint32_t left;
    {
        std::lock_guard<std::mutex> hold(stateLock);
        left = --serverState.clientCount;
    }
    admissionWake();
    if (left == 0) {
        time_t now = calendarNow();
        std::lock_guard<std::mutex> hold(stateLock);
        serverState.lastIdleTime = now;
    }
    postToWindow(UM_CLIENTS_CHANGED);
}
