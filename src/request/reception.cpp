#include "request/reception.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

#include "audit/access_log.h"
#include "audit/audit.h"
#include "core/diag.h"
#include "core/state.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/connection.h"
#include "net/proxy_header.h"
#include "net/tls.h"

namespace {

// How often the reception thread looks for connections past their time.
constexpr int EXPIRY_LOOK_MS = 250;

// Never destroyed: serving threads may still touch the queue while the process exits.
std::mutex &receptionLock = *new std::mutex;
std::unordered_map<int, Arrival *> &waiting = *new std::unordered_map<int, Arrival *>;   // by socket
std::unordered_map<std::string, uint32_t> &perAddress = *new std::unordered_map<std::string, uint32_t>;
std::deque<Arrival *> &ready = *new std::deque<Arrival *>;
int receptionEpoll = -1;
int readyEvent = -1;
bool stopped = false;                  // under receptionLock
std::atomic<uint32_t> bound{UINT32_MAX};
std::mutex &numberLock = *new std::mutex;  // a transaction's number and its A record, taken together
// The latest record written for a connection that is not served (its A record,
// the E record of its end): waited for outside receptionLock, so that no one
// holding the lock waits for the disk.
std::mutex &ticketLock = *new std::mutex;
AuditTicket pendingTicket = 0;  // under ticketLock

void receptionNoteTicket(AuditTicket ticket) {
    std::lock_guard<std::mutex> hold(ticketLock);
    if (ticket > pendingTicket) pendingTicket = ticket;
}

// Puts the records of connections that are not served on disk.
void receptionFlush() {
    AuditTicket ticket;
    {
        std::lock_guard<std::mutex> hold(ticketLock);
        ticket = pendingTicket;
    }
    if (ticket != 0) auditWait(ticket);
}

void receptionCountError() {
    std::lock_guard<std::mutex> hold(stateLock);
    ++serverState.errorCount;
}

void receptionShowCount() {
    serverState.waitingCount = static_cast<uint32_t>(waiting.size() + ready.size());
    if (serverState.diagMode)
        diagPrintf("%u connections wait for their request line\n", static_cast<unsigned>(serverState.waitingCount));
}

// Ends a connection that will not be served with an E record (after its A
// record, for one not numbered yet).
// The access-log line of a connection that ends here, before it is served: an
// E with the reason of its E record, no selector, nothing sent.
void receptionLogAccess(const TRANSDATA &record, const char *why) {
    if (!accessLogActive()) return;
    AccessLogEntry entry;
    entry.ended = calendarNow();
    entry.client = record.clientText;
    entry.number = record.number;
    entry.outcome = 'E';
    entry.reason = why;
    entry.durationMs = elapsedMs(record.startTick);
    accessLogWrite(entry);
}

void receptionRefuse(const TRANSDATA &given, const char *why) {
    TRANSDATA record = given;
    if (record.number == 0) receptionNumber(record);
    AuditTicket ticket = 0;
    receptionCountError();
    if (serverState.auditErrors) auditRecordQueued(ticket, "E %d %s", static_cast<int>(record.number), why);
    receptionNoteTicket(ticket);
    receptionLogAccess(record, why);
    connectionClose(record.socket, record.tls);
}

void receptionEnd(Arrival *a, const char *why) {
    receptionRefuse(a->record, why);
    delete a;
}

// Leaves the set (lock held); the connection itself stays open.
void receptionLeaveSet(Arrival *a) {
    waiting.erase(a->record.socket);
    epoll_ctl(receptionEpoll, EPOLL_CTL_DEL, a->record.socket, nullptr);
    auto place = perAddress.find(a->setAddress);
    if (place != perAddress.end() && --place->second == 0) perAddress.erase(place);
}

void receptionSignalReady() {
    uint64_t one = 1;
    if (write(readyEvent, &one, sizeof one) < 0) {
        // The count is at its most: threads are woken anyway.
    }
}

// A waiting connection has something to read (lock held).
void receptionReadable(Arrival *a) {
    switch (receptionRead(*a)) {
    case RECEPTION_MORE:
        if (a->wants != a->registered) {  // a TLS step waits the other way now
            struct epoll_event event = {};
            event.events = a->wants | EPOLLRDHUP;
            event.data.fd = a->record.socket;
            if (epoll_ctl(receptionEpoll, EPOLL_CTL_MOD, a->record.socket, &event) == 0) a->registered = a->wants;
        }
        return;
    case RECEPTION_FAILED:
        receptionLeaveSet(a);
        connectionClose(a->record.socket, a->record.tls);
        delete a;
        break;
    case RECEPTION_COMPLETE:
        receptionLeaveSet(a);
        ready.push_back(a);
        receptionSignalReady();
        break;
    }
    receptionShowCount();
}

// Ends the connections past the request-line limit as inactive ones (lock held).
void receptionExpire() {
    uint32_t now = tickNow();
    for (auto i = waiting.begin(); i != waiting.end();) {
        Arrival *a = i->second;
        ++i;
        if (!a->timed || static_cast<int32_t>(a->deadlineTick - now) > 0) continue;
        receptionLeaveSet(a);
        char why[80];
        snprintf(why, sizeof why, "Watchdog: transaction halted after %d seconds inactive",
                 static_cast<int>(elapsedMs(a->record.startTick) / 1000));
        receptionEnd(a, why);
        receptionShowCount();
    }
}

void receptionThread(void *) {
    struct epoll_event events[64];
    uint32_t lastLook = tickNow();
    for (;;) {
        int n = epoll_wait(receptionEpoll, events, 64, EXPIRY_LOOK_MS);
        {
            std::lock_guard<std::mutex> hold(receptionLock);
            if (stopped) return;
            for (int i = 0; i < n; ++i) {
                auto place = waiting.find(events[i].data.fd);
                if (place != waiting.end()) receptionReadable(place->second);
            }
            if (elapsedMs(lastLook) >= static_cast<uint32_t>(EXPIRY_LOOK_MS)) {
                lastLook = tickNow();
                receptionExpire();
            }
        }
        receptionFlush();
    }
}

// Seconds a connection has for its request line; 0 for no limit.
uint32_t receptionLimitSeconds() {
    const ServerState &s = serverState;
    if (s.requestLimit != 0) return s.requestLimit;
    if (s.inactiveTimeout != 0) return s.inactiveTimeout;
    return s.totalTimeout;
}

}  // namespace

