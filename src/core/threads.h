// Thread start with a chosen stack, and the small thread numbers that index the
// diagnostic line table and identify watchdog entries.
#pragma once

#include <cstddef>
#include <pthread.h>

// Stacks. The REXX interpreter needs far more than a plain C thread: a filter with
// 1,000 nested internal calls needs about 1 MiB. Reserved address space is cheap
// (pages are committed only when touched), so Response threads get 8 MiB, the
// same as the main thread. Threads that never run the interpreter get 256 KiB.
constexpr size_t RESPONSE_STACK_SIZE = 8u << 20;
constexpr size_t SERVICE_STACK_SIZE = 256u << 10;

// Starts body(arg) on a new detached thread with the given stack size. The new
// thread takes the lowest free thread number for its life. Returns 0, or -1 when
// the thread cannot be started.
int startThread(void (*body)(void *), void *arg, size_t stackSize);

// The calling thread's small number (1 for the first thread to ask, usually main).
// A thread not started through startThread gets one at its first call and keeps it.
int currentThreadNumber();

// Hands the calling thread's number back (done automatically for startThread).
void releaseThreadNumber();
