// Thread start with a chosen stack, and the small thread numbers that index the
// diagnostic line table and identify watchdog entries.
#pragma once

#include <cstddef>
#include <pthread.h>

// Stacks. No thread of the server runs the REXX interpreter (its worker processes
// do, on their main thread's stack). A Response thread holds a transfer block of
// 64 KiB and its request, result and answer texts on its stack: 512 KiB leaves a
// wide margin. The other threads get 256 KiB.
constexpr size_t RESPONSE_STACK_SIZE = 512u << 10;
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
