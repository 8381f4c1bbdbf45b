// Serving threads: each accepts connections for itself, reads the request
// line, calls the filter and sends the answer.
//
// Threads are pooled, each with its filter worker process (request/filter.h): a
// worker costs a process start, so a thread that has finished its transaction
// waits for the next connection instead of ending, and its worker waits with
// it. An idle thread waits in an epoll set of its own that holds the listening
// sockets and the reception's ready queue, all with EPOLLEXCLUSIVE, so that one
// connection wakes one thread, and the thread that takes it serves it itself:
// no hand-off between threads on the way of a request whose line is in at
// accept. There are never more threads than clients may be served at once (the
// client limit, and what the descriptor limit fits): while all of them serve,
// new connections wait in the listen queue. The pool grows a thread when its
// last idle one takes a connection, and a thread idle for
// filterWorkerIdleSeconds() ends with its worker (a few are kept warm). A
// thread that cannot be started (a shortage of processes or memory) is no
// failure: the pool is grown again later (the Run thread looks after it).
//
// A worker is replaced after filterWorkerRecycleCalls() calls, and one that was
// killed or ended is replaced at once, before the thread waits again. Each
// thread owns one Transaction for its whole life, which is what the watchdog's
// entry refers to. Every served transaction ends in transactionFinish exactly
// once; once halted, the thread does nothing more for it, whatever the filter
// returned. The fence, the locks and the path of a request: docs/design.md.
#include "request/response.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audit/audit.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/post.h"
#include "core/state.h"
#include "core/text.h"
#include "core/threads.h"
#include "core/visible.h"
#include "net/admission.h"
#include "net/connection.h"
#include "net/descriptors.h"
#include "net/proxy_header.h"
#include "net/tls.h"
#include "request/answer.h"
#include "request/control.h"
#include "request/filter.h"
#include "request/filter_worker.h"
#include "request/parse.h"
#include "request/reception.h"
#include "watchdog/watchdog.h"

