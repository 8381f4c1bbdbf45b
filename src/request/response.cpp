// Response threads: the request line, the filter call and the choice of answer.
//
// Threads are pooled, each with its filter worker process (request/filter.h): a
// worker costs a process start, so a thread that has finished its transaction
// waits in the idle stack for the next connection instead of ending, and its
// worker waits with it. The stack is last in, first out: the thread that
// finished last is handed the next connection, so the ones at the bottom are
// those that recent load did not need, and a thread idle for
// filterWorkerIdleSeconds() ends with its worker (a few are kept warm). A
// worker is replaced after filterWorkerRecycleCalls() calls, and one that was
// killed or ended is replaced at once, before the thread waits for its next
// connection. Each thread owns one Transaction for its whole life, which is what
// the watchdog's entry refers to.
//
// Every path of a transaction ends in endTransaction exactly once. Once the
// watchdog has halted the transaction (see net/transaction.h) the thread does
// nothing more for it, whatever the filter returned, and goes straight there.
#include "request/response.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/socket.h>

#include "audit/access_log.h"
#include "audit/audit.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "core/threads.h"
#include "core/visible.h"
#include "request/answer.h"
#include "request/control.h"
#include "request/filter.h"
#include "request/filter_worker.h"
#include "request/parse.h"
#include "watchdog/watchdog.h"

