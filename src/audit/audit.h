// The audit file vlaudit.<port> and its archive vlarch.<port>.
//
// The file is opened with O_DSYNC: a record is on disk once the write that
// carries it returns. Records are composed under auditLock, in the order callers
// ask for them, into a pending batch; one writer at a time takes the whole batch
// and writes it in one write, so concurrent records share one disk write
// (AuditWriteMode chooses one write per line instead, for comparison).
//
// Two ways to ask for a record:
//  - auditRecord composes it and waits until its batch is on disk;
//  - auditRecordQueued composes it and returns at once with the ticket of its
//    batch; auditWait(ticket) later waits for that batch (writing it when no one
//    else is). Batches reach the disk in order, so waiting for a ticket also
//    waits for every record composed before it.
// A failed batch write fails every record in it and every later one: the file is
// cut back to the end of the last whole batch written, auditOpen is cleared and
// the writer takes the fatal path. The file is always a sequence of whole lines.
// Lines never mix, a day record precedes the records of its day, and a move to
// the archive holding auditLock waits for batches in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr size_t AUDIT_LINE_LIMIT = 362;   // characters of a line before its CR LF
constexpr size_t AUDIT_PREFIX_LENGTH = 7;  // "hhmmss " in front of every record
constexpr size_t AUDIT_COPY_BLOCK = 2048;  // the archive move copies in blocks of this size
constexpr uint32_t AUDIT_COMPANY_WAIT_MS = 2;  // see auditWaitUnhurried

// The audit file's state, one for the process. Guarded by auditLock; auditOpen is
// also read without it (a single flag).
struct AuditState {
    std::atomic<bool> auditOpen{false};
    char auditFileName[24] = "";  // "vlaudit.<port>", formed by openAudit; empty until then
    char lastAuditDate[9] = "";   // yyyymmdd of the last day record; "?" after a move
    int handle = -1;              // audit code only
};

extern AuditState auditState;

// Serialises all use of the audit file and lastAuditDate; re-entrant because the
// fatal path can run while its holder still holds it.
extern std::recursive_mutex auditLock;

// The batch a queued record went into; 0 for none (nothing was queued).
using AuditTicket = uint64_t;

enum AuditWriteMode {
    AUDIT_WRITE_EACH,     // one write per line, under auditLock
    AUDIT_WRITE_GROUPED,  // concurrent records share one write
};

// Opens (creating) the audit file for appending. 0 when open afterwards, 1 when it
// cannot be opened (reportFatal has then run). Takes no lock itself.
int openAudit();

// Closes the audit file if open. Returns 0.
int closeAudit();

// Writes one record, preceded by a day record when due. 0 when written or when
// nothing was written because the file is closed; -1 when a write failed (the
// fatal path has then run). Any thread; never call with stateLock held.
int auditRecord(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Composes one record (and a day record when due) without waiting for the disk,
// and raises `latest` to the ticket of its batch. Nothing is queued while the
// file is closed or when the text cannot be formatted. Any thread; never call
// with stateLock held.
void auditRecordQueued(AuditTicket &latest, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Waits until the batch of `ticket`, and so every record composed before it, is
// on disk. 0 when it is (or the ticket is 0); -1 when that batch or an earlier
// one failed (the fatal path has then run).
int auditWait(AuditTicket ticket);

// As auditWait, for a thread in no hurry (a Response thread's C or E record,
// before it takes another transaction): when no write is carrying the batch yet,
// it gives it up to AUDIT_COMPANY_WAIT_MS to be taken along by a write that
// someone needs at once (the next transaction's A record, as a rule), so that the
// two share one disk write, and only then writes it itself.
int auditWaitUnhurried(AuditTicket ticket);

// True when the batch of `ticket` is known to have failed; does not wait.
bool auditTicketFailed(AuditTicket ticket);

// For the archive move, with auditLock held: writes what is pending, closes the
// file and clears auditOpen. True when the file was open and every record
// composed for it reached it (none was in a failed batch).
bool auditCloseFile();

// Appends the audit file to the archive and starts a fresh one. 0 moved; -1 the
// archive cannot be opened; -2 the audit file cannot be read or the copy failed;
// -3 the server is closing.
int moveAuditToArchive();

// Body of the Archive thread (started by the window for its archive command).
void runArchive(void *unused);

// Chooses how records reach the disk. Only while no record is being written (start
// of a test or a benchmark run).
void auditSetWriteMode(AuditWriteMode mode);

// Test support: close the file, forget its name and the day marker, grouped writes.
void auditResetForTest();
