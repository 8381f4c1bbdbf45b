// The listening sockets.
//
// Sockets are close-on-exec: a filter may run shell commands, which must not
// inherit a listening socket.
#include "net/listen_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/notify.h"
#include "core/startup.h"
#include "core/text.h"

namespace {

// Connections beyond the client limit wait in the listen queue until admitted;
// a short queue makes the kernel drop handshakes in a burst, and the client
// then waits a second or more to try again.
constexpr int LISTEN_BACKLOG = SOMAXCONN;
// Seconds a connection may sit without data before accept returns it anyway:
// accept then usually finds the whole request line already there.
constexpr int DEFER_ACCEPT_SECONDS = 1;
// The first descriptor a service manager passes.
constexpr int PASSED_FD_START = 3;
// Text of an address and port: "[" IPv6 "]:" port.
constexpr size_t ENDPOINT_TEXT_SIZE = INET6_ADDRSTRLEN + 10;

// Sockets passed by the service manager, taken from the environment at start.
int passedCount = 0;
bool passedTooMany = false;

struct BindTarget {
    struct sockaddr_storage address;
    socklen_t length;
    bool v6Only;  // IPV6_V6ONLY for an IPv6 socket
};

struct RetryClock {
    uint32_t pause = 5;     // seconds between retries
    time_t deadline = 0;    // no retry starts at or after it
};

// Sleeps whole seconds, through interruptions. 0, or -1 when the sleep fails.
int listenSleep(uint32_t seconds) {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) != 0)
        if (errno != EINTR) return -1;
    return 0;
}

// "[::1]:70", "127.0.0.1:70".
void endpointText(const struct sockaddr_storage &address, char *out, size_t size) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const struct sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
        snprintf(out, size, "[%s]:%u", host, port);
    } else {
        const auto &a = reinterpret_cast<const struct sockaddr_in &>(address);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
        snprintf(out, size, "%s:%u", host, port);
    }
}

BindTarget targetFor(const ListenAddress &address, uint16_t port, bool v6Only) {
    BindTarget t = {};
    if (address.family == AF_INET6) {
        auto &a = reinterpret_cast<struct sockaddr_in6 &>(t.address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        memcpy(&a.sin6_addr, address.bytes, 16);
        t.length = sizeof a;
    } else {
        auto &a = reinterpret_cast<struct sockaddr_in &>(t.address);
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        memcpy(&a.sin_addr, address.bytes, 4);
        t.length = sizeof a;
    }
    t.v6Only = v6Only;
    return t;
}

// True after a pause when the start-up deadline has not been reached yet.
// Headless, the retry is announced on stderr: no one sees the window.
bool retryAllowed(const RetryClock &clock, const char *endpoint, int error) {
    if (calendarNow() >= clock.deadline) return false;
    if (serverState.diagMode) diagPrintf("Pausing for TCP/IP retry\n");
    char reason[ENDPOINT_TEXT_SIZE + 100];
    snprintf(reason, sizeof reason, "Could not Bind %s (%s): trying again in %u s", endpoint, strerrordesc_np(error),
             static_cast<unsigned>(clock.pause));
    if (serverState.headless) startupStderrLine("%s", reason);
    notifyStartupWait(reason, clock.pause);
    return listenSleep(clock.pause) == 0;
}

// Close-on-exec and non-blocking. 0, or -1.
int prepareDescriptor(int fd) {
    int fdFlags = fcntl(fd, F_GETFD);
    int flags = fcntl(fd, F_GETFL);
    if (fdFlags < 0 || flags < 0) return -1;
    if (fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    return 0;
}

// Reports a failed bind of endpoint. Errors that waiting may cure are retried
// (true: try again).
bool bindFailed(const RetryClock &clock, const char *endpoint, uint16_t port, int error) {
    if (error == EADDRINUSE) {
        reportFatal("Could not Bind %s: port already in use", endpoint);
    } else if (error == EACCES && port < 1024) {
        reportFatal("Could not Bind %s: permission denied: port %u is below 1024, which needs CAP_NET_BIND_SERVICE",
                    endpoint, static_cast<unsigned>(port));
    } else if (error == EACCES) {
        reportFatal("Could not Bind %s: permission denied", endpoint);
    } else if (retryAllowed(clock, endpoint, error)) {
        return true;
    } else if (error == EADDRNOTAVAIL) {
        reportFatal("Could not Bind %s: address not available", endpoint);
    } else {
        reportFatal("Bind() call failed for %s, tcperrno()=%d", endpoint, error);
    }
    return false;
}

// Opens, binds and listens on one address. The socket, -1 after the fatal
// report, or -2 when the host has no such address family (nothing reported).
int openOne(const BindTarget &target, const RetryClock &clock) {
    char endpoint[ENDPOINT_TEXT_SIZE];
    endpointText(target.address, endpoint, sizeof endpoint);
    int family = target.address.ss_family;
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT) return -2;
        reportFatal("Socket() call failed, tcperrno()=%d", errno);
        return -1;
    }
    if (serverState.diagMode) diagPrintf("Socket OK: %d\n", fd);
    int on = 1;
    int v6Only = target.v6Only ? 1 : 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0 ||
        (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only) < 0)) {
        reportFatal("SetSockOpt() call failed, tcperrno()=%d", errno);
        close(fd);
        return -1;
    }
    int defer = DEFER_ACCEPT_SECONDS;
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer);  // only a saving: no failure
    uint16_t port = static_cast<uint16_t>(serverState.port);
    while (bind(fd, reinterpret_cast<const struct sockaddr *>(&target.address), target.length) < 0) {
        if (bindFailed(clock, endpoint, port, errno)) continue;
        close(fd);
        return -1;
    }
    if (listen(fd, LISTEN_BACKLOG) < 0) {
        reportFatal("Listen() call failed for %s, tcperrno()=%d", endpoint, errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The sockets the service manager passed, checked to be listening TCP sockets.
int adoptPassed(ListenSockets &out) {
    if (passedTooMany) {
        reportFatal("More than %d listening sockets passed (LISTEN_FDS)", LISTEN_ADDRESS_LIMIT);
        return -1;
    }
    for (int i = 0; i < passedCount; ++i) {
        int fd = PASSED_FD_START + i;
        int type = 0, listening = 0;
        socklen_t size = sizeof type;
        struct sockaddr_storage local = {};
        socklen_t localSize = sizeof local;
        bool stream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
        size = sizeof listening;
        bool accepting = getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 1;
        bool inet = getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localSize) == 0 &&
                    (local.ss_family == AF_INET || local.ss_family == AF_INET6);
        if (!stream || !accepting || !inet) {
            reportFatal("Passed descriptor %d is not a listening TCP socket (LISTEN_FDS)", fd);
            return -1;
        }
        if (prepareDescriptor(fd) != 0) {
            reportFatal("SetSockOpt() call failed, tcperrno()=%d", errno);
            return -1;
        }
        if (serverState.diagMode) {
            char endpoint[ENDPOINT_TEXT_SIZE];
            endpointText(local, endpoint, sizeof endpoint);
            diagPrintf("Passed socket %d on %s\n", fd, endpoint);
        }
        out.fds[out.count++] = fd;
    }
    return 0;
}

// What to bind: the LISTEN addresses, or [::] dual-stack. An IPv6 wildcard
// accepts IPv4 too unless an IPv4 address is named beside it (which it would
// otherwise take); a particular IPv6 address only ever takes IPv6.
int bindTargets(BindTarget *targets) {
    const ServerState &s = serverState;
    uint16_t port = static_cast<uint16_t>(s.port);
    if (s.listenAddressCount == 0) {
        ListenAddress any = {};
        any.family = AF_INET6;  // in6addr_any: all zeros
        targets[0] = targetFor(any, port, false);
        return 1;
    }
    bool anyIpv4 = false;
    for (int i = 0; i < s.listenAddressCount; ++i) anyIpv4 = anyIpv4 || s.listenAddresses[i].family == AF_INET;
    for (int i = 0; i < s.listenAddressCount; ++i) {
        const ListenAddress &a = s.listenAddresses[i];
        bool wildcard = a.family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(reinterpret_cast<const in6_addr *>(a.bytes));
        targets[i] = targetFor(a, port, !wildcard || anyIpv4);
    }
    return s.listenAddressCount;
}

}  // namespace

