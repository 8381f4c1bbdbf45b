// The audit records that the server's ground floor (core/) asks for without
// knowing the audit file: the fatal error's F and byte-count records, the I
// records of a counter reset, and the close's records. Kept apart so that core/
// includes nothing above itself: the fatal path reaches this module through the
// recorder it installs (core/fatal.h).
//
// None of these waits for the disk: they run on the window's thread and under
// the fence and watchdog locks. Their records are queued, and a thread that must
// see them on disk waits with auditEventsWait once it holds no lock (the lock
// order and the audit promise: docs/design.md).
#pragma once

#include "audit/audit.h"

// Installs the fatal path's recorder. Done before any thread starts (and by the
// static initialiser of this module, so any program that links it has it).
void auditEventsInstall();

// Resets counters as resetCounter does (same names, same result) and queues the
// I records of what was reset, when auditInfo is on.
int auditResetCounter(const char *name, bool refresh);

// Queues the close's records, the byte totals (unless the fatal path already
// wrote them) and "I %d Close%s" with the error suffix, then closes the audit
// file once they are written.
void auditRecordClose(const char *errorSuffix);

// Waits for the records this thread queued through this module. 0, or -1 when
// one of them failed (the fatal path has then run).
int auditEventsWait();
