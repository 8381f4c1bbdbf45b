// Control requests: statistics, the archive move, counter resets and the echo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/state.h"
#include "net/transaction.h"

// The values the statistics answer reports, taken from serverState in one hold
// of stateLock so that they agree with one another.
struct StatisticsSnapshot {
    char hostText[HOST_TEXT_SIZE] = "";
    char portText[8] = "";
    uint32_t transactions = 0;  // transactionCount minus transactionBase
    uint32_t errorCount = 0;
    ByteCount bytesSent;
    ByteCount bytesReceived;
    uint32_t clientCount = 0;
    uint32_t peakClients = 0;
    uint32_t maxClients = 0;
    uint32_t totalTimeout = 0;
    uint32_t inactiveTimeout = 0;
    uint32_t startupWait = 0;
    time_t lastIdleTime = 0;
    time_t lastAcceptTime = 0;
    time_t lastResetTime = 0;
    time_t startTime = 0;
    uint32_t waitingCount = 0;  // connections still sending their request line
};

// A response text holds at most 1000 characters.
constexpr size_t CONTROL_TEXT_SIZE = 1001;

// Carries out the CONTROL option in rest (the filter's result after the verb,
// changed in place) and sends the response; what happened goes into outcome,
// for the transaction's one end. filterStatus is what the interpreter call returned.
void serveControl(Transaction &t, char *rest, int filterStatus, Outcome &outcome);

// Takes the statistics snapshot from serverState.
void controlTakeSnapshot(StatisticsSnapshot &out);

// The fourteen lines of the statistics answer, joined by CR LF, without a final
// line end. out must hold CONTROL_TEXT_SIZE bytes.
void composeStatistics(const StatisticsSnapshot &s, time_t now, char *out);
