// The watchdog's list of transactions and the Watchdog thread that halts those
// over a limit.
//
// A halt fences the transaction (transactionHalt) and counts it out here; the
// entry leaves the list exactly once, under watchdogLock, and whoever takes it
// out counts the transaction out. watchdogLock is held for the whole pass, and
// the halts' E records are queued under it and waited for after it. The fence
// and the lock order: docs/design.md.
#include "watchdog/watchdog.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <time.h>

#include "audit/audit.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/hold_check.h"
#include "core/notify.h"
#include "core/post.h"
#include "core/state.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/admission.h"
#include "net/transaction.h"

std::mutex watchdogLock;

namespace {

// One registered transaction.
struct WatchdogEntry {
    WatchdogEntry *next;
    int32_t transactionNumber;
    time_t registeredTime;
    time_t lastActiveTime;  // when the byte count was last seen to change
    uint32_t lastBytes;     // the byte count as last seen
    const std::atomic<uint32_t> *bytesRef;
    int threadId;
    int socket;
    Transaction *transaction;  // what transactionHalt fences
};

constexpr uint32_t LONGEST_INTERVAL = 20;

WatchdogEntry *watchdogList = nullptr;  // newest first; under watchdogLock

// Sleeps whole seconds; a signal that interrupts the sleep does not shorten it.
// The service manager's pings go out from this sleep, so that a watchdog
// thread that no longer runs shows as a service that no longer runs.
int watchdogSleep(uint32_t seconds) {
    uint64_t leftMs = static_cast<uint64_t>(seconds) * 1000;
    while (leftMs > 0) {
        uint64_t slice = std::min<uint64_t>(leftMs, notifyPulse());
        struct timespec left = {static_cast<time_t>(slice / 1000), static_cast<long>(slice % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0)
            if (errno != EINTR) return -1;
        leftMs -= slice;
    }
    return 0;
}

// Halts the transaction of an entry already unlinked from the list; called with
// watchdogLock held. Destroys the entry. The record names the seconds and the
// limit: inactive or total.
// The E record is queued into `ticket`, to be waited for once watchdogLock is let
// go: no disk write is waited for under it.
void watchdogHalt(WatchdogEntry *e, uint32_t seconds, bool inactive, AuditTicket &ticket) {
    if (serverState.diagMode)
        diagPrintf("%d: Watchdog closing TID %d\n", e->transactionNumber, e->threadId);
    int rc = transactionHalt(*e->transaction);
    {
        std::lock_guard<std::mutex> hold(stateLock);
        --serverState.clientCount;
        ++serverState.errorCount;
    }
    admissionWake();
    if (rc == -1) {
        reportFatal("Watchdog unable to kill thread %d", e->threadId);
    } else if (serverState.auditErrors) {
        auditRecordQueued(ticket, "E %d Watchdog: transaction halted after %d seconds %s", e->transactionNumber,
                          static_cast<int>(seconds), inactive ? "inactive" : "total");
    }
    delete e;
    postToWindow(UM_CLIENTS_CHANGED);
}

// This thread may have an entry: one was added that no watchdogRemove has looked
// for since. A transaction's paths remove it more than once (transactionConclude,
// then endTransaction): the later calls need not walk the list for it.
thread_local bool entryListed = false;

}  // namespace

void watchdogAdd(Transaction &t) {
    std::lock_guard<std::mutex> hold(watchdogLock);
    WatchdogEntry *e = new (std::nothrow) WatchdogEntry;
    if (e == nullptr) {
        reportFatal("Unable to allocate storage for Watchdog");
        return;
    }
    e->transactionNumber = static_cast<int32_t>(t.number);
    e->socket = t.socket;
    e->bytesRef = &t.transactionBytes;
    e->transaction = &t;
    t.unwatch = watchdogRemove;
    e->threadId = currentThreadNumber();
    e->registeredTime = calendarNow();
    e->lastActiveTime = e->registeredTime;
    e->lastBytes = t.transactionBytes.load();
    e->next = watchdogList;
    watchdogList = e;
    entryListed = true;
}

void watchdogRemove() {
    if (!entryListed) return;
    entryListed = false;
    int self = currentThreadNumber();
    std::lock_guard<std::mutex> hold(watchdogLock);
    for (WatchdogEntry **link = &watchdogList; *link != nullptr; link = &(*link)->next) {
        if ((*link)->threadId == self) {
            WatchdogEntry *e = *link;
            *link = e->next;
            delete e;
            return;
        }
    }
}

uint32_t watchdogCheckInterval(uint32_t inactiveTimeout, uint32_t totalTimeout, uint32_t requestLimit) {
    uint32_t p = inactiveTimeout != 0 ? inactiveTimeout : totalTimeout;
    // The request-line limit, when set, is looked at as often as its own size asks.
    if (requestLimit != 0 && (p == 0 || requestLimit < p)) p = requestLimit;
    uint64_t half = (static_cast<uint64_t>(p) + 1) / 2;  // 64 bits: p + 1 must not wrap
    if (p == 0 || half > LONGEST_INTERVAL) return LONGEST_INTERVAL;
    return static_cast<uint32_t>(half);
}

// Whole seconds from then to now. A calendar clock set back (by the operator or
// a time service) must not make every transaction look ancient: a time still in
// the future counts as no time at all.
static uint32_t watchdogSecondsSince(time_t now, time_t then) {
    return now > then ? static_cast<uint32_t>(now - then) : 0;
}

namespace {

// One pass over the list under watchdogLock; the halts' records go into `ticket`.
int watchdogPass(time_t now, uint32_t inactiveTimeout, uint32_t totalTimeout, uint32_t requestLimit,
                 AuditTicket &ticket) {
    std::lock_guard<std::mutex> hold(watchdogLock);
    LockHoldCheck check("watchdogLock");
    if (watchdogList == nullptr) return -1;
    int examined = 0;
    WatchdogEntry *previous = nullptr;
    WatchdogEntry *e = watchdogList;
    while (e != nullptr) {
        ++examined;
        WatchdogEntry *following = e->next;
        uint32_t idle = 0;
        if (inactiveTimeout != 0) {
            uint32_t bytes = e->bytesRef->load();
            if (bytes != e->lastBytes) {
                e->lastBytes = bytes;
                e->lastActiveTime = now;
            } else {
                idle = watchdogSecondsSince(now, e->lastActiveTime);
            }
        }
        uint32_t sinceStart = watchdogSecondsSince(now, e->registeredTime);
        uint32_t age = totalTimeout != 0 ? sinceStart : 0;
        // A client still sending its request line past the limit is inactive,
        // however steadily it trickles: the wait counts as its idle time.
        bool lineOverdue = false;
        if (requestLimit != 0 && !e->transaction->requestReceived && sinceStart > requestLimit) {
            lineOverdue = true;
            idle = sinceStart;
        }
        bool inactive = idle > inactiveTimeout || lineOverdue;
        if (age > totalTimeout || inactive) {
            if (previous != nullptr)
                previous->next = following;
            else
                watchdogList = following;
            watchdogHalt(e, inactive ? idle : age, inactive, ticket);
        } else {
            previous = e;
        }
        e = following;
    }
    return examined;
}

}  // namespace

int watchdogCheck(time_t now) {
    // Single words written by the window thread; one reading serves the pass.
    uint32_t inactiveTimeout = serverState.inactiveTimeout;
    uint32_t totalTimeout = serverState.totalTimeout;
    uint32_t requestLimit = serverState.requestLimit;  // fixed at start-up
    if (inactiveTimeout == 0 && totalTimeout == 0 && requestLimit == 0) return -1;

    AuditTicket ticket = 0;
    int examined = watchdogPass(now, inactiveTimeout, totalTimeout, requestLimit, ticket);
    auditWait(ticket);
    return examined;
}

void runWatchdog(void *) {
    // watchdogLock is a static object, so it exists before any Response thread.
    for (;;) {
        uint32_t interval = watchdogCheckInterval(serverState.inactiveTimeout, serverState.totalTimeout,
                                                  serverState.requestLimit);
        if (watchdogSleep(interval) != 0) {
            reportFatal("Unable to run watchdog timer");
            return;
        }
        time_t now = calendarNow();
        int examined = watchdogCheck(now);
        if (examined >= 0 && serverState.diagMode)
            diagPrintf("Watchdog check at %d, checked %d\n", static_cast<int>(now), examined);
    }
}
