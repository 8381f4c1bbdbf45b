// The one process-wide server state: settings, options, run-time flags, counters
// and times, with the lock that guards the counters and the counter resets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "core/byte_count.h"

// hostText holds a host name (at most 253 characters, as DNS allows) or an
// address, and its terminator.
constexpr size_t HOST_TEXT_SIZE = 254;

// The addresses LISTEN named, at most as many as the server listens on.
constexpr int LISTEN_ADDRESS_LIMIT = 16;
struct ListenAddress {
    int family = 0;               // AF_INET or AF_INET6
    unsigned char bytes[16] = {};  // network byte order: 4 bytes for AF_INET
};

// Fields read by other threads without stateLock are atomics (single words read
// whole); writers of the counters still hold stateLock so that readers that need
// several values at once see one moment.
struct ServerState {
    // Settings (persisted in the settings string; see the profile code).
    std::atomic<uint32_t> maxClients{10};
    std::atomic<uint32_t> totalTimeout{600};     // seconds, 0 = no limit
    std::atomic<uint32_t> inactiveTimeout{60};   // seconds, 0 = no limit
    std::atomic<uint32_t> startupWait{600};      // seconds
    std::atomic<uint32_t> warnPercent{75};
    std::atomic<bool> useMenuBar{true};
    std::atomic<bool> auditAccepts{true};
    std::atomic<bool> auditSelectors{false};
    std::atomic<bool> auditCompletions{true};
    std::atomic<bool> auditInfo{true};
    std::atomic<bool> auditErrors{true};
    std::atomic<bool> auditFailures{true};
    std::atomic<bool> auditAny{true};

    // Identity, fixed during start-up.
    uint32_t port = 70;
    char portText[8] = "?";
    char hostText[HOST_TEXT_SIZE] = "?";  // the server's own address, as clients are told it
    char appName[15] = "";
    char filterName[16] = "";

    // Options, set before any other thread starts.
    bool diagMode = false;
    bool traceMode = false;
    bool diagMessages = false;
    bool testMode = false;
    bool hostFromOption = false;  // HOST named hostText; the Run thread keeps it
    // No one sees the window (no display): set at the window's creation, before
    // the server threads start. A fatal error then ends the program.
    bool headless = false;
    uint32_t requestLimit = 0;  // seconds a client has to send its request line; 0 = no limit
    ListenAddress listenAddresses[LISTEN_ADDRESS_LIMIT];  // LISTEN; none: every address
    int listenAddressCount = 0;

    // The request path's options, and the count of connections still sending
    // their request line (not clients yet: clientCount counts those being served).
    bool lazyClose = false;         // LAZYCLOSE: close first, closing record on disk afterwards
    bool keepServing = false;       // KEEPSERVING: a failed filter call ends only its transaction
    uint32_t perClientWaiting = 32; // PERCLIENT: waiting connections allowed from one address
    std::atomic<uint32_t> waitingCount{0};

    // Run-time flags: each only goes from off to on, except archiveActive.
    std::atomic<bool> quiescing{false};
    std::atomic<bool> fatalReported{false};
    std::atomic<bool> archiveActive{false};

    // Counters (written under stateLock).
    std::atomic<uint32_t> transactionCount{0};
    uint32_t transactionBase = 0;
    std::atomic<uint32_t> clientCount{0};
    uint32_t peakClients = 0;
    uint32_t errorCount = 0;
    ByteCount bytesSent;
    ByteCount bytesReceived;

    // Times, calendar seconds.
    std::atomic<time_t> startTime{0};
    std::atomic<time_t> lastAcceptTime{0};
    time_t lastIdleTime = 0;
    time_t lastResetTime = 0;
};

extern ServerState serverState;
extern std::mutex stateLock;

// Sets quiescing and tells the listener (through the hook it installed) to stop
// taking connections at once. Any thread.
void stateBeginQuiescing();
void stateSetQuiescingHook(void (*hook)());

// Recomputes auditAny from the six category flags.
void stateUpdateAuditAny();

// Plain decimal text of a byte count as audit records carry it ("%d" or "%d%06d").
// out must hold at least 24 bytes.
char *byteCountText(const ByteCount &count, char *out);

// What a reset took away, for its I records (written by audit/events.h).
struct CounterReset {
    bool peakReset = false;  // PEAK was reset: oldPeak, at transaction peakNumber
    uint32_t oldPeak = 0;
    uint32_t peakNumber = 0;
    bool bytesReset = false;  // BYTES was reset: the old totals, at transaction bytesNumber
    ByteCount sent, received;
    uint32_t bytesNumber = 0;
};

// Resets one group of counters by name (ALL, PEAK, BYTES, TRANSACTIONS, ERRORS,
// any letter case), filling *reset (when given) with what was taken away. Returns
// 0, or -1 for an unknown name. refresh posts UM_REFRESH. Writes no record: the
// callers that want the I records use auditResetCounter (audit/events.h).
int resetCounter(const char *name, bool refresh, CounterReset *reset = nullptr);

// Takes the byte totals for the record that closes them (the fatal error's, the
// close's), with what was taken in out: a reset of BYTES, as resetCounter does.
void takeByteTotals(CounterReset &out);

// Puts every field back to its start value. For tests that run several servers'
// worth of logic in one process.
void stateResetForTest();
