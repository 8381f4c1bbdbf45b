// Serving threads: each accepts connections for itself and serves one
// transaction at a time, from the request line through the filter call to the
// answer, and is then reused for the next one.
#pragma once

#include <cstdint>

#include "net/listen_socket.h"

// Starts the pool on the listening sockets (kept open for the process's life),
// with at most `threads` threads, and the reception thread. 0, or -1 when the
// reception cannot be set up.
int responseStartPool(const ListenSockets &sockets, uint32_t threads);

// The most serving threads there may be at once, which is the most clients
// served at once: the client limit, or fewer when the descriptor limit fits fewer.
void responseSetLimit(uint32_t threads);

// Starts a thread when the pool has none idle, or the latest start failed, and
// the limit allows. False when a start failed (a shortage of processes or
// memory: the caller tries again later).
bool responseTend();