namespace {

// Idle threads kept however long they are idle, so that a request after a quiet
// spell does not wait for a process start.
constexpr size_t IDLE_KEPT_WARM = 2;

struct ResponseWorker {
    Transaction t;
    FilterWorker filter;
    std::mutex lock;
    std::condition_variable wake;
    TRANSDATA *record = nullptr;         // under lock: the connection to serve next
    ResponseWorker *nextIdle = nullptr;  // under poolLock
    // A dispatch is still waking the thread: it may not end yet. Raised under
    // poolLock; lowered as the dispatch's last touch of this record.
    std::atomic<int> waking{0};
};

std::mutex poolLock;
std::condition_variable threadFreed;    // a thread went idle or ended (poolLock)
ResponseWorker *idleWorkers = nullptr;  // under poolLock
size_t idleCount = 0;                   // under poolLock
size_t threadCount = 0;                 // under poolLock: threads alive
std::atomic<uint32_t> threadLimit{UINT32_MAX};

// How long a dispatch at the thread limit waits for a thread to come free: a
// thread whose transaction was halted is busy for up to the halt's grace.
constexpr auto THREAD_LIMIT_WAIT = std::chrono::milliseconds(2 * FILTER_HALT_GRACE_MS + 500);

bool responseHalted(Transaction &t) {
    std::lock_guard<std::mutex> hold(t.fenceLock);
    return t.halted;
}

// Reads the request line into buffer (REQUEST_BUFFER_SIZE bytes), without its
// line end, cut to 255 characters. 0 when there is a line to serve; -1 when the
// receive failed (counted and recorded) or the transaction was halted.
int responseReceiveLine(Transaction &t, char *buffer) {
    size_t position = 0;
    buffer[0] = '\0';
    for (;;) {
        ssize_t n = recv(t.socket, buffer + position, REQUEST_RECEIVE_SIZE, 0);
        if (n == 0) break;  // the client has closed its side: the line is what came
        if (n < 0) {
            int error = errno;
            if (!transactionConclude(t)) return -1;
            {
                std::lock_guard<std::mutex> hold(stateLock);
                ++serverState.errorCount;
            }
            if (serverState.auditErrors) {
                if (error == ECONNRESET)
                    auditRecordQueued(t.auditTicket, "E %d Connection reset by client [receiving selector]",
                                      static_cast<int>(t.number));
                else
                    auditRecordQueued(t.auditTicket, "E %d Recv() call failed, tcperrno=%d",
                                      static_cast<int>(t.number), error);
            }
            return -1;
        }
        {
            TransactionFence fence(t);
            if (!fence.live()) return -1;
            std::lock_guard<std::mutex> hold(stateLock);
            addBytes(static_cast<uint32_t>(n), serverState.bytesReceived);
        }
        t.transactionBytes += static_cast<uint32_t>(n);
        if (requestLineAdd(buffer, &position, static_cast<size_t>(n))) break;
    }
    // A halt shuts the socket down, which a blocked receive sees as a close.
    if (responseHalted(t)) return -1;
    requestLineFinish(buffer);
    return 0;
}

// The S record. The line is the client's own text: its control characters are
// made visible, so that it stays one line and cannot reach a terminal.
void responseRecordSelector(Transaction &t, const char *line) {
    char shown[visibleSize(REQUEST_LINE_LIMIT)];
    visibleCopy(shown, sizeof shown, line);
    {
        TransactionFence fence(t);
        if (fence.live()) auditRecordQueued(t.auditTicket, "S %d %s", static_cast<int>(t.number), shown);
    }
    auditWait(t.auditTicket);  // on disk before the filter runs, waited for outside the fence
}

// The filter's result as a diagnostic line (fence held). It is often built from
// the selector, so its control characters are shown, not acted on.
void responseShowResult(Transaction &t, const char *result) {
    char head[40];
    snprintf(head, sizeof head, "%d: Filter result '", static_cast<int>(t.number));
    diagPrintVisible(head, result, "'");
}

// One transaction, from the request line to the answer.
void runResponse(Transaction &t, FilterWorker &filter, TRANSDATA *record) {
    transactionBegin(t, record);
    watchdogAdd(t);
    // The A record is on disk before the transaction has any effect; one whose A
    // record could not be written is not served.
    if (auditWait(t.auditTicket) != 0) {
        endTransaction(t);
        return;
    }

    char line[REQUEST_BUFFER_SIZE];
    if (responseReceiveLine(t, line) != 0) {
        endTransaction(t);
        return;
    }
    t.requestReceived = true;
    if (serverState.auditSelectors) responseRecordSelector(t, line);

    char argument[FILTER_ARGUMENT_SIZE];
    static_assert(FILTER_ARGUMENT_SIZE >= HOST_TEXT_SIZE + 1 + 5 + 1 + 11 + 1 + 15, "arg(1) must hold the host name");
    snprintf(argument, sizeof argument, "%s %d %d %s", serverState.hostText, static_cast<int>(t.serverPort),
             static_cast<int>(t.number), t.clientText);
    const char *selector, *search;
    requestLineSplit(line, &selector, &search);
    accessLogNoteRequest(selector, t.transactionBytes);  // interim hook

    char result[FILTER_RESULT_SIZE];
    FilterFailure failure;
    int rc = filterRun(t, filter, argument, selector, search, result, &failure);
    {
        TransactionFence fence(t);
        if (!fence.live())
            rc = FILTER_HALTED;  // whatever it returned: nothing more is done
        else if (rc < 0)
            filterReportFatal(rc, failure, argument);
        else if (serverState.diagMode)
            responseShowResult(t, result);
    }
    if (rc < 0) {
        endTransaction(t);
        return;
    }

    char verb[WORD_SIZE];
    switch (filterTakeVerb(result, verb)) {
    case VERB_NONE: serveString(t, "[No information available]"); break;
    case VERB_FILE: serveFile(t, result, selector); break;
    case VERB_STRING: serveString(t, result); break;
    case VERB_CONTROL: serveControl(t, result, rc); break;
    case VERB_UNKNOWN: {
        {
            // The fatal text is one line wherever it is shown.
            char shown[visibleSize(WORD_SIZE)];
            TransactionFence fence(t);
            if (fence.live())
                reportFatal("Filter returned invalid verb '%s'", visibleCopy(shown, sizeof shown, verb));
        }
        endTransaction(t);
        break;
    }
    }
}

// Waits for the next connection. False when the thread has been idle for the
// idle time while enough others wait too: it has left the idle stack then and
// ends. The thread's own lock and poolLock are never held together, here or in
// a dispatch.
bool responseAwait(ResponseWorker &w, TRANSDATA *&record) {
    auto idle = std::chrono::seconds(filterWorkerIdleSeconds());
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(w.lock);
            if (w.wake.wait_for(hold, idle, [&] { return w.record != nullptr; })) {
                record = w.record;
                w.record = nullptr;
                return true;
            }
        }
        // Still on the idle stack (nobody has picked it), or a record is on its way.
        std::lock_guard<std::mutex> pool(poolLock);
        if (idleCount <= IDLE_KEPT_WARM) continue;
        ResponseWorker **link = &idleWorkers;
        while (*link != nullptr && *link != &w) link = &(*link)->nextIdle;
        if (*link == nullptr) continue;  // dispatched meanwhile: the record is coming
        if (w.waking.load(std::memory_order_acquire) != 0) continue;  // an earlier dispatch is not done with it
        *link = w.nextIdle;
        --idleCount;
        --threadCount;
        threadFreed.notify_all();
        return false;
    }
}

