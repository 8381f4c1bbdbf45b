// The one path for a condition that stops the server.
#pragma once

constexpr int FATAL_TEXT_SIZE = 356;

// The first fatal error's text; written once, never changed afterwards.
extern char fatalText[FATAL_TEXT_SIZE];

// Takes the first fatal error: sets quiescing, hands the text to the fatal
// recorder (its F and byte-count records) and posts UM_FATAL with fatalText.
// Later calls do nothing. Any thread, any lock but stateLock held; returns, and
// the caller ends its own work.
void reportFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// What writes the fatal error's records (audit/events.cpp installs it); called
// once, with quiescing already set. It must not wait for the disk: reportFatal
// runs under the locks of its callers.
// `closer` is fatalCloseAudit's step.
using FatalRecorder = void (*)(const char *text);
void setFatalRecorder(FatalRecorder recorder, void (*closer)());

// Lines that explain the first fatal error (the interpreter's own report of a
// filter's error), each ended by a line end; empty when it came with none.
constexpr int FATAL_DETAIL_SIZE = 1001;
extern char fatalDetail[FATAL_DETAIL_SIZE];

// reportFatal, with detail kept in fatalDetail when this is the first fatal error.
void reportFatalDetailed(const char *detail, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Closes the audit file after a fatal error, without waiting for the disk: the
// fatal path's own step, and the Run thread's after its loop fails. Headless, no
// one reads the fatal notice and the window closes as soon as UM_FATAL arrives,
// writing its closing records (the Close record) first: the file is then left
// open for them, and that close closes it.
void fatalCloseAudit();
