// Response threads: each serves one transaction at a time, from the request line
// through the filter call to the answer, and is then reused for the next one.
#pragma once

#include "net/transaction.h"

// Hands an accepted connection to an idle Response thread, starting a new one
// when none is idle. The record then belongs to that thread. 0, or -1 when no
// thread could be started (the record and connection are still the caller's).
int responseDispatch(TRANSDATA *record);