void responseThread(void *arg) {
    ResponseWorker &w = *static_cast<ResponseWorker *>(arg);
    w.t.threadNumber = currentThreadNumber();
    filterWorkerStart(w.filter);  // ahead of need; a failed start is tried again, and reported, at the call
    TRANSDATA *record = nullptr;
    while (responseAwait(w, record)) {
        runResponse(w.t, w.filter, record);
        // Its C or E record may still be on its way to the disk after the close;
        // it is there before this thread takes another transaction.
        auditWaitUnhurried(w.t.auditTicket);
        // The worker is replaced now, not when the next request needs it.
        if (w.filter.pid > 0 && w.filter.calls >= filterWorkerRecycleCalls()) filterWorkerStop(w.filter);
        if (w.filter.pid <= 0) filterWorkerStart(w.filter);
        std::lock_guard<std::mutex> hold(poolLock);
        w.nextIdle = idleWorkers;
        idleWorkers = &w;
        ++idleCount;
        threadFreed.notify_all();
    }
    filterWorkerStop(w.filter);
    delete &w;
}

}  // namespace

int responseDispatch(TRANSDATA *record) {
    ResponseWorker *w;
    {
        std::unique_lock<std::mutex> hold(poolLock);
        if (idleWorkers == nullptr && threadCount >= threadLimit)
            threadFreed.wait_for(hold, THREAD_LIMIT_WAIT,
                                 [] { return idleWorkers != nullptr || threadCount < threadLimit; });
        w = idleWorkers;
        if (w != nullptr) {
            idleWorkers = w->nextIdle;
            --idleCount;
            w->waking.fetch_add(1, std::memory_order_relaxed);
        } else {
            ++threadCount;  // the new thread's, counted back below if it cannot start
        }
    }
    if (w != nullptr) {
        // The record is handed over under the thread's own lock, and the thread
        // woken once that lock is let go, so that it does not wake only to wait for
        // the lock. Until waking is lowered the thread cannot end (responseAwait).
        {
            std::lock_guard<std::mutex> handing(w->lock);
            w->record = record;
        }
        w->wake.notify_one();
        w->waking.fetch_sub(1, std::memory_order_release);
        return 0;
    }
    w = new (std::nothrow) ResponseWorker;
    if (w != nullptr) {
        w->record = record;
        if (startThread(responseThread, w, RESPONSE_STACK_SIZE) == 0) return 0;
        delete w;
    }
    std::lock_guard<std::mutex> hold(poolLock);
    --threadCount;
    return -1;
}

void responseSetThreadLimit(uint32_t threads) {
    threadLimit = threads;
    std::lock_guard<std::mutex> hold(poolLock);
    threadFreed.notify_all();
}

