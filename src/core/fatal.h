// The one path for a condition that stops the server.
#pragma once

constexpr int FATAL_TEXT_SIZE = 356;

// The first fatal error's text; written once, never changed afterwards.
extern char fatalText[FATAL_TEXT_SIZE];

// Records the first fatal error (F and byte-count I records), closes the audit
// file, sets quiescing and posts UM_FATAL with fatalText. Later calls do nothing.
// Any thread; returns, and the caller ends its own work.
void reportFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lines that explain the first fatal error (the interpreter's own report of a
// filter's error), each ended by a line end; empty when it came with none.
constexpr int FATAL_DETAIL_SIZE = 1001;
extern char fatalDetail[FATAL_DETAIL_SIZE];

// reportFatal, with detail kept in fatalDetail when this is the first fatal error.
void reportFatalDetailed(const char *detail, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Closes the audit file after a fatal error: the fatal path's own step, and the
// Run thread's after its loop fails. Headless, no one reads the fatal notice and
// the window closes as soon as UM_FATAL arrives, writing its closing records
// (the byte counts, the Close record) first: the file is then left open for
// them, and that close closes it.
void fatalCloseAudit();
