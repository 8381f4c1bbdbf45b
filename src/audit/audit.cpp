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
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/hold_check.h"
#include "core/state.h"
#include "core/text.h"
#include "core/visible.h"

AuditState auditState;
std::recursive_mutex auditLock;

namespace {

// A composed line and its terminating NUL (the CR LF goes into the batch).
constexpr size_t LINE_BUFFER_SIZE = AUDIT_LINE_LIMIT + 1;

// The batches. batchLock guards everything below and is held only briefly (never
// across a write); it nests inside auditLock. Batches are numbered from 1.
// The writer's place (writerActive) belongs to whoever uses the handle: the
// writer thread while it writes a batch with batchLock released, or a thread
// that opens, closes or renames the file, which first waits for the place, so
// that a write in flight never sees its handle closed or replaced.
//
// A waiter sleeps on a semaphore of its own, listed in batchWaiters. When the
// writer gives its place up it wakes exactly the waiters whose batch is now done,
// with their outcome (the first one, which wakes the next, and so on down the
// list); the others sleep on. A woken waiter needs no lock to learn
// its outcome, so waiters neither wake for other batches nor queue for batchLock
// on the way out. The condition variables and the texts are never destroyed:
// detached threads (the writer, a Response thread's record) may still use them
// while the process exits.
enum WaitOutcome { WAIT_DONE = 0, WAIT_FAILED = -1, WAIT_SLEEPING = 1 };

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
std::condition_variable &writerFree = *new std::condition_variable;  // the place came free
std::condition_variable &workReady = *new std::condition_variable;   // for the writer thread
bool writerActive = false;
bool writerStarted = false;
bool writerSleeping = false;   // the writer thread waits on workReady
bool closeAsked = false;       // auditCloseLater: close once the pending batch is written
std::string &pendingBatch = *new std::string;  // lines waiting for a write (batchLock)
std::string &writingBatch = *new std::string;  // the batch being written (the writer's)
uint64_t pendingNumber = 1;                // number of the batch being filled
uint64_t durableBatch = 0;                 // every batch up to this one is done
uint64_t firstFailedBatch = UINT64_MAX;    // from this batch on every record fails
AuditWriteMode writeMode = AUDIT_WRITE_GROUPED;

// The echo of a record on the diagnostic channel. A record may hold text as it
// was sent (a string answer, line ends included) that came from a client: its
// control characters are shown, not acted on by the line composer.
void auditEchoLine(const char *line) {
    if (serverState.diagMode || serverState.traceMode) diagPrintVisible("=> ", line + AUDIT_PREFIX_LENGTH, "");
}

// Waits for the writer's place and takes it.
void claimWriter(std::unique_lock<std::mutex> &batch) {
    writerFree.wait(batch, [] { return !writerActive; });
    writerActive = true;
}

// Gives the writer's place up and wakes the waiters whose batch is done;
// batchLock held through `batch`, released while they are woken.
void releaseWriter(std::unique_lock<std::mutex> &batch) {
    writerActive = false;
    writerFree.notify_all();
    if (writerSleeping && (!pendingBatch.empty() || closeAsked)) workReady.notify_one();
    BatchWaiter *wake = nullptr;
    for (BatchWaiter **link = &batchWaiters; *link != nullptr;) {
        BatchWaiter *w = *link;
        if (w->ticket > durableBatch) {
            link = &w->next;
            continue;
        }
        w->outcome = w->ticket >= firstFailedBatch ? WAIT_FAILED : WAIT_DONE;
        *link = w->next;
        w->next = wake;
        wake = w;
    }
    if (wake == nullptr) return;
    // Only the first is woken here; each woken waiter wakes the next (see
    // sleepForBatch), so the writer goes on to the next batch after one post.
    batch.unlock();
    wake->posted.store(true, std::memory_order_release);
    sem_post(&wake->wake);
    batch.lock();
}

// Writes the pending batch, if any, in one write (one line of it in the
// one-line mode); batchLock held through `batch` and the writer's place taken.
// A failed write cuts the file back to where it began, so that the file ends with
// a whole record and holds no record of the failed batch, clears auditOpen and
// runs the fatal path (batchLock released meanwhile) before the batch counts as
// done, so its waiters return after the fatal path has run.
void writePendingBatch(std::unique_lock<std::mutex> &batch) {
    if (pendingBatch.empty()) return;
    writingBatch.swap(pendingBatch);
    uint64_t number = pendingNumber++;
    if (firstFailedBatch == UINT64_MAX) {  // after a failure nothing more is written
        batch.unlock();
        // The end is learnt again each time: the file may have been emptied or cut
        // from outside (a rotation by copy and truncate), and a cut-back to a length
        // remembered from before would pad it with NUL bytes.
        int fd = auditState.handle;
        off_t start = lseek(fd, 0, SEEK_END);
        ssize_t written = write(fd, writingBatch.data(), writingBatch.size());
        bool ok = written == static_cast<ssize_t>(writingBatch.size());
        if (!ok) {
            int rc = written < 0 ? errno : 0;
            if (written > 0 && start >= 0 && ftruncate(fd, start) == 0) fdatasync(fd);
            auditState.auditOpen = false;
            batch.lock();
            firstFailedBatch = number;
            batch.unlock();
            reportFatal("Unable to write audit file '%s' [rc=%d]", auditState.auditFileName, rc);
        }
        batch.lock();
    }
    writingBatch.clear();
    durableBatch = number;
}

// The writer's step when a close was asked for and everything before it is
// written: the handle goes. batchLock held and the writer's place taken.
void finishAskedClose() {
    if (!closeAsked || !pendingBatch.empty()) return;
    if (auditState.handle >= 0) close(auditState.handle);
    auditState.handle = -1;
    closeAsked = false;
}

// The writer thread: takes the pending batch as soon as the previous write is
// done. It takes no other lock than batchLock and never auditLock, so that no one
// who waits for a batch while holding auditLock can hold it up.
void runWriter() {
    pthread_setname_np(pthread_self(), "vlaudit");
    std::unique_lock<std::mutex> batch(batchLock);
    for (;;) {
        writerSleeping = true;
        workReady.wait(batch, [] { return !writerActive && (!pendingBatch.empty() || closeAsked); });
        writerSleeping = false;
        writerActive = true;
        writePendingBatch(batch);
        finishAskedClose();
        releaseWriter(batch);
    }
}

// Starts the writer thread once; batchLock held. False when it cannot start.
bool startWriter() {
    if (writerStarted) return true;
    try {
        std::thread(runWriter).detach();
    } catch (...) {
        return false;
    }
    writerStarted = true;
    return true;
}

// Sleeps on the calling thread's entry until a writer wakes it; batchLock held
// through `batch` and released. The outcome the writer left.
//
// Every entry the writer takes out of the list gets exactly one post, from the
// writer (the first) or from the waiter before it, and its thread consumes that
// post and passes it on before it returns: the waker reaches this entry through
// the previous one's `next` without the lock, so an entry is not listed again
// until it has been posted (`posted` carries that order to this thread).
int sleepForBatch(std::unique_lock<std::mutex> &batch, BatchWaiter &self, uint64_t ticket) {
    self.ticket = ticket;
    self.outcome = WAIT_SLEEPING;
    self.posted.store(false, std::memory_order_relaxed);
    self.next = batchWaiters;
    batchWaiters = &self;
    batch.unlock();
    while (sem_wait(&self.wake) != 0) {
    }
    self.posted.load(std::memory_order_acquire);
    int outcome = self.outcome;
    // The next entry of the woken list sleeps until posted, so it is still valid.
    if (BatchWaiter *following = self.next; following != nullptr) {
        following->posted.store(true, std::memory_order_release);
        sem_post(&following->wake);
    }
    return outcome;
}

// Waits until batch `ticket` is done. 0, or -1 when that batch failed. When no
// write is in flight the caller writes the pending batch itself rather than wait
// for the writer thread to wake: at light load that saves a hand-over per
// record, and under load the writer thread is writing, so callers sleep.
int commitBatch(uint64_t ticket) {
    static thread_local BatchWaiter self;
    std::unique_lock<std::mutex> batch(batchLock);
    while (durableBatch < ticket) {
        if (writerActive) return sleepForBatch(batch, self, ticket);
        writerActive = true;
        writePendingBatch(batch);
        releaseWriter(batch);
    }
    return ticket >= firstFailedBatch ? -1 : 0;
}

// Waits until everything pending is written and takes the writer's place; the
// caller gives it up with releaseWriter. A close asked for before is done first.
void claimDrainedWriter(std::unique_lock<std::mutex> &batch) {
    for (;;) {
        claimWriter(batch);
        if (pendingBatch.empty()) break;
        writePendingBatch(batch);  // written here rather than waited for: same order
        releaseWriter(batch);
    }
    finishAskedClose();
}

// Adds a composed line to the batch being filled; auditLock held. Returns that
// batch's number. One write per line: the line is waited for at once, still
// under auditLock, so that no other line joins its batch.
uint64_t queueLine(const char *line) {
    auditEchoLine(line);
    uint64_t number;
    {
        std::lock_guard<std::mutex> hold(batchLock);
        pendingBatch.append(line, strnlen(line, AUDIT_LINE_LIMIT));
        pendingBatch.append("\r\n", 2);
        number = pendingNumber;
        if (writerSleeping && !writerActive) workReady.notify_one();
    }
    if (writeMode == AUDIT_WRITE_EACH) commitBatch(number);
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
uint64_t composeRecord(const char *format, va_list args) {
    // A closed file stays closed but for a new open: a record asked for then is
    // dropped without waiting for the lock (the fatal path's own records, after a
    // failed write, while the failed write's waiter may hold the lock).
    if (!auditState.auditOpen) return 0;
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    LockHoldCheck check("auditLock");
    if (!auditState.auditOpen) return 0;
    tm now = auditLocalNow();
    char line[LINE_BUFFER_SIZE], prefix[AUDIT_PREFIX_LENGTH + 1], today[9];
    uint64_t ticket = 0;
    if (composeDayLine(now, line, sizeof line, prefix, today)) {
        ticket = queueLine(line);
        if (!auditState.auditOpen) return ticket;  // the day record failed: the caller's is not written
        memcpy(auditState.lastAuditDate, today, sizeof today);
    }
    if (composeRecordLine(line, prefix, format, args)) ticket = queueLine(line);
    return ticket;
}

// Opens the audit file by its name, write-through; the exclusive lock lets others
// read the file but keeps a second server on the same port and folder from
// writing it. The handle, or -1 with the error in *rc.
int openAuditHandle(int *rc) {
    int fd = open(auditState.auditFileName, O_WRONLY | O_CREAT | O_APPEND | O_DSYNC | O_CLOEXEC, 0644);
    *rc = fd < 0 ? errno : 0;
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *rc = errno;
        close(fd);
        fd = -1;
    }
    return fd;
}

// Puts `fd` in place of the handle; the writer's place held.
void replaceHandle(int fd) {
    if (auditState.handle >= 0) close(auditState.handle);
    auditState.handle = fd;
}

}  // namespace

