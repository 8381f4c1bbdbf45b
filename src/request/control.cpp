// Control requests: the filter asks the server for its statistics, an archive
// move, counter resets or an echo; the outcome goes to the client as a text.
// The operation and its diagnostic lines run inside the transaction's fence, the
// send outside it, and the record is the Outcome's (docs/design.md).
#include "request/control.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "audit/audit.h"
#include "audit/events.h"
#include "core/diag.h"
#include "core/text.h"
#include "core/visible.h"
#include "request/answer.h"

namespace {

// The word after an option that takes none: 0 when there is none, else -1 with
// the junk text as the response.
int controlRefuseJunk(char *operands, const char *option, char *response) {
    // Only the first extra word is looked at, and callers run this check before any work, so
    // "MOVEAUDIT now" is answered "Not done: junk 'now' on MOVEAUDIT" and nothing is moved.
    char word[WORD_SIZE];
    nextWord(operands, word);
    if (word[0] == '\0') return 0;
    snprintf(response, CONTROL_TEXT_SIZE, "Not done: junk '%s' on %s", word, option);
    return -1;
}

// The values are copied first and turned into text afterwards, so stateLock is already released
// while the formatting and the diagnostic print run.
int controlStatistics(char *operands, char *response) {
    if (controlRefuseJunk(operands, "STATISTICS", response) != 0) return -1;
    StatisticsSnapshot snapshot;
    controlTakeSnapshot(snapshot);
    composeStatistics(snapshot, calendarNow(), response);
    // The last accept time is in the snapshot but not in the client's text; it shows only here,
    // when diagnostic and test mode are both on.
    if (serverState.diagMode && serverState.testMode) {
        char when[20];
        diagPrintf("Last accept %s\n", formatTimestamp(snapshot.lastAcceptTime, when));
    }
    return 0;
}

int controlMoveAudit(char *operands, char *response) {
    if (controlRefuseJunk(operands, "MOVEAUDIT", response) != 0) return -1;
    int status = moveAuditToArchive();
    // Status 0 is success, -1 means the archive could not be opened, and any other value is
    // reported as a failed copy. The status goes back unchanged, so serveControl records a nonzero
    // one as an error.
    const char *text = status == 0    ? "Audit file moved to archive"
                       : status == -1 ? "Not done: Could not open archive file"
                                      : "Not done: Could not copy audit file";
    snprintf(response, CONTROL_TEXT_SIZE, "%s", text);
    return status;
}

// Takes counter names one at a time until the operands run out. The first refused name ends the
// loop with its status: for "A B X" with X refused, A and B have already been reset, nothing here
// undoes them, and the response names only X.
int controlReset(char *operands, char *response) {
    int resets = 0;
    for (;;) {
        char word[WORD_SIZE];
        nextWord(operands, word);
        if (word[0] == '\0') break;
        int status = auditResetCounter(word, true);
        if (status != 0) {
            snprintf(response, CONTROL_TEXT_SIZE, "Not done: cannot RESET '%s'", word);
            return status;
        }
        ++resets;
    }
    // RESET without a name still returns 0, so it is recorded as a success although the response
    // says that nothing was specified.
    if (resets == 0)
        snprintf(response, CONTROL_TEXT_SIZE, "No resets specified");
    else if (resets == 1)
        snprintf(response, CONTROL_TEXT_SIZE, "Reset completed");
    else
        snprintf(response, CONTROL_TEXT_SIZE, "%d resets completed", resets);
    return 0;
}

// Echoes the rest of the operands, cut to 1000 characters, and passes the filter's own return
// value through as the status. With filterStatus 4 the client still receives the text, but the
// transaction is recorded as a failed CONTROL SAY.
int controlSay(const char *operands, char *response, int filterStatus) {
    snprintf(response, CONTROL_TEXT_SIZE, "%s", operands);
    if (serverState.diagMode) diagPrintVisible("Loopback: ", response, "");
    return filterStatus;
}

// Carries out the option; returns its status and fills the response text.
int controlRun(const char *option, char *operands, char *response, int filterStatus) {
    if (sameText(option, "STATISTICS")) return controlStatistics(operands, response);
    if (sameText(option, "MOVEAUDIT")) return controlMoveAudit(operands, response);
    if (sameText(option, "RESET")) return controlReset(operands, response);
    if (sameText(option, "SAY")) return controlSay(operands, response, filterStatus);
    // A missing option arrives here as an empty word and is refused like an unknown one, with
    // nothing between the quotes.
    snprintf(response, CONTROL_TEXT_SIZE, "Not done: invalid CONTROL option '%s'", option);
    return -1;
}

}  // namespace

void controlTakeSnapshot(StatisticsSnapshot &out) {
    const ServerState &s = serverState;
    // Both copies take their length from the destination, so a smaller source array would be read
    // past its end; the assertion stops the build if the sizes ever differ.
    static_assert(sizeof out.hostText == sizeof s.hostText && sizeof out.portText == sizeof s.portText);
    memcpy(out.hostText, s.hostText, sizeof out.hostText);  // fixed at start-up
    memcpy(out.portText, s.portText, sizeof out.portText);
    out.hostText[sizeof out.hostText - 1] = '\0';
    out.portText[sizeof out.portText - 1] = '\0';
    // Held until the function returns, so a new counter belongs below this line to agree with the
    // others.
    std::lock_guard<std::mutex> hold(stateLock);
    // Counts from the base: a count of 1250 with a base of 1200 reports 50.
    out.transactions = s.transactionCount - s.transactionBase;
    out.errorCount = s.errorCount;
    out.bytesSent = s.bytesSent;
    out.bytesReceived = s.bytesReceived;
    out.clientCount = s.clientCount;
    out.peakClients = s.peakClients;
    out.maxClients = s.maxClients;
    out.totalTimeout = s.totalTimeout;
    out.inactiveTimeout = s.inactiveTimeout;
    out.startupWait = s.startupWait;
    out.lastIdleTime = s.lastIdleTime;
    out.lastAcceptTime = s.lastAcceptTime;
    out.lastResetTime = s.lastResetTime;
    out.startTime = s.startTime;
    out.waitingCount = s.waitingCount;
}

