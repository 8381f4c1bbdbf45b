/*
 * Moves bytes between the server and a client's socket, directly or through TLS, and ends
 * connections without cutting off the last answer. The send functions may take only part of the
 * data, and connectionWaitWritable waits before another try. connectionEnd closes its own side and
 * drops what the client still sends; a client that is not finished goes into a LingerSet. The
 * set's owner then calls lingerReadable when a socket has input and lingerExpire to close overdue
 * ones and learn how long it may wait.
 */
#include "net/connection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "core/text.h"
#include "net/tls.h"

ssize_t connectionReceive(int fd, char *buffer, size_t size) {
    for (;;) {
        ssize_t n = recv(fd, buffer, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t connectionSendSome(int fd, TlsConnection *tls, const void *data, size_t length, int more) {
    if (tls != nullptr) {
        int error = 0;
        ssize_t n = tlsSendSome(tls, data, length, &error);
        // The TLS layer reports its error through a parameter; copying it to errno lets callers
        // test both kinds of connection alike.
        if (n < 0) errno = error;
        return n;
    }
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that
        // could end the process.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT | more);
        if (n >= 0 || errno != EINTR) return n;
    }
}

ssize_t connectionSendFile(int fd, TlsConnection *tls, int file, off_t *offset, size_t count) {
    if (tls != nullptr) {
        int error = 0;
        ssize_t n = tlsSendFile(tls, file, offset, count, &error);
        if (n < 0) errno = error;
        return n;
    }
    for (;;) {
        ssize_t n = sendfile(fd, file, nullptr, count);
        if (n >= 0 || errno != EINTR) return n;
    }
}

int connectionWaitWritable(int fd, TlsConnection *tls, int ms) {
    // TLS may have to read before it can write, so tlsWants chooses the events. A timeout or a
    // signal also returns 0, which therefore means try again, not that the socket is writable.
    struct pollfd p = {fd, tls != nullptr ? tlsWants(tls) : static_cast<short>(POLLOUT), 0};
    if (poll(&p, 1, ms) < 0 && errno != EINTR) return -1;
    return 0;
}

void connectionClose(int fd, TlsConnection *tls) {
    tlsClose(tls);
    close(fd);
}

void connectionAddressText(const struct sockaddr_storage &address, char *out, size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    if (address.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const struct sockaddr_in &>(address);
        uint32_t a = ntohl(v4.sin_addr.s_addr);
        snprintf(out, size, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    } else if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const struct sockaddr_in6 &>(address);
        // An IPv4 client on an IPv6 socket has its address in the last four of the 16 bytes; it is
        // printed in dotted form, as on an IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            const uint8_t *b = v6.sin6_addr.s6_addr + 12;
            snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        } else if (inet_ntop(AF_INET6, &v6.sin6_addr, out, static_cast<socklen_t>(size)) == nullptr) {
            out[0] = '\0';
        }
    }
}

int connectionLocalText(int fd, char *out, size_t size) {
    struct sockaddr_storage local = {};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &length) != 0) return -1;
    connectionAddressText(local, out, size);
    return out[0] != '\0' ? 0 : -1;
}

namespace {

// Reads and drops what is there. True when the connection is done with: the
// client has closed, the socket failed, or the budget is spent.
bool lingerDrain(int fd, uint32_t &budget) {
    char sink[4096];
    for (;;) {
        ssize_t n = connectionReceive(fd, sink, sizeof sink);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
        // Ending at >= also keeps the unsigned subtraction below from wrapping round.
        if (static_cast<uint32_t>(n) >= budget) return true;
        budget -= static_cast<uint32_t>(n);
    }
}

void lingerRemoveAt(LingerSet &set, int i) {
    close(set.items[i].fd);
    // The last item fills the gap, so order is not kept, and a loop that removes item i must look
    // at i again.
    set.items[i] = set.items[--set.count];
}

}  // namespace

void connectionEnd(LingerSet &set, int fd, TlsConnection *tls) {
    tlsClose(tls);
    // Sends the end of the stream but keeps reading. Closing with unread input would make TCP send
    // a reset, which can destroy an answer the client has not read yet.
    shutdown(fd, SHUT_WR);
    uint32_t budget = LINGER_BYTES;
    if (lingerDrain(fd, budget)) {
        close(fd);
        return;
    }
    if (set.epoll >= 0 && set.count < LINGER_SET_SIZE) {
        struct epoll_event event = {};
        event.events = EPOLLIN | EPOLLRDHUP;
        // The descriptor takes the low 32 bits, so tag must leave them zero for it to be read
        // back.
        event.data.u64 = set.tag | static_cast<uint32_t>(fd);
        if (epoll_ctl(set.epoll, EPOLL_CTL_ADD, fd, &event) == 0) {
            set.items[set.count++] = Lingering{fd, tickNow() + LINGER_MS, budget};
            return;
        }
    }
    // No room to wait aside: wait here, within the same bounds.
    uint32_t start = tickNow();
    // This blocks the caller. The budget carries over from the first drain, and elapsedMs rounds
    // to 50 ms, so the wait may end up to 25 ms early.
    for (;;) {
        uint32_t spent = elapsedMs(start);
        if (spent >= LINGER_MS) break;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(LINGER_MS - spent)) < 0 && errno != EINTR) break;
        if (lingerDrain(fd, budget)) break;
    }
    close(fd);
}

void lingerReadable(LingerSet &set, int fd) {
    for (int i = 0; i < set.count; ++i) {
        if (set.items[i].fd != fd) continue;
        if (lingerDrain(fd, set.items[i].budget)) lingerRemoveAt(set, i);
        return;
    }
}

int lingerExpire(LingerSet &set) {
    int next = -1;
    uint32_t now = tickNow();
    for (int i = 0; i < set.count;) {
        // The signed difference stays right when the tick wraps: a deadline of 5 seen at
        // 4294967290 leaves 11 ms.
        int32_t left = static_cast<int32_t>(set.items[i].deadlineTick - now);
        if (left <= 0) {
            lingerRemoveAt(set, i);
            continue;
        }
        if (next < 0 || left < next) next = left;
        ++i;
    }
    // With nothing left in the set this is -1, which poll and epoll_wait take as no time limit.
    return next;
}

void lingerCloseAll(LingerSet &set) {
    while (set.count > 0) lingerRemoveAt(set, set.count - 1);
}
