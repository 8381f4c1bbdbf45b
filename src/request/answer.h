// Text and file answers to the client.
#pragma once

#include <cstddef>

#include "net/transaction.h"

// Sends text and the string end "\r\n.\r\n". 0 when sent; otherwise the failed send's
// negative result, after counting the error and writing its E record. When sendErrno
// is given, it receives the failed send's error number (0 when sent): the caller's
// own record needs it, and errno itself does not survive the counting and record.
int sendString(Transaction &t, const char *text, int *sendErrno = nullptr);

// The FILE answer: options, name check, transfer, end line, records. rest is the
// filter's result after the verb (changed in place); selector is the request's, which
// the records name for a SELECTOR answer. Ends the transaction.
void serveFile(Transaction &t, char *rest, const char *selector);

// The STRING answer. Ends the transaction.
void serveString(Transaction &t, const char *text);