namespace {

// Idle threads kept however long they are idle, so that a request after a quiet
// spell does not wait for a process start.
constexpr size_t IDLE_KEPT_WARM = 2;
// How long an idle thread's wait lasts before it looks at the limits again.
constexpr int IDLE_LOOK_MS = 1000;
// Kinds of epoll data in a thread's set, above the 32 bits of a descriptor or index.
constexpr uint64_t TAG_LISTEN = 1ull << 32;
constexpr uint64_t TAG_READY = 2ull << 32;
constexpr uint64_t TAG_LINGER = 3ull << 32;
constexpr uint64_t TAG_MASK = 0xffffffffull << 32;

struct ResponseWorker {
    Transaction t;
    FilterWorker filter;
    LingerSet linger;
    int epoll = -1;
};

std::mutex poolLock;
size_t idleCount = 0;    // under poolLock: threads waiting for a connection
size_t threadCount = 0;  // under poolLock: threads alive (or starting)
bool growthShort = false;  // under poolLock: the latest start failed
// A thread whose worker could not start: one line an episode (under poolLock).
constexpr uint32_t WORKER_SHORT_GAP_MS = 10000;
bool workerShortSeen = false;
uint32_t workerShortTick = 0;
std::atomic<uint32_t> threadLimit{1};
ListenSockets poolSockets;  // fixed once the pool starts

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

// The filter's answer, once it has been called: the outcome of the transaction.
void responseAnswer(Transaction &t, FilterWorker &filter, char *line, Outcome &outcome) {
    char argument[FILTER_ARGUMENT_SIZE];
    static_assert(FILTER_ARGUMENT_SIZE >= HOST_TEXT_SIZE + 1 + 5 + 1 + 11 + 1 + CLIENT_TEXT_SIZE + 4 + 1 + TLS_NAME_LIMIT,
                  "arg(1) must hold the host name and the name a TLS client asked for");
    // Without HOST, menus lead back the way the client came: the address it reached.
    const char *host = serverState.hostFromOption || t.localText[0] == '\0' ? serverState.hostText : t.localText;
    // Over TLS a fifth word says so, and a sixth gives the name the client asked for.
    const char *name = t.tls != nullptr ? tlsServerName(t.tls) : "";
    snprintf(argument, sizeof argument, "%s %d %d %s%s%s%s", host, static_cast<int>(t.serverPort),
             static_cast<int>(t.number), t.clientText, t.tls != nullptr ? " TLS" : "", name[0] != '\0' ? " " : "", name);
    const char *selector, *search;
    requestLineSplit(line, &selector, &search);
    t.selector = selector;

    char result[FILTER_RESULT_SIZE];
    FilterFailure failure;
    int rc = filterRun(t, filter, argument, selector, search, result, &failure);
    {
        TransactionFence fence(t);
        if (!fence.live()) return;  // whatever it returned: nothing more is done
        if (rc >= 0 && serverState.diagMode) responseShowResult(t, result);
    }
    if (rc < 0 && !serverState.keepServing) {
        TransactionFence fence(t);
        if (fence.live()) filterReportFatal(rc, failure, argument);
        return;
    }
    if (rc < 0) {  // KEEPSERVING: this transaction ends with the failure's E record
        char text[FATAL_TEXT_SIZE];
        filterReportFailure(rc, failure, argument, text, sizeof text);
        answerFilterFailure(t, outcome, "%s", text);
        return;
    }

    char verb[WORD_SIZE];
    switch (filterTakeVerb(result, verb)) {
    case VERB_NONE: serveString(t, "[No information available]", outcome); break;
    case VERB_FILE: serveFile(t, result, selector, outcome); break;
    case VERB_STRING: serveString(t, result, outcome); break;
    case VERB_CONTROL: serveControl(t, result, rc, outcome); break;
    case VERB_UNKNOWN: {
        // The fatal text is one line wherever it is shown.
        char shown[visibleSize(WORD_SIZE)];
        answerFilterFailure(t, outcome, "Filter returned invalid verb '%s'", visibleCopy(shown, sizeof shown, verb));
        break;
    }
    }
}

// One transaction whose request line is in and which has its client slot.
void responseServe(ResponseWorker &w, Arrival &a) {
    Transaction &t = w.t;
    transactionBegin(t, a.record);
    t.transactionBytes = a.received;
    watchdogAdd(t);
    t.requestReceived = true;
    // The A record is on disk before the transaction has any effect; one whose A
    // record could not be written is not served.
    if (auditWait(t.auditTicket) != 0) {
        endTransaction(t);
        return;
    }
    if (serverState.auditSelectors) responseRecordSelector(t, a.line);
    Outcome outcome;
    responseAnswer(t, w.filter, a.line, outcome);
    transactionFinish(t, outcome, w.linger);
}

// Takes a client slot for a connection whose line is in: clientCount + 1 and
// the peak, unless the server is closing or the client limit (lowered since the
// thread started) is reached.
bool responseAdmit() {
    ServerState &s = serverState;
    std::lock_guard<std::mutex> hold(stateLock);
    if (s.quiescing || s.clientCount >= s.maxClients || s.clientCount >= threadLimit) return false;
    uint32_t clients = ++s.clientCount;
    if (clients > s.peakClients) s.peakClients = clients;
    return true;
}

// A connection whose line is in: served here when a slot is free, or queued
// until one is.
void responseTakeOn(ResponseWorker &w, Arrival &a) {
    if (responseAdmit()) {
        postToWindow(UM_CLIENTS_CHANGED);  // the gauge shows the new client
        responseServe(w, a);
    } else if (serverState.quiescing) {
        receptionStop();
        receptionPutBack(a);  // ended with its record, as the others
    } else {
        receptionPutBack(a);
    }
}

// Starts one more thread when none is idle and the limit allows. False when the
// start failed (a shortage: tried again later).
bool responseGrow();

// A shortage of descriptors or memory is one episode, with one line, until none
// has been seen for this long.
constexpr uint32_t SHORTAGE_EPISODE_GAP_MS = 10000;
// How long a thread whose accept found a shortage pauses before it looks again.
constexpr uint32_t SHORTAGE_PAUSE_MS = 50;

std::mutex shortageLock;
bool shortageSeen = false;   // under shortageLock
uint32_t shortageTick = 0;   // under shortageLock: the latest shortage

// True when a shortage seen now starts a new episode (and so gets its line).
bool responseShortageStarts() {
    std::lock_guard<std::mutex> hold(shortageLock);
    bool fresh = !shortageSeen || elapsedMs(shortageTick) >= SHORTAGE_EPISODE_GAP_MS;
    shortageSeen = true;
    shortageTick = tickNow();
    return fresh;
}

// A failed accept. A failure of one pending connection is passed over; a
// shortage of descriptors or memory pauses this thread (the connection stays
// queued); anything else is fatal.
void responseAcceptFailed(int error) {
    switch (acceptFailureKind(error)) {
    case ACCEPT_AGAIN: return;
    case ACCEPT_SHORTAGE: {
        if (responseShortageStarts())
            descriptorWarn("Accept() short of resources, tcperrno()=%d: waiting for clients to end\n", error);
        struct timespec pause = {0, static_cast<long>(SHORTAGE_PAUSE_MS) * 1000000L};
        nanosleep(&pause, nullptr);
        return;
    }
    case ACCEPT_FATAL: reportFatal("Accept() call failed, tcperrno()=%d", error); return;
    }
}

// Accepts one connection from a listening socket, if one is still there (another
// thread may have taken it), numbers it, queues its A record and reads what it
// has sent. Its line in: served here; otherwise it goes to the reception set.
void responseAccept(ResponseWorker &w, int listenFd) {
    ServerState &s = serverState;
    struct sockaddr_storage peer = {};
    socklen_t peerLength = sizeof peer;
    int connection = accept4(listenFd, reinterpret_cast<struct sockaddr *>(&peer), &peerLength,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
        responseAcceptFailed(errno);
        return;
    }
    if (s.quiescing) {
        close(connection);
        return;
    }
    uint32_t startTick = tickNow();
    s.lastAcceptTime = calendarNow();
    Arrival a;
    TRANSDATA record = {};
    record.socket = connection;
    record.clientAddress = peer.ss_family == AF_INET
                               ? ntohl(reinterpret_cast<const struct sockaddr_in &>(peer).sin_addr.s_addr)
                               : 0;
    record.serverPort = s.port;
    record.startTick = startTick;
    connectionAddressText(peer, record.clientText, sizeof record.clientText);
    if (!s.hostFromOption && connectionLocalText(connection, record.localText, sizeof record.localText) != 0)
        record.localText[0] = '\0';
    // The A record goes on its way to the disk while the line is read; the
    // transaction waits for it before it has any effect. From a peer trusted to
    // send a PROXY header, the number and the A record wait for the header.
    record.acceptTicket = 0;
    bool proxied = !proxyTrusted().empty() && proxyTrustMatch(proxyTrusted(), reinterpret_cast<const sockaddr *>(&peer));
    if (!proxied) receptionNumber(record);
    receptionBegin(a, record, proxied);
    switch (receptionRead(a)) {
    case RECEPTION_COMPLETE: responseTakeOn(w, a); break;
    case RECEPTION_MORE: receptionAdd(a); break;
    case RECEPTION_FAILED: receptionFailed(a); break;
    }
}

// Waits for work: a connection to accept, a ready one, or a lingering close to
// finish. False when the thread is to end: idle too long while enough others
// wait too, the pool above its limit, or the server closing.
bool responseAwait(ResponseWorker &w) {
    uint32_t idleSince = tickNow();
    uint64_t idleMs = static_cast<uint64_t>(filterWorkerIdleSeconds()) * 1000;
    {
        std::lock_guard<std::mutex> pool(poolLock);
        ++idleCount;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> pool(poolLock);
            bool end = serverState.quiescing || threadCount > threadLimit ||
                       (elapsedMs(idleSince) >= idleMs && idleCount > IDLE_KEPT_WARM);
            if (end) {
                --idleCount;
                --threadCount;
                return false;
            }
        }
        int timeout = lingerExpire(w.linger);
        if (timeout < 0 || timeout > IDLE_LOOK_MS) timeout = IDLE_LOOK_MS;
        struct epoll_event events[8];
        int n = epoll_wait(w.epoll, events, 8, timeout);
        for (int i = 0; i < n; ++i) {
            uint64_t kind = events[i].data.u64 & TAG_MASK;
            int value = static_cast<int>(events[i].data.u64 & 0xffffffffu);
            if (kind == TAG_LINGER) {
                lingerReadable(w.linger, value);
                continue;
            }
            if (serverState.quiescing) continue;
            Arrival a;
            bool readyOne = kind == TAG_READY && receptionTake(a);
            if (kind != TAG_LISTEN && !readyOne) continue;
            bool grow;
            {
                std::lock_guard<std::mutex> pool(poolLock);
                --idleCount;
                grow = idleCount == 0 && threadCount < threadLimit;
            }
            if (grow) responseGrow();
            if (readyOne)
                responseTakeOn(w, a);
            else
                responseAccept(w, poolSockets.fds[value]);
            return true;
        }
    }
}

