// The audit file vlaudit.<port> and its archive vlarch.<port>.
//
// The file is opened with O_DSYNC: a record is on disk once the write that
// carries it returns. Records are composed under auditLock, in the order callers
// ask for them, into a pending batch. One audit writer thread takes the whole
// pending batch as soon as its previous write has ended and writes it in one
// write, so the disk is never idle while records wait, and records that arrive
// during a write share the next one; a caller that waits for a batch while no
// write is in flight writes it itself rather than wait for the writer to wake
// (AuditWriteMode chooses one write per line instead, for comparison).
//
// Two ways to ask for a record:
//  - auditRecord composes it and waits until its batch is on disk;
//  - auditRecordQueued composes it and returns at once with the ticket of its
//    batch; auditWait(ticket) later waits for that batch. Batches reach the disk
//    in order, so waiting for a ticket also waits for every record composed
//    before it. A queued record no one waits for is written all the same.
// A failed batch write fails every record in it and every later one: the file is
// cut back to where that write began, auditOpen is cleared and the writer takes
// the fatal path before any waiter of a failed batch is woken. The file is always
// a sequence of whole lines. Lines never mix and a day record precedes the
// records of its day. The file's length is learnt again before each write, so a
// file emptied or cut from outside is never padded by a cut-back.
//
// Nothing here waits for the disk while holding auditLock, except closeAudit and
// the short hand-over of the file at a move, a reopen or a close (the batch in
// flight and what is pending); the writer itself never takes auditLock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr size_t AUDIT_LINE_LIMIT = 362;   // characters of a line before its CR LF
constexpr size_t AUDIT_PREFIX_LENGTH = 7;  // "hhmmss " in front of every record
constexpr size_t AUDIT_COPY_BLOCK = 1 << 20;  // the archive copy reads and writes this much at a time

// The audit file's state, one for the process. Guarded by auditLock; auditOpen is
// also read without it (a single flag).
struct AuditState {
    std::atomic<bool> auditOpen{false};
    char auditFileName[24] = "";  // "vlaudit.<port>", formed by openAudit; empty until then
    char lastAuditDate[9] = "";   // yyyymmdd of the last day record; "?" after a move
    int handle = -1;              // audit code only
};

extern AuditState auditState;

// Serialises the composing of records, lastAuditDate and the hand-over of the
// file; re-entrant because the fatal path can run while its holder still holds it.
extern std::recursive_mutex auditLock;

// The batch a queued record went into; 0 for none (nothing was queued).
using AuditTicket = uint64_t;

enum AuditWriteMode {
    AUDIT_WRITE_EACH,     // one write per line, each caller waiting under auditLock
    AUDIT_WRITE_GROUPED,  // concurrent records share one write
};

// Opens (creating) the audit file for appending and starts the writer thread on
// first use. 0 when open afterwards, 1 when it cannot be opened (reportFatal has
// then run).
int openAudit();

// Closes the audit file if open, once every record composed for it is written.
// Returns 0.
int closeAudit();

// As closeAudit, without waiting: no record is taken from now on, and the writer
// closes the file once what is pending is written. For the window's thread and
// the fatal path, which must not wait for the disk.
void auditCloseLater();

// Waits until every record composed so far has been written (or has failed) and a
// close asked for is done. For the end of the process.
void auditDrain();

// Opens the audit file again by its name when the name no longer leads to the
// open file (moved or deleted from outside, as a log rotation does): new records
// go to a new file of that name, which starts with a day record. 0 when done or
// nothing was to do; 1 when the new file cannot be opened (the fatal path has
// then run). Waits for the batch in flight: not for the window's thread.
int auditReopen();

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

// True when the batch of `ticket` is known to have failed; does not wait.
bool auditTicketFailed(AuditTicket ticket);

// For the archive move, with auditLock held: once what is pending is written,
// renames the audit file to `takenName` and, when it was open, opens a fresh one
// in its place and marks the next record for a " New audit" day record. 0 when
// renamed; -1 when there is no audit file this run or it cannot be renamed (the
// file is then left as it was); a failed open of the fresh file runs the fatal
// path and still returns 0.
int auditTakeFile(const char *takenName);

// Appends the audit file to the archive and starts a fresh one. 0 moved; -1 the
// archive cannot be opened; -2 the audit file cannot be read or the copy failed
// (its records are kept for the next move); -3 the server is closing.
int moveAuditToArchive();

// Body of the Archive thread (started by the window for its archive command).
void runArchive(void *unused);

// Chooses how records reach the disk. Only while no record is being written (start
// of a test or a benchmark run).
void auditSetWriteMode(AuditWriteMode mode);

// Test support: close the file, forget its name and the day marker, grouped writes.
void auditResetForTest();
