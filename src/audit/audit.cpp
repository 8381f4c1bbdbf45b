// The audit log: opening, closing, the day records and the record lines.
#include "audit/audit.h"

#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "core/visible.h"

AuditState auditState;
std::recursive_mutex auditLock;

namespace {

// A composed line and its terminating NUL (the CR LF goes into the batch).
constexpr size_t LINE_BUFFER_SIZE = AUDIT_LINE_LIMIT + 1;

// Grouped writes. batchLock guards everything below and is held only briefly
// (never across a write); it nests inside auditLock. Batches are numbered from 1.
// At most one thread at a time is the writer (writerActive): it takes the whole
// pending batch and writes it with batchLock released, while other callers append
// the next batch and wait until durableBatch reaches the number of the batch
// their lines went into. Opening and closing the handle also claim the writer's
// place, so a write in flight never sees its handle closed or replaced.
//
// A waiter sleeps on a semaphore of its own, listed in batchWaiters. When the
// writer gives its place up it wakes exactly the waiters whose batch is now done,
// with their outcome, and one waiter of the batch being filled, to write it; the
// others sleep on. A woken waiter needs no lock to learn its outcome, so waiters
// neither wake for other batches nor queue for batchLock on the way out.
// The condition variable and the two texts are never destroyed: detached threads
// (the Run thread opening the file late, a Response thread's record) may still
// use them while the process exits.
enum WaitOutcome { WAIT_DONE = 0, WAIT_FAILED = -1, WAIT_SLEEPING = 1, WAIT_WRITE = 2 };

struct BatchWaiter {
    uint64_t ticket = 0;
    int outcome = WAIT_SLEEPING;  // set by the waker before it posts
    BatchWaiter *next = nullptr;
    std::atomic<bool> posted{false};  // the waker is done with the entry (see sleepForBatch)
    sem_t wake;
    BatchWaiter() { sem_init(&wake, 0, 0); }
    ~BatchWaiter() { sem_destroy(&wake); }
};

std::mutex batchLock;
BatchWaiter *batchWaiters = nullptr;  // under batchLock
std::condition_variable &writerFree = *new std::condition_variable;  // for claimWriter
bool writerActive = false;
std::string &pendingBatch = *new std::string;  // lines waiting for a write (batchLock)
std::string &writingBatch = *new std::string;  // the batch being written (the writer's)
uint64_t pendingNumber = 1;                // number of the batch being filled
uint64_t durableBatch = 0;                 // every batch up to this one is done
uint64_t firstFailedBatch = UINT64_MAX;    // from this batch on every record fails
off_t fileEnd = 0;                         // end of the last whole batch written (the writer's)
AuditWriteMode writeMode = AUDIT_WRITE_GROUPED;

// A failed write seen by this call, reported by the caller once it holds no
// audit lock.
struct WriteFailure {
    bool happened = false;
    int rc = 0;  // the host's error code, 0 for a short write
};

// The echo of a record on the diagnostic channel. A record may hold text as it
// was sent (a string answer, line ends included) that came from a client: its
// control characters are shown, not acted on by the line composer.
void auditEchoLine(const char *line) {
    if (serverState.diagMode || serverState.traceMode) diagPrintVisible("=> ", line + AUDIT_PREFIX_LENGTH, "");
}

void auditReportWriteFailure(const WriteFailure &failure) {
    if (failure.happened)
        reportFatal("Unable to write audit file '%s' [rc=%d]", auditState.auditFileName, failure.rc);
}

// Waits for the writer's place and takes it.
void claimWriter(std::unique_lock<std::mutex> &batch) {
    writerFree.wait(batch, [] { return !writerActive; });
    writerActive = true;
}

// Gives the writer's place up and wakes the waiters it concerns (see above);
// batchLock held through `batch`, released while they are woken.
void releaseWriter(std::unique_lock<std::mutex> &batch) {
    writerActive = false;
    writerFree.notify_all();
    BatchWaiter *wake = nullptr;
    bool writerChosen = false;
    for (BatchWaiter **link = &batchWaiters; *link != nullptr;) {
        BatchWaiter *w = *link;
        if (w->ticket <= durableBatch) {
            w->outcome = w->ticket >= firstFailedBatch ? WAIT_FAILED : WAIT_DONE;
        } else if (!writerChosen) {
            w->outcome = WAIT_WRITE;
            writerChosen = true;
        } else {
            link = &w->next;
            continue;
        }
        *link = w->next;
        w->next = wake;
        wake = w;
    }
    if (wake == nullptr) return;
    batch.unlock();
    while (wake != nullptr) {
        BatchWaiter *w = wake;
        wake = w->next;  // before the post: the waiter may reuse its entry at once
        w->posted.store(true, std::memory_order_release);
        sem_post(&w->wake);
    }
    batch.lock();
}

// A write that failed part way leaves part of a line: the file is cut back to
// where the batch began, so that it ends with a whole record and holds no record
// of the failed batch. Nothing more can be done when the cut fails.
void cutBackToLastBatch() {
    if (ftruncate(auditState.handle, fileEnd) == 0) fdatasync(auditState.handle);
}

// Writes the pending batch, if any, in one write; batchLock held through `batch`
// and the writer's place taken. False when this call's write failed (auditOpen is
// then cleared and the file cut back to its last whole batch), with the error.
bool writePendingBatch(std::unique_lock<std::mutex> &batch, WriteFailure &failure) {
    if (pendingBatch.empty()) return true;
    writingBatch.swap(pendingBatch);
    uint64_t number = pendingNumber++;
    bool ok = true;
    if (firstFailedBatch == UINT64_MAX) {  // after a failure nothing more is written
        batch.unlock();
        ssize_t written = write(auditState.handle, writingBatch.data(), writingBatch.size());
        if (written == static_cast<ssize_t>(writingBatch.size())) {
            fileEnd += written;
        } else {
            failure.happened = true;
            failure.rc = written < 0 ? errno : 0;
            if (written != 0) cutBackToLastBatch();
            auditState.auditOpen = false;
            ok = false;
        }
        batch.lock();
    }
    writingBatch.clear();
    durableBatch = number;
    if (!ok) firstFailedBatch = number;
    return ok;
}

// Sleeps on the calling thread's entry until a writer wakes it, or, with a
// deadline, until then; batchLock held through `batch`, held again on return.
// The outcome the writer left, or WAIT_SLEEPING when the deadline came first.
//
// Every entry a writer takes out of the list gets exactly one post, and its
// thread consumes that post before it returns: the writer reaches the next entry
// to wake through this one's `next` after it has let go of the lock, so the entry
// must not be listed again until it has been posted (`posted` carries that order
// to this thread whichever wait consumed the post).
int sleepForBatch(std::unique_lock<std::mutex> &batch, BatchWaiter &self, uint64_t ticket,
                  const struct timespec *deadline) {
    self.ticket = ticket;
    self.outcome = WAIT_SLEEPING;
    self.posted.store(false, std::memory_order_relaxed);
    self.next = batchWaiters;
    batchWaiters = &self;
    batch.unlock();
    int rc;
    do {
        rc = deadline == nullptr ? sem_wait(&self.wake) : sem_clockwait(&self.wake, CLOCK_MONOTONIC, deadline);
    } while (rc != 0 && errno == EINTR);
    batch.lock();
    if (rc == 0) {
        self.posted.load(std::memory_order_acquire);
        return self.outcome;
    }
    if (self.outcome == WAIT_SLEEPING) {  // the deadline came first: still listed
        for (BatchWaiter **link = &batchWaiters; *link != nullptr; link = &(*link)->next) {
            if (*link == &self) {
                *link = self.next;
                break;
            }
        }
        return WAIT_SLEEPING;
    }
    // A writer took the entry out as the deadline came: its post is on the way.
    batch.unlock();
    while (sem_wait(&self.wake) != 0) {
    }
    self.posted.load(std::memory_order_acquire);
    batch.lock();
    return self.outcome;
}

// Waits until batch `ticket` is on disk, writing it when no one else is writing.
// Without hurry, a batch that no write is carrying yet is first given up to
// patienceMs to be taken by a write someone else needs (see auditWaitUnhurried).
// 0, or -1 when that batch failed (whoever wrote it reports the failure: this
// call's own write failure is left in `failure`).
int commitBatch(uint64_t ticket, WriteFailure &failure, uint32_t patienceMs = 0) {
    static thread_local BatchWaiter self;
    struct timespec deadline;
    if (patienceMs > 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += static_cast<long>(patienceMs) * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    bool patient = patienceMs > 0;
    std::unique_lock<std::mutex> batch(batchLock);
    while (durableBatch < ticket) {
        if (!writerActive && !patient) {
            writerActive = true;
            writePendingBatch(batch, failure);
            releaseWriter(batch);
            continue;
        }
        int outcome = sleepForBatch(batch, self, ticket, patient && !writerActive ? &deadline : nullptr);
        if (outcome == WAIT_DONE || outcome == WAIT_FAILED) return outcome;
        patient = false;  // asked to write, or out of patience: write when no one else does
    }
    return ticket >= firstFailedBatch ? -1 : 0;
}

// Adds a composed line to the batch being filled; auditLock held. Returns that
// batch's number. One write per line: the batch is written at once, still under
// auditLock.
uint64_t queueLine(const char *line, WriteFailure &failure) {
    auditEchoLine(line);
    uint64_t number;
    {
        std::lock_guard<std::mutex> hold(batchLock);
        pendingBatch.append(line, strnlen(line, AUDIT_LINE_LIMIT));
        pendingBatch.append("\r\n", 2);
        number = pendingNumber;
    }
    if (writeMode == AUDIT_WRITE_EACH) commitBatch(number, failure);
    return number;
}
// Composes the day line for the time `now` into `out` when a day record is due
// (lastAuditDate differs from today's date), with the suffix lastAuditDate calls
// for. Always fills `prefix` with "hhmmss " and `today` with yyyymmdd.
bool composeDayLine(const tm &now, char *out, size_t size, char *prefix, char *today) {
    int n = snprintf(out, size, "%02d%02d%02d D %d %04d%02d%02d", now.tm_hour, now.tm_min, now.tm_sec,
                     static_cast<int>(serverState.transactionCount.load()), now.tm_year + 1900,
                     now.tm_mon + 1, now.tm_mday);
    memcpy(prefix, out, AUDIT_PREFIX_LENGTH);
    prefix[AUDIT_PREFIX_LENGTH] = '\0';
    memcpy(today, out + n - 8, 8);
    today[8] = '\0';
    const char *last = auditState.lastAuditDate;
    if (strcmp(today, last) == 0) return false;
    size_t used = static_cast<size_t>(n);
    if (last[0] == '\0')
        snprintf(out + used, size - used, " ----- %s %s -----", "Vellaro", "1.00");
    else if (strcmp(last, "?") == 0)
        snprintf(out + used, size - used, " New audit");
    else
        snprintf(out + used, size - used, " New day");
    return true;
}

// The record line: prefix and the caller's text, cut to the line limit, then one
// trailing line feed dropped. False when the text cannot be formatted.
bool composeRecordLine(char *out, const char *prefix, const char *format, va_list args) {
    memcpy(out, prefix, AUDIT_PREFIX_LENGTH);
    if (vsnprintf(out + AUDIT_PREFIX_LENGTH, AUDIT_LINE_LIMIT + 1 - AUDIT_PREFIX_LENGTH, format, args) < 0)
        return false;
    size_t length = strlen(out);
    if (length > 0 && out[length - 1] == '\n') out[length - 1] = '\0';
    return true;
}

// The local time of a record; read under auditLock, so that the lines' times and
// day records follow the order of the lines.
tm auditLocalNow() {
    time_t clock = calendarNow();
    tm now;
    localtime_r(&clock, &now);
    return now;
}

// Composes the caller's record, preceded by a day record when due, into the
// pending batch. The ticket of the batch it went into; 0 when nothing was queued
// (the file is closed, or the text cannot be formatted and no day record was due).
uint64_t composeRecord(const char *format, va_list args, WriteFailure &failure) {
    // auditOpen is tested under auditLock: a record asked for during a move waits
    // for it and goes to the fresh file.
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    if (!auditState.auditOpen) return 0;
    tm now = auditLocalNow();
    char line[LINE_BUFFER_SIZE], prefix[AUDIT_PREFIX_LENGTH + 1], today[9];
    uint64_t ticket = 0;
    if (composeDayLine(now, line, sizeof line, prefix, today)) {
        ticket = queueLine(line, failure);
        if (failure.happened) return ticket;  // the day record failed: the caller's is not written
        memcpy(auditState.lastAuditDate, today, sizeof today);
    }
    if (composeRecordLine(line, prefix, format, args)) ticket = queueLine(line, failure);
    return ticket;
}

}  // namespace

int openAudit() {
    if (auditState.auditOpen) return 0;
    snprintf(auditState.auditFileName, sizeof auditState.auditFileName, "vlaudit.%d",
             static_cast<int>(serverState.port));
    // Write-through; the exclusive lock lets others read the file but keeps a
    // second server on the same port and folder from writing it.
    int fd = open(auditState.auditFileName, O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
    int rc = fd < 0 ? errno : 0;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        rc = errno;
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        reportFatal("Unable to open audit file '%s' [rc=%d]", auditState.auditFileName, rc);
        return 1;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    {
        std::unique_lock<std::mutex> batch(batchLock);
        claimWriter(batch);
        if (auditState.handle >= 0) close(auditState.handle);  // left by a failed write
        auditState.handle = fd;
        fileEnd = end > 0 ? end : 0;
        firstFailedBatch = UINT64_MAX;
        releaseWriter(batch);
    }
    auditState.auditOpen = true;
    if (serverState.diagMode) diagPrintf("Audit file opened\n");
    return 0;
}

bool auditCloseFile() {
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    WriteFailure failure;
    bool wasOpen, flushed;
    {
        std::unique_lock<std::mutex> batch(batchLock);
        claimWriter(batch);
        // Read with the writer's place held: a write that failed while this call
        // waited for it has closed the file for good. A file with a failed batch
        // did not close cleanly, and must not be opened afresh (by a move to the
        // archive): the failed batches' records would then count as written.
        wasOpen = auditState.auditOpen;
        flushed = writePendingBatch(batch, failure) && firstFailedBatch == UINT64_MAX;
        if (auditState.handle >= 0) close(auditState.handle);
        auditState.handle = -1;
        auditState.auditOpen = false;
        releaseWriter(batch);
    }
    auditReportWriteFailure(failure);
    return wasOpen && flushed;
}

int closeAudit() {
    // auditOpen is tested under the lock: a move to the archive clears it while it
    // runs and opens the file again at its end, and a close asked for meanwhile
    // must wait for that and close the fresh file.
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    if (auditState.auditOpen) auditCloseFile();
    return 0;
}

int auditRecord(const char *format, ...) {
    va_list args;
    va_start(args, format);
    WriteFailure failure;
    uint64_t ticket = composeRecord(format, args, failure);
    va_end(args);
    int result = ticket == 0 ? 0 : commitBatch(ticket, failure);
    auditReportWriteFailure(failure);
    return result;
}

void auditRecordQueued(AuditTicket &latest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    WriteFailure failure;  // only one write per line writes here
    uint64_t ticket = composeRecord(format, args, failure);
    va_end(args);
    auditReportWriteFailure(failure);
    if (ticket > latest) latest = ticket;
}

namespace {

// Waits for the ticket's batch, with the patience commitBatch takes.
int auditWaitFor(AuditTicket ticket, uint32_t patienceMs) {
    if (ticket == 0) return 0;
    WriteFailure failure;
    int result = commitBatch(ticket, failure, patienceMs);
    auditReportWriteFailure(failure);
    return result;
}

}  // namespace

int auditWait(AuditTicket ticket) { return auditWaitFor(ticket, 0); }

int auditWaitUnhurried(AuditTicket ticket) {
    return auditWaitFor(ticket, writeMode == AUDIT_WRITE_GROUPED ? AUDIT_COMPANY_WAIT_MS : 0);
}

bool auditTicketFailed(AuditTicket ticket) {
    std::lock_guard<std::mutex> hold(batchLock);
    return ticket != 0 && ticket >= firstFailedBatch;
}

void auditSetWriteMode(AuditWriteMode mode) { writeMode = mode; }

void auditResetForTest() {
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    std::unique_lock<std::mutex> batch(batchLock);
    claimWriter(batch);
    if (auditState.handle >= 0) close(auditState.handle);
    auditState.handle = -1;
    auditState.auditOpen = false;
    auditState.auditFileName[0] = '\0';
    auditState.lastAuditDate[0] = '\0';
    releaseWriter(batch);
    pendingBatch.clear();
    pendingNumber = 1;
    durableBatch = 0;
    firstFailedBatch = UINT64_MAX;
    fileEnd = 0;
    writeMode = AUDIT_WRITE_GROUPED;
}
