// The connection record of an accepted connection, the serving thread's own
// view of its transaction, the halt fence, and the one end of every transaction.
// The fence's rules, the lock order and the audit promise that the end keeps
// are in docs/design.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "audit/audit.h"
#include "core/hold_check.h"
#include "net/connection.h"

// Filled by the thread that accepted the connection; owned by exactly one
// thread at a time, and copied, not shared, when it changes hands.
struct TRANSDATA {
    int32_t socket;
    uint32_t number;         // transactionCount right after this connection was counted
    uint32_t clientAddress;  // host byte order for IPv4 (0 for IPv6)
    uint32_t serverPort;
    uint32_t startTick;      // millisecond clock at accept
    char clientText[CLIENT_TEXT_SIZE];  // dotted IPv4, or IPv6 text
    AuditTicket acceptTicket = 0;       // the batch holding the A record; 0 when none was written
    char localText[CLIENT_TEXT_SIZE] = "";  // the address the client reached; empty when not asked for
    TlsConnection *tls = nullptr;           // a TLS connection's session (owned with the record); nullptr: plain
};

// What an answer came to, for the transaction's one end (transactionFinish):
// the closing record, the failures to count, the bytes the answer sent.
struct Outcome {
    bool completed = false;  // the record is a C record (else an E record, or none)
    int errors = 0;          // failures to add to errorCount
    char record[400] = "";   // the closing record's text ("C %d ..." or "E %d ..."); empty for none
    char followUp[160] = ""; // a second E record of the same failure (its failure text could not be sent)
    uint64_t bytesSent = 0;
};

// Fills the outcome's record (or its follow-up when the record is taken).
void outcomeRecord(Outcome &o, const char *format, ...) __attribute__((format(printf, 2, 3)));

// One per Response thread, living as long as the thread (threads are reused for
// one transaction after another), so the watchdog's reference to it stays valid.
// Here sits the fence's state: transactionHalt sets halted under fenceLock, and
// the thread's side effects (TransactionFence) happen only while it is not set.
struct Transaction {
    int socket = -1;
    uint32_t number = 0;
    uint32_t serverPort = 0;
    uint32_t startTick = 0;
    char clientText[CLIENT_TEXT_SIZE] = "";
    char localText[CLIENT_TEXT_SIZE] = "";  // the address the client reached (when asked for)
    TlsConnection *tls = nullptr;           // the session of a TLS connection, ended with it; nullptr: plain
    const char *selector = "";  // the request's selector once it is in (the thread's own buffer)
    std::atomic<uint32_t> transactionBytes{0};  // bytes received and sent; the watchdog's sign of life
    std::atomic<bool> requestReceived{false};   // the request line is in: its time limit no longer applies
    // The latest of the transaction's audit records composed without waiting (the
    // A record first, then C and E records): waited for before the transaction's
    // first effect and before the thread takes another transaction.
    AuditTicket auditTicket = 0;

    std::mutex fenceLock;
    bool halted = false;         // under fenceLock
    bool inFilter = false;       // under fenceLock: a filter call is running in the worker
    bool haltSignalled = false;  // under fenceLock: the worker was asked to halt
    pid_t workerPid = -1;        // under fenceLock: the worker running the call
    uint32_t callNumber = 0;     // under fenceLock: the call's number, the halt signal's value
    int haltEvent = -1;          // eventfd written by the halt of a running call
    int threadNumber = 0;
    // Set by whatever watches the transaction for its time limits (the watchdog,
    // at watchdogAdd): takes the calling thread's transaction off its list, so
    // that no halt can come any more. This thread's own; nullptr when unwatched.
    void (*unwatch)() = nullptr;

    Transaction() = default;
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
};

// Holds the fence for one side effect; live() is false when the transaction has
// been halted, and then the effect must not happen.
class TransactionFence {
public:
    explicit TransactionFence(Transaction &t) : hold(t.fenceLock), isLive(!t.halted) {}
    bool live() const { return isLive; }

private:
    std::unique_lock<std::mutex> hold;
    LockHoldCheck check{"fenceLock"};  // after `hold`: ends before the lock is let go
    bool isLive;
};

// Takes a TRANSDATA over into the thread's Transaction.
void transactionBegin(Transaction &t, const TRANSDATA &record);

// The watchdog's halt of a transaction; called with watchdogLock held. Marks it
// halted, shuts its socket down and, when a filter call is running, signals the
// worker and wakes the thread. Returns 0, or -1 when the worker cannot be
// signalled.
int transactionHalt(Transaction &t);

// Takes the transaction out of the watchdog's hands before the Response thread
// writes its closing record (the C or E of the transaction): once the entry has
// left the list the watchdog cannot halt it, so that record is the only one.
// True when the transaction is still live; false when the watchdog halted it
// first (it has then written its own E record and counted it out). May be called
// more than once; never with fenceLock held.
bool transactionConclude(Transaction &t);

// Ends the transaction: removes the watchdog entry, closes the socket and, unless
// the watchdog halted it (which has then counted it out), lowers clientCount,
// sets lastIdleTime when it reaches 0 and posts UM_CLIENTS_CHANGED. A plain close,
// for a transaction that never reached its answer.
void endTransaction(Transaction &t);

// The one end of a served transaction. Unless the watchdog has halted it (it
// has then written its own record and counted it out): counts the outcome's
// failures, writes its closing record, and ends the connection with a lingering
// close (net/connection.h), lingering ones joining `linger`. By default the
// closing record is on disk before the client sees the close, so a C record
// always means the client had the whole answer; with LAZYCLOSE the close comes
// first and the record is waited for before the thread serves again. Then the
// count-out as in endTransaction.
void transactionFinish(Transaction &t, const Outcome &outcome, LingerSet &linger);

// Counts a connection out: clientCount - 1, a wake of the Run thread's admission
// wait, lastIdleTime when none is left, and UM_CLIENTS_CHANGED. endTransaction's last step; also for a connection that was
// counted at accept but could not be served.
void transactionCountOut();
