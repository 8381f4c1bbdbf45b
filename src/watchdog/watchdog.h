// The watchdog: ends transactions that last too long in total or stay idle too long.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

struct Transaction;

// Guards the watchdog's list; exists from program start, before any watchdogAdd.
extern std::mutex watchdogLock;

// Registers the calling Response thread's transaction.
void watchdogAdd(Transaction &t);

// Removes the calling thread's entry, if any.
void watchdogRemove();

// Seconds between checks for the given limits (requestLimit: the REQUESTLIMIT
// option, 0 for none).
uint32_t watchdogCheckInterval(uint32_t inactiveTimeout, uint32_t totalTimeout, uint32_t requestLimit);

// One look at every registered transaction at calendar time now, halting those
// over a limit. A transaction still waiting for its request line after more than
// serverState.requestLimit seconds (when that is not 0) is halted as an inactive
// one. Returns the number of entries examined, or -1 when nothing was looked at
// (no limit set, or no transaction registered).
int watchdogCheck(time_t now);

// Body of the Watchdog thread.
void runWatchdog(void *unused);
