#include "request/filter.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "request/worker_protocol.h"

namespace {

constexpr size_t PROCEDURE_SIZE = sizeof "./" + sizeof serverState.filterName;

enum class CallEnd { Answered, WorkerEnded, Killed };

void drainHaltEvent(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

// The transaction's halt event, made at its thread's first call (only this
// thread sets it; the halt reads it under the fence).
int haltEventOf(Transaction &t) {
    if (t.haltEvent >= 0) return t.haltEvent;
    std::lock_guard<std::mutex> hold(t.fenceLock);
    t.haltEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return t.haltEvent;
}

// Kills the worker of the running call. A halt of the call signals t.workerPid,
// which is cleared first: once the worker is reaped, its pid may be given to
// another process.
void endCallWorker(Transaction &t, FilterWorker &w, FilterWorkerEnd &end) {
    {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        t.workerPid = -1;
    }
    filterWorkerKill(w, &end);
}

bool sendCall(FilterWorker &w, const char *buffer, size_t size) {
    return send(w.socket, buffer, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

// What a worker sends while a call runs.
void filterTakeMessage(Transaction &t, FilterWorker &w, const WorkerMessage &m, const char *payload) {
    if (m.type == WORKER_READY) {
        w.ready = true;
        w.registration = m.value;
        long functions = static_cast<int32_t>(m.number);
        if ((w.registration != 0 || functions != 0) && !w.registrationReported && serverState.diagMode) {
            w.registrationReported = true;
            TransactionFence fence(t);
            if (fence.live() && w.registration != 0) diagPrintf("RREE failed, RC=%li\n", w.registration);
            if (fence.live() && functions != 0) diagPrintf("Filter functions not registered, RC=%li\n", functions);
        }
    } else if (m.type == WORKER_LINE) {
        char line[WORKER_TEXT_LIMIT + 1];
        size_t n = std::min<size_t>(m.length, WORKER_TEXT_LIMIT);
        memcpy(line, payload, n);
        line[n] = '\0';
        TransactionFence fence(t);
        if (fence.live()) diagPrintf("%s\n", line);
    }
}

// A short filter answers within tens of microseconds. Looking for its answer for
// that long, giving the CPU away between looks, spares the sleep and the wake-up,
// which on a virtual machine cost about as much as the call. Only under light load,
// while CPUs are to spare: each client's call has its worker busy on one CPU, and
// waiters that spin among busy ones lengthen the others' waits. The budget is per
// call, so a slow or chatty filter costs the server at most this much CPU.
constexpr long REPLY_SPIN_NS = 100000;

bool cpusToSpare() {
    static const uint32_t usable = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
        return std::max(1, CPU_COUNT(&set));
    }();
    return serverState.clientCount.load(std::memory_order_relaxed) * 2 <= usable;
}

// poll(p, 2, 0) until something is ready or the budget is spent; what poll last said.
int pollBriefly(pollfd *p, long &budgetNs) {
    long start = monotonicNs();
    int ready;
    for (;;) {
        ready = poll(p, 2, 0);
        long spent = monotonicNs() - start;
        if (ready != 0 || spent >= budgetNs) {
            budgetNs = std::max(0L, budgetNs - spent);
            return ready;
        }
        sched_yield();
    }
}

// Waits for the answer to call `number`, taking the lines that come before it.
// A halt starts the grace; when it runs out, the worker is killed.
CallEnd filterAwait(Transaction &t, FilterWorker &w, int haltEvent, uint32_t number, char *result, int &rc,
                    FilterWorkerEnd &end) {
    char buffer[WORKER_MESSAGE_SIZE];
    long deadline = -1;
    long spinNs = cpusToSpare() ? REPLY_SPIN_NS : 0;
    for (;;) {
        pollfd p[2] = {{w.socket, POLLIN, 0}, {haltEvent, POLLIN, 0}};
        int ready = spinNs > 0 ? pollBriefly(p, spinNs) : 0;
        if (ready == 0) {
            int timeout = deadline < 0 ? -1 : static_cast<int>(std::max(0L, deadline - monotonicMs()));
            ready = poll(p, 2, timeout);
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || ready < 0) {
            endCallWorker(t, w, end);
            return CallEnd::Killed;
        }
        if (p[1].revents != 0) {
            drainHaltEvent(haltEvent);
            if (deadline < 0) deadline = monotonicMs() + FILTER_HALT_GRACE_MS;
        }
        // A worker that keeps sending lines keeps the socket ready: the grace ends
        // all the same.
        if (deadline >= 0 && monotonicMs() >= deadline) {
            endCallWorker(t, w, end);
            return CallEnd::Killed;
        }
        if (p[0].revents == 0) continue;
        ssize_t n = recv(w.socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        WorkerMessage m;
        const char *payload;
        if (n <= 0 || !workerMessageRead(buffer, static_cast<size_t>(n), m, &payload)) {
            // Gone (or talking nonsense): its commands go with it. Killed before it
            // is reaped, while its process group cannot belong to anyone else.
            endCallWorker(t, w, end);
            return CallEnd::WorkerEnded;
        }
        if (m.type == WORKER_RESULT && m.number == number) {
            rc = m.value;
            if (m.flags & WORKER_HAS_RESULT) {
                size_t length = std::min<size_t>(m.length, FILTER_RESULT_SIZE - 1);
                memcpy(result, payload, length);
                result[length] = '\0';  // as text it also ends at its first NUL
            }
            return CallEnd::Answered;
        }
        filterTakeMessage(t, w, m, payload);
    }
}

}  // namespace

int filterRun(Transaction &t, FilterWorker &w, const char *argument, const char *selector, const char *search,
              char *result, FilterFailure *failure) {
    result[0] = '\0';
    // Without its halt event a halted call could never be cut short.
    int haltEvent = haltEventOf(t);
    if (haltEvent < 0) {
        failure->startError = errno;
        return FILTER_WORKER_UNAVAILABLE;
    }
    if (w.pid <= 0) {
        int error = filterWorkerStart(w);
        if (error != 0) {
            failure->startError = error;
            return FILTER_WORKER_UNAVAILABLE;
        }
    }
    // The interpreter finds a program in the current folder only by a path.
    char procedure[PROCEDURE_SIZE];
    snprintf(procedure, sizeof procedure, "./%s", serverState.filterName);
    const char *texts[WORKER_CALL_TEXTS] = {procedure, argument, selector, search, diagQueueName()};
    uint32_t number = ++w.callNumber;

    // A halt that came before this point sent no signal (no call was running), so
    // the program must not start: nothing would ever stop it.
    {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        if (t.halted) return FILTER_HALTED;
        t.inFilter = true;
        t.haltSignalled = false;
        t.workerPid = w.pid;
        t.callNumber = number;
    }
    char buffer[WORKER_MESSAGE_SIZE];
    size_t size = workerCallBuild(buffer, number, texts);
    int rc = 0;
    FilterWorkerEnd end;
    CallEnd how;
    bool sent = sendCall(w, buffer, size);
    int startError = 0;
    if (!sent) {
        // The worker ended while it waited between calls (something killed it):
        // the call goes to a fresh one.
        endCallWorker(t, w, end);
        startError = filterWorkerStart(w);
        if (startError == 0) {
            std::lock_guard<std::mutex> hold(t.fenceLock);
            t.workerPid = w.pid;
            // Halted meanwhile, with no worker to signal: the call is not made.
            if (!t.halted) sent = sendCall(w, buffer, size);
        }
    }
    if (sent) {
        how = filterAwait(t, w, haltEvent, number, result, rc, end);
    } else {
        endCallWorker(t, w, end);
        how = CallEnd::WorkerEnded;
    }
    bool halted, signalled;
    {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        t.inFilter = false;
        t.workerPid = -1;
        halted = t.halted;
        signalled = t.haltSignalled;
    }
    if (signalled) drainHaltEvent(haltEvent);  // written only while a call runs
    ++w.calls;
    if (how == CallEnd::Answered) return rc;
    if (halted) return FILTER_HALTED;
    result[0] = '\0';
    if (startError != 0) {
        // The old worker's end was no failure of the filter; its replacement's start is.
        failure->startError = startError;
        return FILTER_WORKER_UNAVAILABLE;
    }
    failure->end = end;
    return FILTER_WORKER_ENDED;
}

void filterFailureText(int rc, const FilterFailure &failure, const char *argument, char *out, size_t size) {
    const char *name = serverState.filterName;
    if (rc == FILTER_NOT_FOUND) {
        snprintf(out, size, "Could not find the macro file \"%s\"", name);
    } else if (rc == FILTER_WORKER_UNAVAILABLE) {
        snprintf(out, size, "Unable to start REXX interpreter \"%s\" [rc=%d]", filterWorkerPath(), failure.startError);
    } else if (rc == FILTER_WORKER_ENDED && failure.end.signal != 0) {
        const char *what = sigdescr_np(failure.end.signal);
        snprintf(out, size, "REXX interpreter ended by signal %d (%s) running macro \"%s\" with arg(1) '%s'",
                 failure.end.signal, what != nullptr ? what : "?", name, argument);
    } else if (rc == FILTER_WORKER_ENDED) {
        snprintf(out, size, "REXX interpreter ended with status %d running macro \"%s\" with arg(1) '%s'",
                 failure.end.exitStatus, name, argument);
    } else {
        snprintf(out, size, "REXX error %i running macro \"%s\" with arg(1) '%s'", -rc, name, argument);
    }
}

void filterReportFatal(int rc, const FilterFailure &failure, const char *argument) {
    char text[FATAL_TEXT_SIZE];
    filterFailureText(rc, failure, argument, text, sizeof text);
    reportFatal("%s", text);
}
