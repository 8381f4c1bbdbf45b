// The process's descriptor limit against the clients it serves at once.
#pragma once

#include <cstdint>

// What one client may hold at once: its connection, the file being sent to it,
// and the filter's file or the connection to the worker process that runs it.
constexpr uint64_t DESCRIPTORS_PER_CLIENT = 3;
// Beyond what is open at the start: the listening socket, the audit file, the
// archive and the audit file it copies, the diagnostic queue, and spare.
constexpr uint64_t DESCRIPTOR_RESERVE = 16;

// Clients that fit at once in `limit` descriptors with `open` of them in use
// before any client; UINT32_MAX when the limit is too large to matter.
uint32_t descriptorClientsThatFit(uint64_t limit, uint64_t open);

// Descriptors open in the process now (counted in /proc/self/fd); 0 when unknown.
uint64_t descriptorsOpen();

// A warning about descriptors or memory, on stderr (which needs no descriptor of
// its own, so it gets through when none is left) and on the diagnostic channel.
void descriptorWarn(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Raises the soft descriptor limit as far as maxClients clients need, never
// beyond the hard limit, and returns how many clients fit in it then. When
// maxClients do not, warns on stderr and the diagnostic channel.
//
// The limit is raised no further than that: before every command a filter runs
// (address system) the interpreter closes each descriptor number up to the soft
// limit, one call each, so a command costs about 1.6 ms at a limit of 1,024 and
// 10 ms at 20,000 on the machines measured.
uint32_t descriptorPrepare(uint32_t maxClients);

// At start: counts what is open before any client, then descriptorPrepare.
uint32_t descriptorCheckAtStart(uint32_t maxClients);
