// Response threads: each serves one transaction at a time, from the request line
// through the filter call to the answer, and is then reused for the next one.
#pragma once

#include "net/transaction.h"

#include <cstdint>

// Hands an accepted connection to an idle Response thread, starting a new one
// when none is idle. The record then belongs to that thread. 0, or -1 when no
// thread could be started (the record and connection are still the caller's).
//
// A thread holds descriptors of its own (its worker's connection, its halt
// event) whether it serves or waits, and one whose client has just ended is
// busy a moment longer: so threads, not only clients, are held to what the
// descriptor limit fits. At the thread limit a dispatch waits for a thread to
// come free (for up to about twice the halt's grace, then starts one anyway).
int responseDispatch(TRANSDATA *record);

// The most Response threads there may be at once (the clients that fit in the
// descriptor limit); UINT32_MAX for no limit.
void responseSetThreadLimit(uint32_t threads);
