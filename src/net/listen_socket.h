// The listening sockets: the addresses LISTEN named, or every address of the
// host (dual-stack [::], IPv4 alone where the host has no IPv6), or the sockets
// a service manager passed (LISTEN_FDS).
//
// Several serving threads wait on each socket, and the one that loses the race
// for a connection must not block in accept: hence non-blocking. TCP_DEFER_ACCEPT
// lets accept return once the first data is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "core/state.h"

struct ListenSockets { int count = 0; int fds[16]; };
static_assert(LISTEN_ADDRESS_LIMIT == 16, "one socket per LISTEN address");

// Opens, binds and listens on every configured address. 0, or -1 after reportFatal.
//
// Sockets passed by the service manager (listenSocketsTakeEnvironment) are used
// as they are, without binding. Every socket is close-on-exec and non-blocking
// (an accept that finds nothing fails with EAGAIN), whichever way it came.
// Bind failures that waiting may cure (an address not yet on the host) are
// tried again every few seconds until startupWait has passed; headless, each
// retry writes a line to stderr. A port in use or a port the process may not
// bind ends at once.
int listenSocketsOpen(ListenSockets &out);
void listenSocketsClose(ListenSockets &sockets);

// Takes the listening sockets a service manager passed from descriptor 3 on
// (LISTEN_FDS, for this process when LISTEN_PID is its own), and removes
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES from the environment so that
// commands the server starts do not see them. Call in main before any other
// thread exists.
void listenSocketsTakeEnvironment();

// Parses a LISTEN value: an IPv4 address in dotted decimal, or an IPv6 address,
// bare or in brackets ("::1", "[::1]"). False when it is neither.
bool listenAddressParse(const char *text, ListenAddress &out);

