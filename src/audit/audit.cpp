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

// A composed line and room for its CR LF.
constexpr size_t LINE_BUFFER_SIZE = AUDIT_LINE_LIMIT + 3;

// Grouped writes. batchLock guards everything below and is held only briefly
// (never across a write); it nests inside auditLock. Batches are numbered from 1.
// At most one thread at a time is the writer (writerActive): it takes the whole
// pending batch and writes it with batchLock released, while other callers append
// the next batch and wait on batchDone until durableBatch reaches the number of
// the batch their lines went into. Opening and closing the handle also claim the
// writer's place, so a write in flight never sees its handle closed or replaced.
// The condition variable and the two texts are never destroyed: detached threads
// (the Run thread opening the file late, a Response thread's record) may still
// use them while the process exits.
std::mutex batchLock;
std::condition_variable &batchDone = *new std::condition_variable;
bool writerActive = false;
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

void auditReportWriteFailure(int rc) {
    reportFatal("Unable to write audit file '%s' [rc=%d]", auditState.auditFileName, rc);
}

// Writes one line and its CR LF in one write; auditLock held. On failure clears
// auditOpen, so that no further record is attempted, and gives the error code
// (0 for a short write).
bool writeAuditLine(const char *line, int &rc) {
    auditEchoLine(line);
    char out[LINE_BUFFER_SIZE];
    size_t length = strlen(line);
    if (length > AUDIT_LINE_LIMIT) length = AUDIT_LINE_LIMIT;
    memcpy(out, line, length);
    out[length++] = '\r';
    out[length++] = '\n';
    ssize_t written = write(auditState.handle, out, length);
    if (written == static_cast<ssize_t>(length)) return true;
    rc = written < 0 ? errno : 0;
    auditState.auditOpen = false;
    return false;
}

// Waits for the writer's place and takes it.
void claimWriter(std::unique_lock<std::mutex> &batch) {
    batchDone.wait(batch, [] { return !writerActive; });
    writerActive = true;
}

void releaseWriter() {
    writerActive = false;
    batchDone.notify_all();
}

// Writes the pending batch, if any, in one write; batchLock held through `batch`
// and the writer's place taken. False when this call's write failed (auditOpen is
// then cleared), with the error code.
bool writePendingBatch(std::unique_lock<std::mutex> &batch, int &rc) {
    if (pendingBatch.empty()) return true;
    writingBatch.swap(pendingBatch);
    uint64_t number = pendingNumber++;
    bool ok = true;
    if (firstFailedBatch == UINT64_MAX) {  // after a failure nothing more is written
        batch.unlock();
        ssize_t written = write(auditState.handle, writingBatch.data(), writingBatch.size());
        if (written != static_cast<ssize_t>(writingBatch.size())) {
            rc = written < 0 ? errno : 0;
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

// Adds a composed line to the batch being filled; auditLock held. Returns that
// batch's number.
uint64_t appendToBatch(const char *line) {
    auditEchoLine(line);
    std::lock_guard<std::mutex> hold(batchLock);
    pendingBatch.append(line, strnlen(line, AUDIT_LINE_LIMIT));
    pendingBatch.append("\r\n", 2);
    return pendingNumber;
}

// Waits until batch `ticket` is on disk, writing it when no one else is writing.
// 0, or -1 when that batch failed (the fatal path has been started by whoever
// wrote it).
int commitBatch(uint64_t ticket) {
    int rc = 0;
    bool failedHere = false;
    int result;
    {
        std::unique_lock<std::mutex> batch(batchLock);
        while (durableBatch < ticket) {
            if (writerActive) {
                batchDone.wait(batch);
                continue;
            }
            writerActive = true;
            if (!writePendingBatch(batch, rc)) failedHere = true;
            releaseWriter();
        }
        result = ticket >= firstFailedBatch ? -1 : 0;
    }
    if (failedHere) auditReportWriteFailure(rc);
    return result;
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

int auditRecordEach(const char *format, va_list args) {
    std::unique_lock<std::recursive_mutex> hold(auditLock);
    if (!auditState.auditOpen) return 0;
    tm now = auditLocalNow();
    char line[LINE_BUFFER_SIZE], prefix[AUDIT_PREFIX_LENGTH + 1], today[9];
    int rc = 0;
    if (composeDayLine(now, line, sizeof line, prefix, today)) {
        if (!writeAuditLine(line, rc)) {
            hold.unlock();
            auditReportWriteFailure(rc);
            return -1;
        }
        memcpy(auditState.lastAuditDate, today, sizeof today);
    }
    if (!composeRecordLine(line, prefix, format, args)) return 0;
    if (writeAuditLine(line, rc)) return 0;
    hold.unlock();
    auditReportWriteFailure(rc);
    return -1;
}

int auditRecordGrouped(const char *format, va_list args) {
    uint64_t ticket = 0;
    {
        std::lock_guard<std::recursive_mutex> hold(auditLock);
        if (!auditState.auditOpen) return 0;
        tm now = auditLocalNow();
        char line[LINE_BUFFER_SIZE], prefix[AUDIT_PREFIX_LENGTH + 1], today[9];
        if (composeDayLine(now, line, sizeof line, prefix, today)) {
            ticket = appendToBatch(line);
            memcpy(auditState.lastAuditDate, today, sizeof today);
        }
        if (composeRecordLine(line, prefix, format, args)) ticket = appendToBatch(line);
    }
    // Nothing appended: the text could not be formatted and no day record was due.
    if (ticket == 0) return 0;
    return commitBatch(ticket);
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
    lseek(fd, 0, SEEK_END);
    {
        std::unique_lock<std::mutex> batch(batchLock);
        claimWriter(batch);
        if (auditState.handle >= 0) close(auditState.handle);  // left by a failed write
        auditState.handle = fd;
        firstFailedBatch = UINT64_MAX;
        releaseWriter();
    }
    auditState.auditOpen = true;
    if (serverState.diagMode) diagPrintf("Audit file opened\n");
    return 0;
}

bool auditCloseFile() {
    std::lock_guard<std::recursive_mutex> hold(auditLock);
    bool wasOpen = auditState.auditOpen;
    int rc = 0;
    bool flushed;
    {
        std::unique_lock<std::mutex> batch(batchLock);
        claimWriter(batch);
        flushed = writePendingBatch(batch, rc);
        if (auditState.handle >= 0) close(auditState.handle);
        auditState.handle = -1;
        auditState.auditOpen = false;
        releaseWriter();
    }
    if (!flushed) auditReportWriteFailure(rc);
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
    // auditOpen is tested under auditLock (by the two writers): a record asked for
    // during a move waits for it and goes to the fresh file.
    va_list args;
    va_start(args, format);
    int result = writeMode == AUDIT_WRITE_EACH ? auditRecordEach(format, args)
                                               : auditRecordGrouped(format, args);
    va_end(args);
    return result;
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
    releaseWriter();
    pendingBatch.clear();
    pendingNumber = 1;
    durableBatch = 0;
    firstFailedBatch = UINT64_MAX;
    writeMode = AUDIT_WRITE_GROUPED;
}
