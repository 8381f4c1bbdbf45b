// The call of the site's REXX filter vlfilter.<port>, its output exit, and the
// halt of a filter that the watchdog ends.
//
// The interpreter keeps exit registrations per thread, so each Response thread
// registers the output exit "VELSIO" at its first filter call. The filter's SAY
// and trace lines go through that exit to the diagnostic channel, inside the
// transaction's fence.
//
// Halting: the watchdog signals a thread that is inside the interpreter
// (haltSignalNumber()); the handler asks the interpreter to halt the calling
// thread's program and does nothing else. A halt request that lands just after
// the program has finished would stay pending and halt the thread's next filter,
// so after every signalled run the thread runs a tiny program that takes it up.
#pragma once

#include <cstddef>

#include "net/transaction.h"

constexpr size_t FILTER_RESULT_SIZE = 1001;  // at most 1000 characters of result
constexpr size_t FILTER_ARGUMENT_SIZE = 320;  // "%s %d %d %s": host name (253), port, number, address

// Interpreter return values the server tells apart (negated REXX error numbers).
constexpr int FILTER_NOT_FOUND = -3;  // the program cannot be read
constexpr int FILTER_HALTED = -4;     // the program was halted

// Runs the filter on the calling thread with the three arguments. result (of
// FILTER_RESULT_SIZE bytes) receives the program's result, cut to 1000 bytes and
// at its first NUL; empty when it returned none or failed. Returns what the
// interpreter returned: negative for a REXX error, otherwise 0 or more. Neither
// reports nor records anything: the caller decides, inside the fence.
int filterRun(Transaction &t, const char *argument, const char *selector, const char *search,
              char *result);

// Installs the halt signal's handler. Before any other thread exists.
void filterInstallHaltHandler();

// Takes up a halt request left pending on the calling thread, if any, by running
// a one-line program. Returns what that run returned (FILTER_HALTED when a halt
// was pending, 0 otherwise).
int filterAbsorbHalt();

// The RXSIO exit: SAY and trace lines to the diagnostic channel.
long filterOutputExit(long exitCode, long subfunction, unsigned char *parameterBlock);
