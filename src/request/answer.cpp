// Placeholder until answers are written.
#include "request/answer.h"

int sendString(Transaction &, const char *, int *) { return -1; }
void serveFile(Transaction &t, char *) { endTransaction(t); }
void serveString(Transaction &t, const char *) { endTransaction(t); }
