/*
 * Sends short text datagrams to the socket the service manager names, and nothing when there is
 * none. notifyTakeEnvironment sets the socket, its address and the watchdog period before other
 * threads exist; the senders only read them afterwards, so they take no lock for them. The counts
 * in the status text come from serverState under stateLock. notifyPulse keeps its timing in plain
 * variables and so must stay on one thread, while stoppingSent is atomic because notifyStopping
 * may be called from several.
 */
#include "core/notify.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/state.h"
#include "core/text.h"

namespace {

constexpr uint32_t STATUS_PERIOD_MS = 5000;

// Fixed before any other thread starts.
int notifyFd = -1;
struct sockaddr_un notifyAddress = {};
socklen_t notifyAddressLength = 0;
uint32_t watchdogPeriodMs = 0;  // 0: no pings asked for

std::atomic<bool> stoppingSent{false};

// The Watchdog thread's own.
uint32_t lastPing = 0;
uint32_t lastStatus = 0;
bool pulsed = false;
// Empty at first, so the first pulse finds a difference and sends its status even when notifyReady
// has just sent the same text.
char lastStatusText[200] = "";

// The result of sendto is not looked at: a lost ping or status is made up for only by the next one
// that falls due.
void notifySend(const char *text) {
    if (notifyFd < 0) return;
    // One datagram; a service manager that is gone or busy is not waited for.
    sendto(notifyFd, text, strlen(text), MSG_NOSIGNAL | MSG_DONTWAIT,
           reinterpret_cast<const struct sockaddr *>(&notifyAddress), notifyAddressLength);
}

}  // namespace

void notifyTakeEnvironment() {
    const char *path = getenv("NOTIFY_SOCKET");
    size_t n = path != nullptr ? strlen(path) : 0;
    // At least two characters, since "/" or "@" alone names no socket; fewer than sun_path holds,
    // so a path keeps its zero terminator from the cleared struct.
    if (n >= 2 && n < sizeof notifyAddress.sun_path && (path[0] == '/' || path[0] == '@')) {
        notifyAddress.sun_family = AF_UNIX;
        memcpy(notifyAddress.sun_path, path, n);
        if (path[0] == '@') notifyAddress.sun_path[0] = '\0';  // an abstract name: no terminator counts
        // A path counts its terminator and an abstract name does not: after the offset, "/run/n"
        // adds 6 + 1 bytes and "@vl" adds exactly 3. One byte too many would name a different
        // abstract socket.
        notifyAddressLength = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + n + (path[0] == '/'));
        notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    const char *usec = getenv("WATCHDOG_USEC");
    const char *pid = getenv("WATCHDOG_PID");
    if (notifyFd >= 0 && usec != nullptr) {
        char *end = nullptr;
        unsigned long long interval = strtoull(usec, &end, 10);
        // Without WATCHDOG_PID the interval applies to this process; with another process's number
        // it does not, and no pings are sent.
        bool ours = pid == nullptr || strtol(pid, nullptr, 10) == static_cast<long>(getpid());
        if (end != usec && *end == '\0' && interval > 0 && ours) {
            // Microseconds to milliseconds, halved: 30000000 gives 15000. An interval below 2000
            // would give 0, which means no pings, so it becomes 1.
            unsigned long long half = interval / 2000;
            watchdogPeriodMs = half == 0 ? 1 : half > UINT32_MAX / 2 ? UINT32_MAX / 2 : static_cast<uint32_t>(half);
        }
    }
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
}

void notifyStatusText(char *out, size_t size) {
    const ServerState &s = serverState;
    uint32_t transactions, clients, peak, errors;
    char sent[24];
    {
        // Held only to copy the counts, so that they belong to one moment; the formatting runs
        // after the lock is released.
        std::lock_guard<std::mutex> hold(stateLock);
        transactions = s.transactionCount;
        clients = s.clientCount;
        peak = s.peakClients;
        errors = s.errorCount;
        byteCountText(s.bytesSent, sent);
    }
    snprintf(out, size, "port %s: %u transaction%s, %u client%s (peak %u), %u error%s, %s bytes sent", s.portText,
             transactions, transactions == 1 ? "" : "s", clients, clients == 1 ? "" : "s", peak, errors,
             errors == 1 ? "" : "s", sent);
}

void notifyReady() {
    if (notifyFd < 0) return;
    char message[240];
    char status[200];
    notifyStatusText(status, sizeof status);
    snprintf(message, sizeof message, "READY=1\nSTATUS=%s", status);
    notifySend(message);
}

void notifyStartupWait(const char *reason, uint32_t seconds) {
    if (notifyFd < 0) return;
    char message[400];
    // The next try and a little more for the bind itself.
    unsigned long long extension = (static_cast<unsigned long long>(seconds) + 5) * 1000000ULL;
    snprintf(message, sizeof message, "STATUS=%.300s\nEXTEND_TIMEOUT_USEC=%llu", reason, extension);
    notifySend(message);
}

void notifyStopping() {
    // The exchange lets exactly one of several concurrent callers through to the send.
    if (notifyFd < 0 || stoppingSent.exchange(true)) return;
    notifySend("STOPPING=1");
}

uint32_t notifyPulse() {
    if (notifyFd < 0) return UINT32_MAX;
    uint32_t now = tickNow();
    if (!pulsed) {
        pulsed = true;
        // Dates both times back by the longer period, so that the first call finds the ping and
        // the status due at once. The subtraction is unsigned and may wrap.
        lastPing = lastStatus = now - (watchdogPeriodMs > STATUS_PERIOD_MS ? watchdogPeriodMs : STATUS_PERIOD_MS);
    }
    if (watchdogPeriodMs != 0 && elapsedMsBetween(lastPing, now) >= watchdogPeriodMs) {
        notifySend("WATCHDOG=1");
        lastPing = now;
    }
    if (elapsedMsBetween(lastStatus, now) >= STATUS_PERIOD_MS) {
        // Moved on even when the text turns out unchanged, so the counts are read under stateLock
        // at most once a period.
        lastStatus = now;
        char status[200];
        notifyStatusText(status, sizeof status);
        if (strcmp(status, lastStatusText) != 0) {
            memcpy(lastStatusText, status, sizeof lastStatusText);
            char message[210];
            snprintf(message, sizeof message, "STATUS=%s", status);
            notifySend(message);
        }
    }
    // Neither subtraction goes below zero, as a time that had reached its period was just set to
    // now. With a 15000 ms ping last sent 12000 ms ago and a status just handled, the result is
    // the smaller of 5000 and 3000.
    uint32_t next = STATUS_PERIOD_MS - elapsedMsBetween(lastStatus, now);
    if (watchdogPeriodMs != 0) {
        uint32_t ping = watchdogPeriodMs - elapsedMsBetween(lastPing, now);
        if (ping < next) next = ping;
    }
    return next == 0 ? 1 : next;
}
