// Telling the service manager how the server is doing: ready, stopping, a
// status line with the counts, and the watchdog's pings. The datagram protocol
// on $NOTIFY_SOCKET (a path, or an abstract name given as "@name"); without
// the variable every call does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, opens the datagram
// socket, and removes the variables from the environment so that commands the
// server starts do not speak for it. Call in main before any other thread exists.
void notifyTakeEnvironment();

// READY=1 with the first status line. Once serving (the Run thread).
void notifyReady();

// While start-up waits for a bind to be retried: the reason as the status, and
// the start time-out extended past the next try, so that a wait the settings
// allow is not cut short by the service manager. The Run thread.
void notifyStartupWait(const char *reason, uint32_t seconds);

// STOPPING=1, the first time only. Any thread.
void notifyStopping();

// Sends what is due: WATCHDOG=1 at half the service manager's watchdog interval,
// and STATUS= when the counts have changed, every few seconds. Returns the
// milliseconds until something is next due (at least 1), UINT32_MAX when there
// is nothing to tell. The Watchdog thread alone, from its loop.
uint32_t notifyPulse();

// The status line: "port 70: 12 transactions, 1 client (peak 3), 0 errors, 1234 bytes sent" (singular for 1).
void notifyStatusText(char *out, size_t size);