// Starts the thread's worker ahead of need. False when the system is short of
// processes or memory for it: the thread then takes no connection (one that
// did would wait for a worker while threads that have one stand idle) and ends,
// giving its own task back; the Run thread starts another later. Any other
// failure is tried again, and reported, at the call.
bool responseWorkerReady(ResponseWorker &w) {
    if (w.filter.pid > 0) return true;
    int error = filterWorkerStart(w.filter);
    if (error == 0 || !filterWorkerShortage(error)) return true;
    std::lock_guard<std::mutex> pool(poolLock);
    --threadCount;
    growthShort = true;
    // One line an episode: none since WORKER_SHORT_GAP_MS.
    if (!workerShortSeen || elapsedMs(workerShortTick) >= WORKER_SHORT_GAP_MS)
        descriptorWarn("Filter worker cannot start now, errno=%d (%s): waiting for resources\n", error,
                       strerrorname_np(error));
    workerShortSeen = true;
    workerShortTick = tickNow();
    return false;
}

void responseThread(void *arg) {
    ResponseWorker &w = *static_cast<ResponseWorker *>(arg);
    w.t.threadNumber = currentThreadNumber();
    while (responseWorkerReady(w) && responseAwait(w)) {
        // With LAZYCLOSE the closing record may still be on its way to the disk
        // after the close; it is there before this thread takes another transaction.
        if (serverState.lazyClose) auditWait(w.t.auditTicket);
        // The worker is replaced now, not when the next request needs it.
        if (w.filter.pid > 0 && w.filter.calls >= filterWorkerRecycleCalls()) filterWorkerStop(w.filter);
        receptionKick();  // a slot is free again for a connection that found none
    }
    lingerCloseAll(w.linger);
    filterWorkerStop(w.filter);
    close(w.epoll);
    delete &w;
}

