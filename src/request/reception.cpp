#include "request/reception.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

#include "audit/audit.h"
#include "core/diag.h"
#include "core/state.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/connection.h"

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

// Ends a connection that will not be served with an E record.
void receptionRefuse(const TRANSDATA &record, const char *why) {
    AuditTicket ticket = 0;
    receptionCountError();
    if (serverState.auditErrors) auditRecordQueued(ticket, "E %d %s", static_cast<int>(record.number), why);
    receptionNoteTicket(ticket);
    close(record.socket);
}

void receptionEnd(Arrival *a, const char *why) {
    receptionRefuse(a->record, why);
    delete a;
}

// Leaves the set (lock held); the connection itself stays open.
void receptionLeaveSet(Arrival *a) {
    waiting.erase(a->record.socket);
    epoll_ctl(receptionEpoll, EPOLL_CTL_DEL, a->record.socket, nullptr);
    auto place = perAddress.find(a->record.clientText);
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
    case RECEPTION_MORE: return;
    case RECEPTION_FAILED:
        receptionLeaveSet(a);
        close(a->record.socket);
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

void receptionBegin(Arrival &a, const TRANSDATA &record) {
    a.record = record;
    a.line[0] = '\0';
    a.position = 0;
    a.received = 0;
    a.timed = false;
    a.stage = ARRIVAL_PREAMBLE;
}

ReceptionRead receptionRead(Arrival &a) {
    // A preamble (a proxy's header, a session handshake) is read and taken off
    // here, before the line; none is expected yet, so the line follows at once.
    if (a.stage == ARRIVAL_PREAMBLE) a.stage = ARRIVAL_LINE;
    for (;;) {
        ssize_t n = connectionReceive(a.record.socket, a.line + a.position, REQUEST_RECEIVE_SIZE);
        if (n == 0) break;  // the client has closed its side: the line is what came
        if (n < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) return RECEPTION_MORE;
            receptionCountError();
            AuditTicket ticket = 0;
            if (serverState.auditErrors) {
                if (error == ECONNRESET)
                    auditRecordQueued(ticket, "E %d Connection reset by client [receiving selector]",
                                      static_cast<int>(a.record.number));
                else
                    auditRecordQueued(ticket, "E %d Recv() call failed, tcperrno=%d",
                                      static_cast<int>(a.record.number), error);
            }
            receptionNoteTicket(ticket);
            return RECEPTION_FAILED;
        }
        {
            std::lock_guard<std::mutex> hold(stateLock);
            addBytes(static_cast<uint32_t>(n), serverState.bytesReceived);
        }
        a.received += static_cast<uint32_t>(n);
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
    close(arrival.record.socket);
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
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (a != nullptr && epoll_ctl(receptionEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        delete a;
        a = nullptr;
    }
    if (a == nullptr) {
        if (fromThere == 0) perAddress.erase(arrival.record.clientText);
        if (refusal == nullptr) {
            diagPrintf("Unable to allocate storage for TRANSDATA\n");
            close(fd);
            return;
        }
        receptionRefuse(arrival.record, refusal);
        return;
    }
    ++fromThere;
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
