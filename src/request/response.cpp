// Response threads: the request line, the filter call and the choice of answer.
//
// Threads are pooled. The interpreter's first run on a thread costs far more than
// later ones, so a thread that has finished its transaction waits in the idle
// stack for the next connection instead of ending. The stack is last in, first
// out: the thread that finished last is the warmest. Each thread owns one
// Transaction for its whole life, which is what the watchdog's entry refers to.
//
// Every path of a transaction ends in endTransaction exactly once. Once the
// watchdog has halted the transaction (see net/transaction.h) the thread does
// nothing more for it, whatever the filter returned, and goes straight there.
#include "request/response.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/socket.h>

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
#include "request/parse.h"
#include "watchdog/watchdog.h"

namespace {

struct ResponseWorker {
    Transaction t;
    std::mutex lock;
    std::condition_variable wake;
    TRANSDATA *record = nullptr;         // under lock: the connection to serve next
    ResponseWorker *nextIdle = nullptr;  // under poolLock
};

std::mutex poolLock;
ResponseWorker *idleWorkers = nullptr;  // under poolLock; never freed (threads live on)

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
    TransactionFence fence(t);
    if (fence.live()) auditRecord("S %d %s", static_cast<int>(t.number), shown);
}

// The filter's result as a diagnostic line (fence held). It is often built from
// the selector, so its control characters are shown, not acted on.
void responseShowResult(Transaction &t, const char *result) {
    char head[40];
    snprintf(head, sizeof head, "%d: Filter result '", static_cast<int>(t.number));
    diagPrintVisible(head, result, "'");
}

// One transaction, from the request line to the answer.
void runResponse(Transaction &t, TRANSDATA *record) {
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

    char result[FILTER_RESULT_SIZE];
    int rc = filterRun(t, argument, selector, search, result);
    {
        TransactionFence fence(t);
        if (!fence.live())
            rc = FILTER_HALTED;  // whatever it returned: nothing more is done
        else if (rc == FILTER_NOT_FOUND)
            reportFatal("Could not find the macro file \"%s\"\n", serverState.filterName);
        else if (rc < 0)
            reportFatal("REXX error %i running macro \"%s\" with arg(1) '%s'", -rc, serverState.filterName,
                        argument);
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
    case VERB_FILE: serveFile(t, result); break;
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

void responseThread(void *arg) {
    ResponseWorker &w = *static_cast<ResponseWorker *>(arg);
    w.t.thread = pthread_self();
    w.t.threadNumber = currentThreadNumber();
    // Commands that the filter runs inherit this thread's signal mask, and a
    // pipeline whose reader has gone needs SIGPIPE to end its writer: so SIGPIPE is
    // not blocked here. It is caught by a handler that does nothing, so that a
    // write to a closed connection still just fails with EPIPE (a caught signal
    // goes back to its default action in an exec'd command; an ignored one would
    // stay ignored there).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    for (;;) {
        TRANSDATA *record;
        {
            std::unique_lock<std::mutex> hold(w.lock);
            w.wake.wait(hold, [&] { return w.record != nullptr; });
            record = w.record;
            w.record = nullptr;
        }
        runResponse(w.t, record);
        // Its C or E record may still be on its way to the disk after the close;
        // it is there before this thread takes another transaction.
        auditWaitUnhurried(w.t.auditTicket);
        std::lock_guard<std::mutex> hold(poolLock);
        w.nextIdle = idleWorkers;
        idleWorkers = &w;
    }
}

}  // namespace

int responseDispatch(TRANSDATA *record) {
    ResponseWorker *w;
    {
        std::lock_guard<std::mutex> hold(poolLock);
        w = idleWorkers;
        if (w != nullptr) idleWorkers = w->nextIdle;
    }
    if (w != nullptr) {
        {
            std::lock_guard<std::mutex> hold(w->lock);
            w->record = record;
        }
        w->wake.notify_one();
        return 0;
    }
    w = new (std::nothrow) ResponseWorker;
    if (w == nullptr) return -1;
    w->record = record;
    if (startThread(responseThread, w, RESPONSE_STACK_SIZE) != 0) {
        delete w;
        return -1;
    }
    return 0;
}

namespace {
void responseIgnorePipe(int) {}
}  // namespace

void responseInstallHaltHandler() {
    filterInstallHaltHandler();
    struct sigaction action = {};
    action.sa_handler = responseIgnorePipe;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}
