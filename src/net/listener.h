// The Run thread: listens on the port and tends the pool of serving threads.
#pragma once

#include <cstdint>

struct ListenSockets;

// What serves the connections the Run thread listens for: the serving threads,
// which accept for themselves, and the reception of request lines that are not
// in yet (request/response.h, request/reception.h). The Run thread starts the
// pool, keeps it to its limits and stops the waiting connections at a close.
struct ServingPool {
    int (*start)(const ListenSockets &sockets, uint32_t threads);  // 0, or -1
    void (*setLimit)(uint32_t threads);
    bool (*tend)();  // false when a thread could not start: tried again later
    void (*setWaitingBound)(uint32_t connections);
    void (*stopWaiting)();
};

// Body of the Run thread; pool: the const ServingPool * that serves, alive for
// the life of the process.
void runListener(void *pool);
