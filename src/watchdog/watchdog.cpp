// Placeholder until the watchdog is written.
#include "watchdog/watchdog.h"

std::mutex watchdogLock;

void watchdogAdd(Transaction &) {}
void watchdogRemove() {}
uint32_t watchdogCheckInterval(uint32_t, uint32_t) { return 20; }
void runWatchdog(void *) {}
