// The call of the site's REXX filter vlfilter.<port>, as the Response thread
// makes it: through the thread's filter worker process (request/filter_worker.h).
//
// The worker runs the interpreter and sends back the filter's SAY and trace
// lines as they come, then its result; the lines go to the diagnostic channel
// here, inside the fence. A halt wakes the waiting thread; if the worker has
// not answered FILTER_HALT_GRACE_MS later, it is killed with its process group
// and replaced (the fence and the protocol: docs/design.md). A worker that ends during a call
// without a halt (a crash, a recursion without end, an out-of-memory kill) is
// the filter failing: a fatal error with a text in the form of the REXX error
// text.
#pragma once

#include <cstddef>

#include "net/transaction.h"
#include "request/filter_worker.h"

constexpr size_t FILTER_RESULT_SIZE = 1001;  // at most 1000 characters of result
constexpr size_t FILTER_ARGUMENT_SIZE = 600;  // "%s %d %d %s": host name (253), port, number, address; over TLS "TLS" and the name asked for (255)

// Return values the server tells apart: negated REXX error numbers, and two of
// the worker's own.
constexpr int FILTER_NOT_FOUND = -3;             // the program cannot be read
constexpr int FILTER_HALTED = -4;                // the program was halted
constexpr int FILTER_WORKER_ENDED = -1000;       // the worker ended during the call
constexpr int FILTER_WORKER_UNAVAILABLE = -1001; // no worker could be started

constexpr size_t FILTER_FAILURE_LINES_SIZE = 1001;

// Why a call failed.
struct FilterFailure {
    FilterWorkerEnd end;  // FILTER_WORKER_ENDED: how the process ended
    int startError = 0;   // FILTER_WORKER_UNAVAILABLE: the start's error number
    // A REXX error: the call's last trace lines, each ended by a line end, which
    // hold the interpreter's own report (its message and the line number), as
    // `vlworker --try` shows them. Empty otherwise.
    char lines[FILTER_FAILURE_LINES_SIZE] = "";
};

// Runs the filter in the worker w (started here when it is not running) with the
// three arguments. result (FILTER_RESULT_SIZE bytes) receives the program's
// result, cut to 1000 bytes and at its first NUL; empty when it returned none or
// failed. Returns what the interpreter returned (negative for a REXX error,
// otherwise 0 or more), FILTER_HALTED for a halted transaction, or one of the
// worker's values with failure filled. Reports and records nothing itself, but
// the filter's lines: the caller decides, inside the fence.
int filterRun(Transaction &t, FilterWorker &w, const char *argument, const char *selector, const char *search,
              char *result, FilterFailure *failure);

// The text of a failed call (rc negative, not FILTER_HALTED), as the fatal
// report gives it: "REXX error 41 running macro ...". size at least FATAL_TEXT_SIZE.
void filterFailureText(int rc, const FilterFailure &failure, const char *argument, char *text, size_t size);

// The fatal report for a failed call (rc negative, not FILTER_HALTED). Headless,
// the interpreter's lines follow the fatal line on stderr.
void filterReportFatal(int rc, const FilterFailure &failure, const char *argument);

// A failed call that ends only its own transaction: fills text (FATAL_TEXT_SIZE
// bytes) with what the fatal report would have said, for the caller's record,
// and, headless, writes it on stderr followed by the interpreter's lines
// (failure.lines) - once a minute for each distinct failure, so that clients
// cannot flood the journal with one fault. Records and counts nothing.
void filterReportFailure(int rc, const FilterFailure &failure, const char *argument, char *text, size_t size);