static void receptionAddLocked(const Arrival &arrival);

void receptionBegin(Arrival &a, const TRANSDATA &record, bool proxied) {
    a.record = record;
    a.line[0] = '\0';
    a.position = 0;
    a.received = 0;
    a.timed = false;
    a.wants = EPOLLIN;
    a.tlsCounted = 0;
    a.proxied = proxied;
    // Without TLS and trusted peers the first bytes are the request line: the
    // plain connection costs nothing more than it did before either existed.
    a.stage = proxied ? ARRIVAL_PROXY : tlsEnabled() || !proxyTrusted().empty() ? ARRIVAL_PREAMBLE : ARRIVAL_LINE;
}

void receptionNumber(TRANSDATA &record) {
    ServerState &s = serverState;
    std::lock_guard<std::mutex> order(numberLock);
    {
        std::lock_guard<std::mutex> hold(stateLock);
        record.number = ++s.transactionCount;
    }
    if (s.auditAccepts)
        auditRecordQueued(record.acceptTicket, "A %d %s", static_cast<int>(record.number), record.clientText);
    receptionNoteTicket(record.acceptTicket);
}

namespace {

void receptionCountReceived(Arrival &a, uint32_t n) {
    {
        std::lock_guard<std::mutex> hold(stateLock);
        addBytes(n, serverState.bytesReceived);
    }
    a.received += n;
}

// Counts what the TLS session has read off the socket since it was last counted.
void receptionCountTls(Arrival &a) {
    uint64_t total = tlsSocketReceived(a.record.tls);
    if (total > a.tlsCounted) receptionCountReceived(a, static_cast<uint32_t>(total - a.tlsCounted));
    a.tlsCounted = total;
}

// The E record of a connection that ends before its request line is in, and
// its count as an error. Numbers it first when it has no number yet.
void receptionRecordFailure(Arrival &a, const char *format, const char *text = "", const char *more = "") {
    if (a.record.number == 0) receptionNumber(a.record);
    receptionCountError();
    AuditTicket ticket = 0;
    char why[TLS_ERROR_SIZE + 120];
    snprintf(why, sizeof why, format, text, more);
    if (serverState.auditErrors) auditRecordQueued(ticket, "E %d %s", static_cast<int>(a.record.number), why);
    receptionNoteTicket(ticket);
    receptionLogAccess(a.record, why);
}

// A failed receive: its E record. RECEPTION_FAILED, or RECEPTION_MORE for a
// socket with nothing more yet.
ReceptionRead receptionReceiveFailed(Arrival &a, int error) {
    if (error == EAGAIN || error == EWOULDBLOCK) return RECEPTION_MORE;
    char number[16];
    snprintf(number, sizeof number, "%d", error);
    if (error == ECONNRESET)
        receptionRecordFailure(a, "Connection reset by client [receiving selector]");
    else
        receptionRecordFailure(a, "Recv() call failed, tcperrno=%s", number);
    return RECEPTION_FAILED;
}

// Takes the PROXY header of a trusted peer off the connection. RECEPTION_COMPLETE
// once it is in (the record then carries the client it names, and is numbered);
// bytes after it wait in a.header for the next stage.
ReceptionRead receptionReadProxy(Arrival &a) {
    char chunk[REQUEST_RECEIVE_SIZE];
    for (;;) {
        ProxyHeader header;
        ProxyHeaderStatus status = PROXY_NEED_MORE;
        if (!a.header.empty())
            status = proxyHeaderParse(reinterpret_cast<const unsigned char *>(a.header.data()), a.header.size(), &header);
        if (status == PROXY_MALFORMED) {
            receptionRecordFailure(a, "Malformed PROXY header from %s: %s", a.record.clientText, header.reason);
            return RECEPTION_FAILED;
        }
        if (status == PROXY_COMPLETE) {
            if (!header.local) {
                a.record.clientAddress =
                    header.source.ss_family == AF_INET
                        ? ntohl(reinterpret_cast<const struct sockaddr_in &>(header.source).sin_addr.s_addr)
                        : 0;
                connectionAddressText(header.source, a.record.clientText, sizeof a.record.clientText);
                if (!serverState.hostFromOption)
                    connectionAddressText(header.destination, a.record.localText, sizeof a.record.localText);
            }
            a.header.erase(0, header.length);
            receptionNumber(a.record);
            a.stage = ARRIVAL_PREAMBLE;
            return RECEPTION_COMPLETE;
        }
        // No more than the header needs, once its length is known, so that little
        // of what follows it is read here.
        size_t ask = sizeof chunk;
        if (header.wanted > a.header.size() && header.wanted - a.header.size() < ask) ask = header.wanted - a.header.size();
        ssize_t n = connectionReceive(a.record.socket, chunk, ask);
        if (n == 0) {
            receptionRecordFailure(a, "Malformed PROXY header from %s: %s", a.record.clientText,
                                   "the connection ended before the header did");
            return RECEPTION_FAILED;
        }
        if (n < 0) return receptionReceiveFailed(a, errno);
        receptionCountReceived(a, static_cast<uint32_t>(n));
        a.header.append(chunk, static_cast<size_t>(n));
    }
}

// One step of the TLS handshake. RECEPTION_COMPLETE once it is done.
ReceptionRead receptionHandshake(Arrival &a) {
    char reason[TLS_ERROR_SIZE];
    TlsStep step = tlsHandshake(a.record.tls, reason, sizeof reason);
    receptionCountTls(a);
    switch (step) {
    case TLS_DONE: a.stage = ARRIVAL_LINE; return RECEPTION_COMPLETE;
    case TLS_WANT_READ: a.wants = EPOLLIN; return RECEPTION_MORE;
    case TLS_WANT_WRITE: a.wants = EPOLLOUT; return RECEPTION_MORE;
    case TLS_FAILED: break;
    }
    receptionRecordFailure(a, "TLS handshake failed: %s", reason);
    return RECEPTION_FAILED;
}

// The first bytes of a connection (in a.line, n of them, or in a.header after a
// PROXY header): a TLS handshake starts its session; from a peer that is not
// trusted, a whole PROXY header is refused. RECEPTION_COMPLETE when the bytes
// are the start of a plain request line (still in a.line, not yet taken in).
ReceptionRead receptionFirstBytes(Arrival &a, const char *bytes, size_t n) {
    ProxyHeader header;
    if (!a.proxied && !proxyTrusted().empty() &&
        proxyHeaderParse(reinterpret_cast<const unsigned char *>(bytes), n, &header) == PROXY_COMPLETE) {
        receptionRecordFailure(a, "PROXY header from untrusted address %s refused", a.record.clientText);
        return RECEPTION_FAILED;
    }
    if (tlsEnabled() && tlsFirstByteIsHandshake(static_cast<unsigned char>(bytes[0]))) {
        char error[TLS_ERROR_SIZE];
        a.record.tls = tlsOpen(a.record.socket, bytes, n, error, sizeof error);
        if (a.record.tls == nullptr) {
            receptionRecordFailure(a, "TLS handshake failed: %s", error);
            return RECEPTION_FAILED;
        }
        a.header.clear();
        a.line[0] = '\0';
        a.stage = ARRIVAL_HANDSHAKE;
        return RECEPTION_MORE;
    }
    a.stage = ARRIVAL_LINE;
    return RECEPTION_COMPLETE;
}

// Receives the next piece of the line: bytes (more than 0) placed at
// a.line + a.position, 0 at the client's close, -1 with errno.
ssize_t receptionReceiveLine(Arrival &a) {
    char *into = a.line + a.position;
    if (a.record.tls == nullptr) return connectionReceive(a.record.socket, into, REQUEST_RECEIVE_SIZE);
    int error = 0;
    ssize_t n = tlsReceive(a.record.tls, into, REQUEST_RECEIVE_SIZE, &error);
    receptionCountTls(a);
    if (n < 0) {
        if (error == EAGAIN) a.wants = tlsWants(a.record.tls) == POLLOUT ? EPOLLOUT : EPOLLIN;
        errno = error;
    }
    return n;
}

}  // namespace

