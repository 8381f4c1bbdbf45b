// Control requests: statistics, the archive move, counter resets and the echo.
#pragma once

#include <ctime>

#include "core/state.h"
#include "net/transaction.h"

// Carries out the CONTROL option in rest (the filter's result after the verb,
// changed in place), sends the response, writes the C or E record and ends the
// transaction. filterStatus is what the interpreter call returned.
void serveControl(Transaction &t, char *rest, int filterStatus);
