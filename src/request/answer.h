// Text and file answers to the client.
#pragma once

#include <cstddef>

#include "net/transaction.h"

// Sends text and the string end "\r\n.\r\n". 0 when sent; otherwise the failed send's
// negative result, with the error counted and its E record in the outcome. When
// sendErrno is given, it receives the failed send's error number (0 when sent).
int sendString(Transaction &t, const char *text, Outcome &outcome, int *sendErrno = nullptr);

// The FILE answer: options, name check, transfer, end line. rest is the filter's
// result after the verb (changed in place); selector is the request's, which the
// records name for a SELECTOR answer. What happened goes into outcome, for the
// transaction's one end.
void serveFile(Transaction &t, char *rest, const char *selector, Outcome &outcome);

// The STRING answer, as serveFile.
void serveString(Transaction &t, const char *text, Outcome &outcome);

// A failed filter call (an interpreter error, a result that makes no sense): the
// fatal error with the text, or, with KEEPSERVING, the end of this transaction
// alone: one Gopher error line to the client and the text as its E record.
void answerFilterFailure(Transaction &t, Outcome &outcome, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