ReceptionRead receptionRead(Arrival &a) {
    a.wants = EPOLLIN;
    if (a.stage == ARRIVAL_PROXY) {
        ReceptionRead r = receptionReadProxy(a);
        if (r != RECEPTION_COMPLETE) return r;
    }
    if (a.stage == ARRIVAL_PREAMBLE && !a.header.empty()) {  // what followed the PROXY header
        size_t n = a.header.size() < REQUEST_RECEIVE_SIZE ? a.header.size() : REQUEST_RECEIVE_SIZE;
        memcpy(a.line, a.header.data(), n);
        ReceptionRead r = receptionFirstBytes(a, a.header.data(), a.header.size());
        if (r == RECEPTION_FAILED) return r;
        a.header.clear();
        if (r == RECEPTION_COMPLETE && requestLineAdd(a.line, &a.position, n)) {
            requestLineFinish(a.line);
            return RECEPTION_COMPLETE;
        }
    }
    if (a.stage == ARRIVAL_HANDSHAKE) {
        ReceptionRead r = receptionHandshake(a);
        if (r != RECEPTION_COMPLETE) return r;
    }
    for (;;) {
        ssize_t n = receptionReceiveLine(a);
        if (n == 0) break;  // the client has closed its side: the line is what came
        if (n < 0) return receptionReceiveFailed(a, errno);
        if (a.record.tls == nullptr) receptionCountReceived(a, static_cast<uint32_t>(n));
        if (a.stage == ARRIVAL_PREAMBLE) {
            ReceptionRead r = receptionFirstBytes(a, a.line, static_cast<size_t>(n));
            if (r == RECEPTION_FAILED) return r;
            if (r == RECEPTION_MORE) return receptionRead(a);  // the handshake has begun
        }
        if (requestLineAdd(a.line, &a.position, static_cast<size_t>(n))) break;
    }
    requestLineFinish(a.line);
    return RECEPTION_COMPLETE;
}

