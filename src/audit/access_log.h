// The access log: one line per transaction, written when it ends, in the
// combined log format that web log tools read (goaccess --log-format=COMBINED,
// awk). Chosen with ACCESSLOG path (appended to) or ACCESSLOG - (stdout, which
// a service's journal takes). The audit file is untouched by it.
//
// A line:
//
//   10.0.0.77 - - [25/Dec/2026:08:51:26 +0000] "GET /docs/a.txt HTTP/1.0" 200 1234 "-" "-" 17 C 50
//   10.0.0.77 - - [25/Dec/2026:08:51:27 +0000] "GET /nope HTTP/1.0" 404 31 "-" "-" 18 E 3 "Open file \x22nope\x22 failed"
//
// The client's address; the local date and time the transaction ended, with its
// zone; the selector as the request (its control characters, and the double
// quote, written \xHH as in the S audit record); a status that says the outcome
// in web terms (accessLogStatus); the bytes sent; then, after the two fields
// Gopher has nothing for (referrer, user agent), the transaction number, the
// outcome (C completed, E failed), the duration in milliseconds from the accept
// and, for an E, its reason in quotes, escaped the same way.
//
// Each line goes out in one write to a descriptor opened for appending, so
// lines from concurrent transactions never mix and no lock is held across the
// write. The descriptor number stays the same for the whole run: a reopen
// (after a rotation) puts the new file in its place with dup2, which a write
// in progress on another thread cannot see half done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct AccessLogEntry {
    time_t ended = 0;             // calendar time when the transaction ended
    const char *client = "";      // the client's address as text
    uint32_t number = 0;          // the transaction number
    const char *selector = "";    // as received, before any escaping
    char outcome = 'E';           // 'C' completed, 'E' failed
    const char *reason = "";      // for an E: the text of its E record after the number
    uint64_t bytesSent = 0;       // bytes the client was sent
    uint32_t durationMs = 0;      // from the accept to the end
};

// The longest line accessLogFormat composes, line feed included.
constexpr size_t ACCESS_LOG_LINE_SIZE = 4096;

// Opens the log: path "-" is stdout, any other path a file opened for
// appending (created with mode 0640). 0, or the errno of the failed open.
// Main thread, before the server threads start.
int accessLogOpen(const char *path);

// Reopens the log under its name, for a rotation (SIGHUP): a file moved away
// keeps what it has and new lines go to a new file of the same name. Nothing
// happens for stdout or when no log is open. 0, or the errno of the failed
// open; the old file is then kept.
int accessLogReopen();

// True while a log is open.
bool accessLogActive();

// Writes the entry's line, when a log is open. Any thread. A failed or short
// write is dropped; the first of a spell of failures is said on stderr.
void accessLogWrite(const AccessLogEntry &entry);

// The status of the line: 200 for C; for E by its reason, 403 an upward
// reference, 404 a file that cannot be opened, 408 a watchdog halt, 400 a
// failed receive of the request, 499 a failed send, 500 anything else (a
// failed filter, a failed control request).
int accessLogStatus(const AccessLogEntry &entry);

// Composes the entry's line, line feed included and no NUL, into out
// (ACCESS_LOG_LINE_SIZE bytes), with the local time and zone of entry.ended;
// its length.
size_t accessLogFormat(const AccessLogEntry &entry, char *out);

// Closes the log (tests; the process otherwise ends with it open).
void accessLogClose();