// A new thread's epoll set: the listening sockets and the ready queue, each
// waking one thread only, and room for its lingering connections.
int responseMakeSet(ResponseWorker &w) {
    w.epoll = epoll_create1(EPOLL_CLOEXEC);
    if (w.epoll < 0) return -1;
    struct epoll_event event = {};
    for (int i = 0; i < poolSockets.count; ++i) {
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.u64 = TAG_LISTEN | static_cast<uint32_t>(i);
        if (epoll_ctl(w.epoll, EPOLL_CTL_ADD, poolSockets.fds[i], &event) != 0) return -1;
    }
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = TAG_READY;
    if (epoll_ctl(w.epoll, EPOLL_CTL_ADD, receptionReadyEvent(), &event) != 0) return -1;
    w.linger.epoll = w.epoll;
    w.linger.tag = TAG_LINGER;
    return 0;
}

bool responseGrow() {
    {
        std::lock_guard<std::mutex> pool(poolLock);
        if (serverState.quiescing || threadCount >= threadLimit) return true;
        ++threadCount;  // the new thread's, counted back below if it cannot start
    }
    ResponseWorker *w = new (std::nothrow) ResponseWorker;
    if (w != nullptr) {
        if (responseMakeSet(*w) == 0 && startThread(responseThread, w, RESPONSE_STACK_SIZE) == 0) {
            std::lock_guard<std::mutex> pool(poolLock);
            growthShort = false;
            return true;
        }
        if (w->epoll >= 0) close(w->epoll);
        delete w;
    }
    std::lock_guard<std::mutex> pool(poolLock);
    --threadCount;
    growthShort = true;
    return false;
}

}  // namespace

int responseStartPool(const ListenSockets &sockets, uint32_t threads) {
    poolSockets = sockets;
    threadLimit = threads == 0 ? 1 : threads;
    if (receptionStart() != 0) return -1;
    // Two threads from the start (within the limit): one takes the first
    // connection, the other waits for the next meanwhile.
    size_t first = threadLimit < IDLE_KEPT_WARM ? threadLimit.load() : IDLE_KEPT_WARM;
    for (size_t i = 0; i < first; ++i) responseGrow();
    return 0;
}

void responseSetLimit(uint32_t threads) { threadLimit = threads == 0 ? 1 : threads; }

bool responseTend() {
    bool want;
    {
        std::lock_guard<std::mutex> pool(poolLock);
        want = !serverState.quiescing && threadCount < threadLimit && (idleCount == 0 || growthShort);
    }
    return !want || responseGrow();
}
