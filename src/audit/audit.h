// The audit file vlaudit.<port> and its archive vlarch.<port>.
#pragma once

#include <mutex>

// Serialises all use of the audit file and lastAuditDate; re-entrant because the
// fatal path can run while its holder still holds it.
extern std::recursive_mutex auditLock;

// Opens (creating) the audit file for appending. 0 when open afterwards, 1 when it
// cannot be opened (reportFatal has then run). Takes no lock itself.
int openAudit();

// Closes the audit file if open. Returns 0.
int closeAudit();

// Writes one record, preceded by a day record when due. 0 when written or when
// nothing was written because the file is closed; -1 when a write failed (the
// fatal path has then run). Any thread; never call with stateLock held.
int auditRecord(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Appends the audit file to the archive and starts a fresh one. 0 moved; -1 the
// archive cannot be opened; -2 the audit file cannot be read or the copy failed;
// -3 the server is closing.
int moveAuditToArchive();

// Body of the Archive thread (started by the window for its archive command).
void runArchive(void *unused);

// Test support: forget the open file, file name and day marker.
void auditResetForTest();
