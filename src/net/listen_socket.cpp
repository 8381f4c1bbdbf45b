#include "net/listen_socket.h"

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"

namespace {

// Connections beyond the client limit wait in the listen queue until admitted;
// a short queue makes the kernel drop handshakes in a burst, and the client
// then waits a second or more to try again.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// Seconds a connection may sit without data before accept returns it anyway.
constexpr int DEFER_ACCEPT_SECONDS = 1;

uint32_t retryPause = 5;   // seconds between start-up retries
time_t retryDeadline = 0;  // no retry starts at or after it

// Sleeps whole milliseconds, through interruptions. 0, or -1 when the sleep fails.
int listenSleep(uint32_t ms) {
    struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0)
        if (errno != EINTR) return -1;
    return 0;
}

// True after a pause when the start-up deadline has not been reached yet.
bool retryAllowed() {
    if (calendarNow() >= retryDeadline) return false;
    if (serverState.diagMode) diagPrintf("Pausing for TCP/IP retry\n");
    return listenSleep(retryPause * 1000) == 0;
}

// The one IPv4 socket on all local addresses. The socket, or -1 after the fatal report.
int listenOpenOne() {
    // The socket library needs no start-up call here, so that step always succeeds.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        reportFatal("Socket() call failed, tcperrno()=%d", errno);
        return -1;
    }
    if (serverState.diagMode) diagPrintf("Socket OK: %d\n", fd);
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        reportFatal("SetSockOpt() call failed, tcperrno()=%d", errno);
        close(fd);
        return -1;
    }
    int defer = DEFER_ACCEPT_SECONDS;
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);  // only a saving: no failure
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(serverState.port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    while (bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) < 0) {
        int error = errno;
        if (error == EADDRINUSE) {
            reportFatal("Could not Bind: port already in use");
        } else if (retryAllowed()) {
            continue;
        } else if (error == EADDRNOTAVAIL) {
            reportFatal("Could not Bind: port not available");
        } else {
            reportFatal("Bind() call failed, tcperrno()=%d", error);
        }
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        reportFatal("Listen() call failed, tcperrno()=%d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int listenSocketsOpen(ListenSockets &out) {
    uint32_t wait = serverState.startupWait;
    retryPause = wait >= 1 && wait < 5 ? wait : 5;
    retryDeadline = calendarNow() + static_cast<time_t>(wait);
    out.count = 0;
    int fd = listenOpenOne();
    if (fd < 0) return -1;
    out.fds[out.count++] = fd;
    return 0;
}

void listenSocketsClose(ListenSockets &sockets) {
    for (int i = 0; i < sockets.count; ++i) close(sockets.fds[i]);
    sockets.count = 0;
}
