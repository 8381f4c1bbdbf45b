// Every read and write of a client's connection goes through here. A TLS
// connection (net/tls.h) is handed in beside its socket: its sends, its waits
// and its close go through the TLS layer; nullptr is a plain connection.
// Connections are non-blocking from their accept on; the functions say when the
// socket has nothing to give or no room, and the callers wait as they see fit.
//
// The end of a connection that has been answered is a lingering close: the
// sending side is shut down first, so the client sees the answer end, and input
// the client still sends (the rest of a long line, a data block, an HTTP
// request's headers) is read and thrown away until the client closes too, within
// a bound of bytes and time. A plain close with unread input would make the
// kernel reset the connection and drop the part of the answer not yet sent.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

struct TlsConnection;

// A client's address as text: dotted IPv4 (also for an IPv4 address mapped into
// IPv6) or IPv6 text in its shortest form, with the terminator.
constexpr size_t CLIENT_TEXT_SIZE = INET6_ADDRSTRLEN;

// How much a lingering close reads and how long it waits for the client's close.
constexpr uint32_t LINGER_BYTES = 64 * 1024;
constexpr uint32_t LINGER_MS = 2000;

// Receives what has arrived, without waiting: the bytes (more than 0), 0 when the
// client has closed its side, -1 with errno (EAGAIN when nothing is there yet).
ssize_t connectionReceive(int fd, char *buffer, size_t size);

// Sends what the socket takes now: the bytes sent, or -1 with errno (EAGAIN when
// it is full). more is MSG_MORE when further data follows at once. Over TLS,
// after EAGAIN the same bytes are offered again.
ssize_t connectionSendSome(int fd, TlsConnection *tls, const void *data, size_t length, int more);

// Sends up to count bytes of file straight from the file to the socket: as
// connectionSendSome. Plain, from the file's position (offset is not used);
// over TLS from *offset, which moves on by what was sent (0 at the file's end).
ssize_t connectionSendFile(int fd, TlsConnection *tls, int file, off_t *offset, size_t count);

// Waits until the connection can go on sending (over TLS, it may need to read
// first), or ms have passed. 0, or -1 with errno.
int connectionWaitWritable(int fd, TlsConnection *tls, int ms);

// Closes a connection at once, without a lingering close (one that was never
// answered). A TLS connection is freed first.
void connectionClose(int fd, TlsConnection *tls);

// The address's text (see CLIENT_TEXT_SIZE).
void connectionAddressText(const struct sockaddr_storage &address, char *out, size_t size);

// The local address the client reached, as text. 0, or -1 when it cannot be told.
int connectionLocalText(int fd, char *out, size_t size);

// Connections whose answer is out and that wait for the client's close. One
// set per thread, watched in that thread's epoll set; not shared.
constexpr int LINGER_SET_SIZE = 8;
struct Lingering {
    int fd;
    uint32_t deadlineTick;
    uint32_t budget;  // bytes still to be read and dropped
};
struct LingerSet {
    int epoll = -1;       // where lingering connections are watched (their epoll data is fd | tag)
    uint64_t tag = 0;     // or-ed into the epoll data of each lingering fd
    int count = 0;
    Lingering items[LINGER_SET_SIZE];
};

// Ends an answered connection with a lingering close. When the client has not
// closed yet it joins the set, or, with the set full, is waited for here. A TLS
// connection sends its closing alert first, if the socket takes it at once (no
// wait for the client's), and is freed.
void connectionEnd(LingerSet &set, int fd, TlsConnection *tls);

// Reads and drops what a lingering connection has sent; closes it when the
// client has closed, or its bound is used up.
void lingerReadable(LingerSet &set, int fd);

// Closes lingering connections past their time. Milliseconds until the next is
// due, or -1 when none lingers.
int lingerExpire(LingerSet &set);

// Closes every lingering connection at once.
void lingerCloseAll(LingerSet &set);
