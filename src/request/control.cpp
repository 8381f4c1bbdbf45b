// Placeholder until control requests are written.
#include "request/control.h"

#include "request/answer.h"

void serveControl(Transaction &t, char *, int) {
    sendString(t, "Not done: invalid CONTROL option ''");
    endTransaction(t);
}
