// The filter worker processes: each Response thread runs its filter calls in a
// worker of its own (vlworker), started ahead of need and reused for call after
// call, so that nothing the interpreter does (a crash, a recursion without end, a
// halt it traps, a command that never returns, memory it keeps) can reach the
// server.
//
// A worker is started with posix_spawn: the server's working folder and
// environment, its descriptors minus everything opened close-on-exec (clients,
// the listening socket, the audit file), an empty signal mask with every signal
// at its default action, and a process group of its own, so that a halt that
// ends it ends the commands its filter started as well. Whatever ends a worker
// (its stop, a kill, the end of the server by any path) ends its group. Its end of a
// SOCK_SEQPACKET pair is its descriptor 3 (request/worker_protocol.h).
//
// Only the thread that owns a FilterWorker uses it; the watchdog's halt reaches
// the process through the transaction's fence, which knows its pid while a call
// is running (docs/design.md).
#pragma once

#include <cstdint>
#include <sys/types.h>

struct FilterWorker {
    pid_t pid = -1;           // -1: none running
    int socket = -1;          // the server's end of the pair
    uint32_t callNumber = 0;  // number of the last call sent
    uint32_t calls = 0;       // calls since this process started
    bool ready = false;       // its READY message has arrived
    long registration = 0;    // the output exit's registration result, from READY
    bool registrationReported = false;
};

// How a worker's process ended.
struct FilterWorkerEnd {
    int signal = 0;      // the signal that ended it, or 0
    int exitStatus = 0;  // its exit status when it exited
};

// The halt's grace: a worker that has not answered this long after its halt was
// asked for is killed.
constexpr int FILTER_HALT_GRACE_MS = 1000;

// The worker executable: $VELLARO_WORKER, else vlworker beside this program,
// else the installed one. Fixed at its first use.
const char *filterWorkerPath();

// Starts a worker. 0, or the error number of the failed start.
int filterWorkerStart(FilterWorker &w);

// Ends a worker that is between calls: closes its socket, which ends it and its
// process group, and reaps it (killing both when it has not ended within the
// grace).
void filterWorkerStop(FilterWorker &w);

// Kills a worker and its process group at once, and reaps it.
void filterWorkerKill(FilterWorker &w, FilterWorkerEnd *end = nullptr);

// Reaps a worker whose socket has reached its end (it has ended or is ending):
// waits up to the grace, then kills it. Fills end with how it ended.
void filterWorkerReap(FilterWorker &w, FilterWorkerEnd *end);

// True for a start's error that says the process or the system is short of
// something for now (processes, memory, descriptors): the start is tried again.
bool filterWorkerShortage(int error);

// Kills every worker running and its process group, at the end of the process
// (any path: a close, a fatal error); no worker starts after it. Any thread.
void filterWorkersEndAll();

// Calls after which a worker is replaced (its memory given back), and how long
// an idle Response thread and its worker are kept. VELLARO_WORKER_CALLS and
// VELLARO_IDLE_SECONDS override them; read once.
uint32_t filterWorkerRecycleCalls();
uint32_t filterWorkerIdleSeconds();