int receptionStart() {
    receptionEpoll = epoll_create1(EPOLL_CLOEXEC);
    readyEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    if (receptionEpoll < 0 || readyEvent < 0) return -1;
    return startThread(receptionThread, nullptr, SERVICE_STACK_SIZE);
}

void receptionAdd(const Arrival &arrival) {
    // Its A record is on disk before anything else happens to it, as for a
    // connection that is served.
    receptionNoteTicket(arrival.record.acceptTicket);
    receptionFlush();
    receptionAddLocked(arrival);
    receptionFlush();
}

void receptionFailed(const Arrival &arrival) {
    connectionClose(arrival.record.socket, arrival.record.tls);
    receptionNoteTicket(arrival.record.acceptTicket);
    receptionFlush();
}

static void receptionAddLocked(const Arrival &arrival) {
    std::lock_guard<std::mutex> hold(receptionLock);
    const ServerState &s = serverState;
    int fd = arrival.record.socket;
    const char *refusal = nullptr;
    char why[120];
    uint32_t &fromThere = perAddress[arrival.record.clientText];
    if (stopped) {
        refusal = "Server closing: request line not received";
    } else if (waiting.size() + ready.size() >= bound) {
        refusal = "Too many connections waiting for their request line";
    } else if (fromThere >= s.perClientWaiting) {
        snprintf(why, sizeof why, "Too many connections from %s waiting for their request line",
                 arrival.record.clientText);
        refusal = why;
    }
    Arrival *a = refusal == nullptr ? new (std::nothrow) Arrival(arrival) : nullptr;
    struct epoll_event event = {};
    event.events = arrival.wants | EPOLLRDHUP;
    event.data.fd = fd;
    if (a != nullptr && epoll_ctl(receptionEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        delete a;
        a = nullptr;
    }
    if (a == nullptr) {
        if (fromThere == 0) perAddress.erase(arrival.record.clientText);
        if (refusal == nullptr) {
            diagPrintf("Unable to allocate storage for TRANSDATA\n");
            connectionClose(fd, arrival.record.tls);
            return;
        }
        receptionRefuse(arrival.record, refusal);
        return;
    }
    ++fromThere;
    a->registered = arrival.wants;
    memcpy(a->setAddress, arrival.record.clientText, sizeof a->setAddress);
    uint32_t limit = receptionLimitSeconds();
    if (limit != 0) {
        a->timed = true;
        // Over the limit means more than that many whole seconds, as for the watchdog.
        uint64_t ms = (static_cast<uint64_t>(limit) + 1) * 1000;
        a->deadlineTick = a->record.startTick + static_cast<uint32_t>(ms > UINT32_MAX / 2 ? UINT32_MAX / 2 : ms);
    }
    waiting[fd] = a;
    receptionShowCount();
}

bool receptionTake(Arrival &out) {
    uint64_t count;
    if (read(readyEvent, &count, sizeof count) != sizeof count) return false;
    std::lock_guard<std::mutex> hold(receptionLock);
    if (ready.empty()) return false;
    Arrival *a = ready.front();
    ready.pop_front();
    out = *a;
    delete a;
    receptionShowCount();
    return true;
}

void receptionPutBack(const Arrival &a) {
    Arrival *copy = new (std::nothrow) Arrival(a);
    std::lock_guard<std::mutex> hold(receptionLock);
    if (copy == nullptr || stopped) {
        delete copy;
        receptionRefuse(a.record, "Server closing: request not served");
        return;
    }
    ready.push_front(copy);
    receptionShowCount();
}

void receptionKick() {
    std::lock_guard<std::mutex> hold(receptionLock);
    if (!ready.empty()) receptionSignalReady();
}

int receptionReadyEvent() { return readyEvent; }

void receptionSetBound(uint32_t connections) { bound = connections; }

void receptionStop() {
    std::lock_guard<std::mutex> hold(receptionLock);
    if (stopped) return;
    stopped = true;
    for (auto &entry : waiting) {
        epoll_ctl(receptionEpoll, EPOLL_CTL_DEL, entry.first, nullptr);
        receptionEnd(entry.second, "Server closing: request line not received");
    }
    waiting.clear();
    perAddress.clear();
    for (Arrival *a : ready) receptionEnd(a, "Server closing: request not served");
    ready.clear();
    serverState.waitingCount = 0;
}
