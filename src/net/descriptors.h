// The process's descriptor limit against the client limit.
#pragma once

#include <cstdint>

// What one client may hold at once: its connection, the file being sent to it
// and the connection to the worker process that runs its filter.
constexpr uint64_t DESCRIPTORS_PER_CLIENT = 3;
// Beyond what is open at the check: the listening socket, the audit file, the
// archive and the audit file it copies, the diagnostic queue, and spare.
constexpr uint64_t DESCRIPTOR_RESERVE = 16;

// The soft and hard limits on open descriptors, as the process found them.
struct DescriptorLimits {
    uint64_t soft = 0;
    uint64_t hard = 0;
};

// Raises the soft descriptor limit to the hard one. The limits as they were
// before; soft and hard 0 when they cannot be read.
DescriptorLimits descriptorRaiseLimit();

// Descriptors needed to serve maxClients clients at once, with `open` open now.
uint64_t descriptorsNeeded(uint32_t maxClients, uint64_t open);

// Descriptors open in the process now (counted in /proc/self/fd); 0 when unknown.
uint64_t descriptorsOpen();

// At start: raises the limit and, when maxClients clients cannot fit in it,
// warns on stderr and the diagnostic channel. True when they fit.
bool descriptorCheckAtStart(uint32_t maxClients);
