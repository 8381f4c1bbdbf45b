// The Run thread: start-up, the listening sockets and this host's address, and
// then the care of the serving threads' pool (ServingPool), whose threads
// accept connections for themselves: the limits it is held to, and threads that
// could not be started. Once the server begins to close, the listening sockets
// are shut down at once, so that new connects are refused, not left waiting.
#include "net/listener.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "audit/audit.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/notify.h"
#include "core/post.h"
#include "core/startup.h"
#include "core/state.h"
#include "core/text.h"
#include "net/descriptors.h"
#include "net/listen_socket.h"

namespace {

// How often the Run thread looks at the pool and the limits.
constexpr uint32_t TEND_MS = 333;
// After a thread failed to start, the next try comes this much later.
constexpr uint32_t SHORTAGE_RETRY_MS = 50;
// A shortage is one episode, with one line, until none has been seen for this long.
constexpr uint32_t SHORTAGE_EPISODE_GAP_MS = 10000;

ListenSockets listening;
const ServingPool *pool = nullptr;  // set as the Run thread starts
std::atomic<bool> listeningStopped{false};

// Sleeps whole milliseconds, through interruptions.
void listenerSleep(uint32_t ms) {
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void dottedText(uint32_t address, char *out, size_t size) {
    snprintf(out, size, "%d.%d.%d.%d", static_cast<int>(address >> 24), static_cast<int>((address >> 16) & 255),
             static_cast<int>((address >> 8) & 255), static_cast<int>(address & 255));
}

// This host's primary IPv4 address, host byte order: that of the first interface
// that is up, is not a loopback and has an IPv4 address, in the order the system
// lists them; 127.0.0.1 when there is none. (gethostid on Linux gives a hash, not
// an address.)
uint32_t listenerHostAddress() {
    uint32_t found = INADDR_LOOPBACK;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        found = ntohl(reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
        break;
    }
    freeifaddrs(list);
    return found;
}

// The quiescing hook: from the moment a close or a fatal error begins, no
// connection is taken. A shut-down listening socket refuses new connects and
// wakes every thread waiting on it; connections still waiting for their request
// line end with their records.
void listenerStopAccepting() {
    if (listeningStopped.exchange(true)) return;
    for (int i = 0; i < listening.count; ++i) shutdown(listening.fds[i], SHUT_RDWR);
    pool->stopWaiting();
}

// Sets the pool's limit for the client limit: what the descriptor limit fits,
// and the waiting connections' share of what is left.
void listenerApplyLimits(uint32_t maxClients, uint32_t clientsThatFit) {
    uint32_t threads = maxClients < clientsThatFit ? maxClients : clientsThatFit;
    if (threads == 0) threads = 1;
    pool->setLimit(threads);
    pool->setWaitingBound(descriptorsLeftForWaiting(threads));
}

}  // namespace

void runListener(void *servingPool) {
    pool = static_cast<const ServingPool *>(servingPool);
    ServerState &s = serverState;
    time_t now = calendarNow();
    s.startTime = now;
    s.lastAcceptTime = now;
    {
        std::lock_guard<std::mutex> hold(stateLock);
        s.lastIdleTime = now;
        s.lastResetTime = now;
    }
    if (s.auditAny) openAudit();
    uint32_t clientsThatFit = descriptorCheckAtStart(s.maxClients);

    if (listenSocketsOpen(listening) != 0) return;

    if (!s.hostFromOption) dottedText(listenerHostAddress(), s.hostText, sizeof s.hostText);
    if (s.auditAny && auditRecord("P %d %s %s", static_cast<int>(s.transactionCount.load()), s.hostText,
                                  s.portText) != 0) {
        listenSocketsClose(listening);
        return;
    }
    snprintf(s.filterName, sizeof s.filterName, "vlfilter.%d", static_cast<int>(s.port));
    stateSetQuiescingHook(listenerStopAccepting);
    if (s.quiescing) listenerStopAccepting();  // a close that came before the hook
    uint32_t preparedFor = s.maxClients;  // the client limit the descriptor limit was set for
    listenerApplyLimits(preparedFor, clientsThatFit);
    if (pool->start(listening, preparedFor < clientsThatFit ? preparedFor : clientsThatFit) != 0) {
        reportFatal("Unable to start Response thread");
    } else {
        if (s.diagMode) diagPrintf("Waiting for clients\n");
        startupAnnounceListening();
        if (!s.fatalReported) notifyReady();
        postToWindow(UM_REFRESH);
    }

    bool shortSeen = false;
    uint32_t shortTick = 0;
    while (!s.quiescing) {
        if (s.maxClients != preparedFor) {  // changed in the limits dialog
            preparedFor = s.maxClients;
            clientsThatFit = descriptorPrepare(preparedFor);
            listenerApplyLimits(preparedFor, clientsThatFit);
        }
        if (pool->tend()) {
            listenerSleep(TEND_MS);
            continue;
        }
        // A thread could not start (processes or memory short): no failure, the
        // connections wait in the listen queue; one line an episode.
        if (!shortSeen || elapsedMs(shortTick) >= SHORTAGE_EPISODE_GAP_MS)
            descriptorWarn("Response thread cannot start now: waiting for resources\n");
        shortSeen = true;
        shortTick = tickNow();
        listenerSleep(SHORTAGE_RETRY_MS);
    }

    if (s.diagMode) diagPrintf("Run thread closing\n");
    if (s.fatalReported) fatalCloseAudit();
    // The listening sockets stay open, shut down, until the process ends: a
    // serving thread may still hold one in its epoll set, and a closed number
    // could be reused by a file or a connection meanwhile.
}
