// The process's descriptor limit against the clients it serves at once.
#pragma once

#include <cstdint>

// What one client may hold at once: its connection, the file being sent to it,
// and its Response thread's connection to the filter worker and halt event.
constexpr uint64_t DESCRIPTORS_PER_CLIENT = 4;
// Beyond what is open at the start: the listening socket, the audit file, the
// archive and the audit file it copies, the diagnostic queue, and spare.
constexpr uint64_t DESCRIPTOR_RESERVE = 16;

// A warning about descriptors or memory, on stderr (which needs no descriptor of
// its own, so it gets through when none is left) and on the diagnostic channel.
void descriptorWarn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Raises the soft descriptor limit to the hard limit and returns how many
// clients fit in it. When maxClients do not, warns on stderr and the diagnostic
// channel. (The filter workers keep the usual limit for themselves: before every
// command a filter runs the interpreter closes each descriptor number below the
// limit, one call each, about 1.6 ms a command at 1,024 and 10 ms at 20,000.)
uint32_t descriptorPrepare(uint32_t maxClients);

// At start: counts what is open before any client, then descriptorPrepare.
uint32_t descriptorCheckAtStart(uint32_t maxClients);

// How many connections waiting for their request line (one descriptor each) fit
// beside `clients` clients: half of what the descriptor limit leaves, the other
// half being room for connections in their lingering close; at least a few.
uint32_t descriptorsLeftForWaiting(uint32_t clients);
