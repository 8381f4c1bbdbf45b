// Records on behalf of core/: the fatal error's, a counter reset's, the close's.
#include "audit/events.h"

#include "core/fatal.h"
#include "core/state.h"

namespace {

// The latest record this thread queued here.
thread_local AuditTicket eventsTicket = 0;

void queueResetRecords(const CounterReset &reset) {
    if (!serverState.auditInfo) return;
    if (reset.peakReset && reset.oldPeak != 0)
        auditRecordQueued(eventsTicket, "I %d Peak clients %li", static_cast<int>(reset.peakNumber),
                          static_cast<long>(reset.oldPeak));
    const ByteCount &s = reset.sent, &r = reset.received;
    if (reset.bytesReset && (s.millions || s.units || r.millions || r.units)) {
        char sentText[24], receivedText[24];
        auditRecordQueued(eventsTicket, "I %d Bytes sent %s received %s", static_cast<int>(reset.bytesNumber),
                          byteCountText(s, sentText), byteCountText(r, receivedText));
    }
}

// The byte totals' I record, closing them: the counts start again from zero.
void queueByteTotals() {
    CounterReset taken;
    takeByteTotals(taken);
    queueResetRecords(taken);
}

// The fatal error's records: F, then the byte totals. Headless, the window
// closes at once on UM_FATAL and writes the Close record to the open file;
// otherwise the file is closed now, once these are written.
void recordFatal(const char *text) {
    if (serverState.auditFailures)
        auditRecordQueued(eventsTicket, "F %d %s", static_cast<int>(serverState.transactionCount.load()), text);
    if (serverState.auditInfo) queueByteTotals();
    if (!serverState.headless) auditCloseLater();
}

void closeAfterFatal() {
    if (!serverState.headless) auditCloseLater();
}

[[maybe_unused]] const bool installed = (auditEventsInstall(), true);

}  // namespace

void auditEventsInstall() { setFatalRecorder(recordFatal, closeAfterFatal); }

int auditResetCounter(const char *name, bool refresh) {
    CounterReset reset;
    int rc = resetCounter(name, refresh, &reset);
    queueResetRecords(reset);
    return rc;
}

void auditRecordClose(const char *errorSuffix) {
    // After a fatal error its byte record is the last: the counts of the
    // transactions that finished since stay in the window only.
    if (!serverState.fatalReported) queueByteTotals();
    if (serverState.auditInfo)
        auditRecordQueued(eventsTicket, "I %d Close%s", static_cast<int>(serverState.transactionCount.load()),
                          errorSuffix);
    auditCloseLater();
}

int auditEventsWait() {
    AuditTicket ticket = eventsTicket;
    eventsTicket = 0;
    return auditWait(ticket);
}