int listenSocketsOpen(ListenSockets &out) {
    out.count = 0;
    if (passedCount > 0 || passedTooMany) {
        if (serverState.listenAddressCount > 0 && serverState.headless)
            startupStderrLine("LISTEN is not used: the service manager passed the listening sockets");
        if (adoptPassed(out) == 0) return 0;
        out.count = 0;  // passed descriptors are not this process's to close
        return -1;
    }
    RetryClock clock;
    uint32_t wait = serverState.startupWait;
    clock.pause = wait >= 1 && wait < 5 ? wait : 5;
    clock.deadline = calendarNow() + static_cast<time_t>(wait);

    BindTarget targets[LISTEN_ADDRESS_LIMIT];
    int count = bindTargets(targets);
    for (int i = 0; i < count; ++i) {
        int fd = openOne(targets[i], clock);
        if (fd == -2 && serverState.listenAddressCount == 0) {
            // No IPv6 on this host: every IPv4 address alone.
            if (serverState.diagMode) diagPrintf("No IPv6: listening on IPv4 only\n");
            ListenAddress any = {};
            any.family = AF_INET;
            fd = openOne(targetFor(any, static_cast<uint16_t>(serverState.port), false), clock);
        }
        if (fd == -2) {
            char endpoint[ENDPOINT_TEXT_SIZE];
            endpointText(targets[i].address, endpoint, sizeof endpoint);
            reportFatal("Could not Bind %s: no IPv6 on this host", endpoint);
        }
        if (fd < 0) {
            listenSocketsClose(out);
            return -1;
        }
        out.fds[out.count++] = fd;
    }
    return 0;
}

void listenSocketsClose(ListenSockets &sockets) {
    for (int i = 0; i < sockets.count; ++i) close(sockets.fds[i]);
    sockets.count = 0;
}

void listenSocketsTakeEnvironment() {
    const char *pid = getenv("LISTEN_PID");
    const char *fds = getenv("LISTEN_FDS");
    if (pid != nullptr && fds != nullptr) {
        char *end = nullptr;
        long owner = strtol(pid, &end, 10);
        bool pidValid = end != pid && *end == '\0' && owner == static_cast<long>(getpid());
        long n = strtol(fds, &end, 10);
        bool countValid = end != fds && *end == '\0' && n > 0;
        if (pidValid && countValid) {
            if (n > LISTEN_ADDRESS_LIMIT) {
                passedTooMany = true;
            } else {
                passedCount = static_cast<int>(n);
            }
        }
    }
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
}

bool listenAddressParse(const char *text, ListenAddress &out) {
    char bare[INET6_ADDRSTRLEN + 2];
    size_t n = strlen(text);
    if (n >= sizeof bare) return false;
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        memcpy(bare, text + 1, n - 2);
        bare[n - 2] = '\0';
        if (inet_pton(AF_INET6, bare, out.bytes) != 1) return false;
        out.family = AF_INET6;
        return true;
    }
    if (inet_pton(AF_INET, text, out.bytes) == 1) {
        out.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text, out.bytes) == 1) {
        out.family = AF_INET6;
        return true;
    }
    return false;
}