int openAudit() {
    if (auditState.auditOpen) return 0;
    snprintf(auditState.auditFileName, sizeof auditState.auditFileName, "vlaudit.%d",
             static_cast<int>(serverState.port));
    int rc;
    int fd = openAuditHandle(&rc);
    bool started = false;
    if (fd >= 0) {
        std::unique_lock<std::mutex> batch(batchLock);
        started = startWriter();
        if (started) {
            claimDrainedWriter(batch);
            replaceHandle(fd);
            firstFailedBatch = UINT64_MAX;
            releaseWriter(batch);
        }
    }
    if (fd < 0 || !started) {
        if (fd >= 0) {
            close(fd);
            rc = EAGAIN;  // the writer thread could not start
        }  // the writer thread could not start
        reportFatal("Unable to open audit file '%s' [rc=%d]", auditState.auditFileName, rc);
        return 1;
    }
    auditState.auditOpen = true;
    if (serverState.diagMode) diagPrintf("Audit file opened\n");
    return 0;
}

namespace {

// auditTakeFile's work, auditLock held. A fresh file that cannot be opened
// leaves its error in *openError, for the caller to report once it has let
// go of auditLock: the fatal path's quiescing takes other locks (the
// reception's), which are held in turn while records are queued.
int takeFileHeld(const char *takenName, int *openError) {
    LockHoldCheck check("auditLock");
    if (auditState.auditFileName[0] == '\0') return -1;
    bool wasOpen = auditState.auditOpen;
    std::unique_lock<std::mutex> batch(batchLock);
    claimDrainedWriter(batch);
    // Read again with the writer's place held: a write that failed meanwhile has
    // closed the file for good, and a file with a failed batch must not be
    // opened afresh (the failed batches' records would then count as written).
    wasOpen = wasOpen && auditState.auditOpen && firstFailedBatch == UINT64_MAX;
    int result = 0;
    if (rename(auditState.auditFileName, takenName) != 0) {
        // No file is not an error when none was ever open for writing (it was
        // only ever named); anything else leaves the file where it is.
        result = -1;
    } else if (wasOpen) {
        int rc;
        int fd = openAuditHandle(&rc);
        replaceHandle(fd);
        if (fd < 0) {
            auditState.auditOpen = false;
            releaseWriter(batch);
            batch.unlock();
            *openError = rc;
            snprintf(auditState.lastAuditDate, sizeof auditState.lastAuditDate, "?");
            return 0;
        }
        if (serverState.diagMode) diagPrintf("Audit file opened\n");
    }
    releaseWriter(batch);
    snprintf(auditState.lastAuditDate, sizeof auditState.lastAuditDate, "?");
    return result;
}

// auditReopen's work, auditLock held; as takeFileHeld.
int reopenHeld(int *openError) {
    if (!auditState.auditOpen) return 0;
    std::unique_lock<std::mutex> batch(batchLock);
    claimDrainedWriter(batch);
    struct stat held, named;
    bool same = fstat(auditState.handle, &held) == 0 && stat(auditState.auditFileName, &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (same || !auditState.auditOpen) {
        releaseWriter(batch);
        return 0;
    }
    int rc;
    int fd = openAuditHandle(&rc);
    replaceHandle(fd);
    if (fd < 0) auditState.auditOpen = false;
    releaseWriter(batch);
    batch.unlock();
    snprintf(auditState.lastAuditDate, sizeof auditState.lastAuditDate, "?");
    if (fd < 0) {
        *openError = rc;
        return 1;
    }
    if (serverState.diagMode) diagPrintf("Audit file opened again\n");
    return 0;
}

void reportOpenFailure(int openError) {
    if (openError != 0) reportFatal("Unable to open audit file '%s' [rc=%d]", auditState.auditFileName, openError);
}

}  // namespace

int auditTakeFile(const char *takenName) {
    int openError = 0, result;
    {
        std::lock_guard<std::recursive_mutex> hold(auditLock);
        result = takeFileHeld(takenName, &openError);
    }
    reportOpenFailure(openError);
    return result;
}

int auditReopen() {
    int openError = 0, result;
    {
        std::lock_guard<std::recursive_mutex> hold(auditLock);
        result = reopenHeld(&openError);
    }
    reportOpenFailure(openError);
    return result;
}

int closeAudit() {
    if (!auditState.auditOpen) return 0;
    // auditOpen is tested again under the lock: a close that raced another sees it
    // cleared and does nothing.
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    if (!auditState.auditOpen) return 0;
    auditState.auditOpen = false;
    std::unique_lock<std::mutex> batch(batchLock);
    claimDrainedWriter(batch);
    replaceHandle(-1);
    releaseWriter(batch);
    return 0;
}

void auditCloseLater() {
    if (!auditState.auditOpen) return;
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    if (!auditState.auditOpen) return;
    auditState.auditOpen = false;
    std::lock_guard<std::mutex> batch(batchLock);
    closeAsked = true;
    if (writerSleeping && !writerActive) workReady.notify_one();
}

void auditDrain() {
    std::unique_lock<std::mutex> batch(batchLock);
    if (!writerStarted) return;
    writerFree.wait(batch, [] { return !writerActive && pendingBatch.empty() && !closeAsked; });
}

int auditRecord(const char *format, ...) {
    va_list args;
    va_start(args, format);
    uint64_t ticket = composeRecord(format, args);
    va_end(args);
    return ticket == 0 ? 0 : commitBatch(ticket);
}

void auditRecordQueued(AuditTicket &latest, const char *format, ...) {
    va_list args;
    va_start(args, format);
    uint64_t ticket = composeRecord(format, args);
    va_end(args);
    if (ticket > latest) latest = ticket;
}

int auditWait(AuditTicket ticket) { return ticket == 0 ? 0 : commitBatch(ticket); }

bool auditTicketFailed(AuditTicket ticket) {
    std::lock_guard<std::mutex> hold(batchLock);
    return ticket != 0 && ticket >= firstFailedBatch;
}

void auditSetWriteMode(AuditWriteMode mode) { writeMode = mode; }

void auditResetForTest() {
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    std::unique_lock<std::mutex> batch(batchLock);
    claimWriter(batch);
    replaceHandle(-1);
    auditState.auditOpen = false;
    auditState.auditFileName[0] = '\0';
    auditState.lastAuditDate[0] = '\0';
    pendingBatch.clear();
    closeAsked = false;
    durableBatch = pendingNumber - 1;  // tickets already handed out count as done
    firstFailedBatch = UINT64_MAX;
    writeMode = AUDIT_WRITE_GROUPED;
    releaseWriter(batch);
}
