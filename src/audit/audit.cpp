// Placeholder until the audit log is written.
#include "audit/audit.h"

std::recursive_mutex auditLock;

int openAudit() { return 0; }
int closeAudit() { return 0; }
int auditRecord(const char *, ...) { return 0; }
int moveAuditToArchive() { return -2; }
void runArchive(void *) {}
void auditResetForTest() {}
