// The Run thread: this host's address, and the accept loop that hands each
// connection to a Response thread.
//
// Connections are close-on-exec: a filter may run shell commands, which must
// not inherit any client's connection.
#include "net/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "net/admission.h"
#include "net/descriptors.h"
#include "net/listen_socket.h"
#include "net/transaction.h"
#include "request/response.h"

namespace {

// The admission wait looks again when a client ends, and at the latest after this.
constexpr uint32_t ADMISSION_POLL_MS = 333;
// accept short of descriptors or memory: tried again when a client ends, and at
// the latest after this.
constexpr uint32_t PRESSURE_PAUSE_MS = 50;
// A shortage of descriptors or memory is one episode, with one diagnostic line,
// until none has been seen for this long.
constexpr uint32_t PRESSURE_EPISODE_GAP_MS = 10000;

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

// Failures of accept that belong to one connection, not to the listening socket:
// a peer that gave up while waiting in the backlog, and the network errors that
// Linux passes on from a pending connection. The loop just accepts the next one.
bool listenerTransientError(int error) {
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

// Failures of accept that say the process or the system is short of descriptors
// or memory for now. The pending connection stays queued; it is taken once a
// client ends and gives its descriptors back.
bool listenerPressureError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Tells whether a shortage seen now starts a new episode (and so gets its line).
struct PressureEpisode {
    bool seen = false;
    uint32_t lastTick = 0;  // the latest shortage

    bool starts() {
        bool fresh = !seen || elapsedMs(lastTick) >= PRESSURE_EPISODE_GAP_MS;
        seen = true;
        lastTick = tickNow();
        return fresh;
    }
};

// Undoes the count of a connection that will not be served: it is closed and
// leaves clientCount as endTransaction would have left it.
void listenerDropCounted(int connection) {
    close(connection);
    transactionCountOut();
}

// Accepts connections until something fails. Returns after the fatal report, or
// once an A record it composed has failed to reach the disk (the fatal path has
// then run; its transaction is not served).
//
// Besides the client limit, admission holds clients to those whose descriptors
// fit in the process's limit (clientsThatFit): a client that could not open its
// file, or the filter's, would fail, and the filter's failure stops the server.
// When the client limit changes, the descriptor limit is raised for it as at start.
void listenerAcceptLoop(const ListenSockets &sockets, uint32_t clientsThatFit) {
    ServerState &s = serverState;
    AuditTicket lastAccept = 0;  // the latest A record
    PressureEpisode pressure;
    uint32_t preparedFor = s.maxClients;  // the client limit the descriptor limit was set for
    uint32_t threadLimit = UINT32_MAX;     // what Response threads were last held to
    int nextSocket = 0;                    // the first socket the next accept looks at
    for (;;) {
        if (s.maxClients != preparedFor) {  // changed in the limits dialog
            preparedFor = s.maxClients;
            clientsThatFit = descriptorPrepare(preparedFor);
        }
        if (clientsThatFit == 0) clientsThatFit = 1;
        if (clientsThatFit != threadLimit) responseSetThreadLimit(threadLimit = clientsThatFit);
        uint64_t mark = admissionMark();
        while (s.quiescing || s.clientCount >= s.maxClients || s.clientCount >= clientsThatFit) {
            if (auditTicketFailed(lastAccept)) return;
            if (!s.quiescing && s.clientCount < s.maxClients && pressure.starts())
                descriptorWarn("Clients held at %u by the descriptor limit: waiting for clients to end\n",
                               static_cast<unsigned>(clientsThatFit));
            admissionWait(mark, ADMISSION_POLL_MS);
            mark = admissionMark();
        }

        // The sockets are non-blocking: a connection gone between the poll and
        // the accept must not hold up the other sockets.
        struct pollfd ready[LISTEN_ADDRESS_LIMIT];
        for (int i = 0; i < sockets.count; ++i) ready[i] = {sockets.fds[i], POLLIN, 0};
        if (poll(ready, static_cast<nfds_t>(sockets.count), static_cast<int>(ADMISSION_POLL_MS)) <= 0) continue;
        int fd = -1;  // taken in turn, so that a busy socket cannot starve another
        for (int k = 0; k < sockets.count && fd < 0; ++k) {
            int i = (nextSocket + k) % sockets.count;
            if (ready[i].revents != 0) fd = ready[i].fd, nextSocket = i + 1;
        }
        struct sockaddr_storage peer = {};
        socklen_t peerLength = sizeof peer;
        int connection = accept4(fd, reinterpret_cast<struct sockaddr *>(&peer), &peerLength, SOCK_CLOEXEC);
        if (connection < 0) {
            int error = errno;
            if (listenerTransientError(error) || error == EAGAIN) continue;
            if (listenerPressureError(error)) {
                if (pressure.starts())
                    descriptorWarn("Accept() short of resources, tcperrno()=%d: waiting for clients to end\n", error);
                admissionWait(mark, PRESSURE_PAUSE_MS);
                continue;
            }
            reportFatal("Accept() call failed, tcperrno()=%d", error);
            return;
        }
        if (s.quiescing) {
            close(connection);
            continue;
        }
        TRANSDATA *record = static_cast<TRANSDATA *>(malloc(sizeof(TRANSDATA)));
        if (record == nullptr) {
            diagPrintf("Unable to allocate storage for TRANSDATA\n");
            close(connection);
            continue;
        }

        uint32_t startTick = tickNow();
        s.lastAcceptTime = calendarNow();
        uint32_t number;
        {
            std::lock_guard<std::mutex> hold(stateLock);
            uint32_t clients = ++s.clientCount;
            number = ++s.transactionCount;
            if (clients > s.peakClients) s.peakClients = clients;
        }
        record->socket = connection;
        record->number = number;
        record->serverPort = s.port;
        record->startTick = startTick;
        listenPeerText(peer, record->clientText, sizeof record->clientText, &record->clientAddress);

        // The A record goes on its way to the disk while this thread accepts the
        // next connection; the Response thread waits for it before serving.
        record->acceptTicket = 0;
        if (s.auditAccepts) {
            auditRecordQueued(record->acceptTicket, "A %d %s", static_cast<int>(number), record->clientText);
            if (record->acceptTicket != 0) lastAccept = record->acceptTicket;
        }
        if (responseDispatch(record) != 0) {
            reportFatal("Unable to start Response thread");
            free(record);
            listenerDropCounted(connection);
            return;
        }
        postToWindow(UM_CLIENT_DONE);
    }
}

}  // namespace

void runListener(void *) {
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
    ListenSockets sockets;
    if (listenSocketsOpen(sockets) != 0) return;

    if (!s.hostFromOption) dottedText(listenerHostAddress(), s.hostText, sizeof s.hostText);
    if (s.auditAny && auditRecord("P %d %s %s", static_cast<int>(s.transactionCount.load()), s.hostText,
                                  s.portText) != 0) {
        listenSocketsClose(sockets);
        return;
    }
    snprintf(s.filterName, sizeof s.filterName, "vlfilter.%d", static_cast<int>(s.port));
    if (s.diagMode) diagPrintf("Waiting for clients\n");
    startupAnnounceListening();
    if (!s.fatalReported) notifyReady();
    postToWindow(UM_REFRESH);

    listenerAcceptLoop(sockets, clientsThatFit);

    if (s.diagMode) diagPrintf("Run thread closing\n");
    fatalCloseAudit();  // the loop ends only after a fatal report
    listenSocketsClose(sockets);
}