void composeStatistics(const StatisticsSnapshot &s, time_t now, char *out) {
    char transactions[40], errors[40], sent[40], received[40], clients[64], peak[24];
    // One buffer for each time, because all four texts are arguments of the same snprintf call and
    // must exist together.
    char nowText[20], idleText[20], resetText[20], startText[20];
    char bytesText[32];
    char waitingText[80];

    countText(transactions, sizeof transactions, s.transactions, "transaction", "transactions");
    countText(errors, sizeof errors, s.errorCount, "error", "errors");
    // bytesText serves both totals in turn, so the sent text must be built before the next call
    // overwrites it.
    snprintf(sent, sizeof sent, "%s sent", formatBytes(s.bytesSent, bytesText));
    snprintf(received, sizeof received, "%s received", formatBytes(s.bytesReceived, bytesText));
    // A peak of 7 gives the suffix " [peak 7]"; a peak of zero leaves the suffix empty.
    if (s.peakClients != 0)
        snprintf(peak, sizeof peak, " [peak %d]", static_cast<int>(s.peakClients));
    else
        peak[0] = '\0';
    countText(clients, sizeof clients, s.clientCount, "client", "clients", peak);
    countText(waitingText, sizeof waitingText, s.waitingCount, "connection waiting for its request line",
              "connections waiting for their request line");

    // The last line has no CR LF of its own because sendString adds the string end. Text beyond
    // 1000 characters is cut.
    snprintf(out, CONTROL_TEXT_SIZE,
             "----- Server %s [port %s] -----\r\n"
             "%s\r\n%s\r\n%s\r\n%s\r\n%s\r\n"
             "Client limit: %d\r\n"
             "Watchdog timeout: %ds [or %ds idle]                          \r\n"
             "Startup wait timeout: %ds\r\n"
             "\r\n"
             "%s now\r\n"
             "%s last return to idle\r\n"
             "%s last reset request\r\n"
             "%s %s %s started\r\n"
             "%s",
             s.hostText, s.portText, transactions, errors, sent, received, clients,
             static_cast<int>(s.maxClients), static_cast<int>(s.totalTimeout),
             static_cast<int>(s.inactiveTimeout), static_cast<int>(s.startupWait),
             formatTimestamp(now, nowText), formatTimestamp(s.lastIdleTime, idleText),
             formatTimestamp(s.lastResetTime, resetText), formatTimestamp(s.startTime, startText),
             "Vellaro", "1.00", waitingText);
}

void serveControl(Transaction &t, char *rest, int filterStatus, Outcome &outcome) {
    char option[WORD_SIZE];
    nextWord(rest, option);
    upperCase(option);

    char response[CONTROL_TEXT_SIZE];
    int status = 0;
    {
        // The fence covers this block alone, so it is released before the send, which may have to
        // wait for the client.
        TransactionFence fence(t);
        if (!fence.live()) return;  // halted: the watchdog has counted it out; nothing more to do
        // response is not initialised, and it is sent whatever the status, so each path through
        // controlRun, including that of a new option, must fill it.
        status = controlRun(option, rest, response, filterStatus);
    }
    auditEventsWait();  // a RESET's records, queued under the fence, are on disk before the answer

    // A failed send is recorded twice: by sendString, then here.
    int sendErrno = 0;
    int sendStatus = sendString(t, response, outcome, &sendErrno);
    // The operation's own failure takes precedence; the send's result counts only when the
    // operation succeeded. Status 0 below therefore means that both went well.
    if (status == 0) status = sendStatus;

    // The option and the response may repeat the client's words: records show
    // their control characters visibly.
    char shownOption[visibleSize(WORD_SIZE)];
    visibleCopy(shownOption, sizeof shownOption, option);
    const int number = static_cast<int>(t.number);
    if (status == 0) {
        char seconds[16];
        outcome.completed = true;
        // The time is taken after the send, so the seconds include delivering the response.
        outcomeRecord(outcome, "C %d %s Control %s successful\n", number,
                      formatSeconds(seconds, static_cast<int32_t>(elapsedMs(t.startTick))), shownOption);
    } else if (sendStatus == 0) {
        // The operation failed but the client got the response, so the record repeats the reason
        // the client was given.
        ++outcome.errors;
        char shownResponse[AUDIT_LINE_LIMIT + 1];
        outcomeRecord(outcome, "E %d CONTROL %s failed: %s", number, shownOption,
                      visibleCopy(shownResponse, sizeof shownResponse, response));
    } else {
        // Reached whenever the send failed, even if the operation had failed before it; the record
        // then gives the send's error number and not the operation's response.
        ++outcome.errors;
        outcomeRecord(outcome, "E %d Send CONTROL response failed, tcperrno=%d", number, sendErrno);
    }
}
