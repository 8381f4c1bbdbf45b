#include "net/transaction.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "audit/access_log.h"
#include "core/post.h"
#include "core/state.h"
#include "core/text.h"
#include "net/admission.h"
#include "request/worker_protocol.h"
#include "watchdog/watchdog.h"

Transaction::~Transaction() {
    if (haltEvent >= 0) close(haltEvent);
}

void transactionBegin(Transaction &t, TRANSDATA *record) {
    t.socket = record->socket;
    t.number = record->number;
    t.serverPort = record->serverPort;
    t.startTick = record->startTick;
    memcpy(t.clientText, record->clientText, sizeof t.clientText);
    t.clientText[sizeof t.clientText - 1] = '\0';
    t.auditTicket = record->acceptTicket;
    free(record);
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
    watchdogRemove();
    std::lock_guard<std::mutex> hold(t.fenceLock);
    return !t.halted;
}

void endTransaction(Transaction &t) {
    bool halted = !transactionConclude(t);
    accessLogEndNoted(t.clientText, t.number, t.transactionBytes, elapsedMs(t.startTick));  // interim hook
    close(t.socket);
    t.socket = -1;
    if (halted) return;  // the watchdog has counted it out and told the window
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
    postToWindow(UM_CLIENT_DONE);
}
