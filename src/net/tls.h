// TLS on the Gopher port: the certificates, the split between TLS and plain
// connections by their first byte, and one TLS connection over a non-blocking
// socket.
//
// The certificates are loaded into a set of contexts (one per certificate,
// the default first). A reload builds a new set and swaps it in; a connection
// keeps the set it started with until it ends, so a handshake in progress is
// never pulled from under its feet.
//
// A connection is driven by its owner: tlsHandshake, tlsReceive and the sends
// never block; when one cannot go on it says so with TLS_WANT_READ or
// TLS_WANT_WRITE (or EAGAIN and tlsWants) and is called again once the socket
// is ready that way. Nothing here logs: failures come back as a status and a
// text for the caller's record.
//
// A connection's way through the reception, in order: from a trusted peer the
// PROXY header (net/proxy_header.h) and nothing past it; then the first byte
// of what follows, where tlsFirstByteIsHandshake decides; for TLS, tlsOpen
// with whatever was read beyond the header, tlsHandshake whenever the socket is
// ready the way it asked (tlsSocketReceived tells whether bytes came in, for
// the inactive limit), tlsReceive for the request line; the answer through
// tlsSendSome and tlsSendFile; at the end tlsClose, which sends the closing
// alert, and then the usual lingering close of the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// One certificate: `TLS certfile keyfile` (no name: the default), or
// `TLS name certfile keyfile` (chosen when the client asks for that name).
struct TlsCertificate {
    std::string name;
    std::string certFile;  // PEM: the certificate, then any intermediates
    std::string keyFile;   // PEM: its private key
};

// The default is the unnamed certificate, or the first when all have names.
struct TlsSettings {
    std::vector<TlsCertificate> certificates;
};

enum TlsStep {
    TLS_DONE,        // the handshake is complete
    TLS_WANT_READ,   // call again when the socket is readable
    TLS_WANT_WRITE,  // call again when the socket is writable
    TLS_FAILED,      // the connection cannot go on; the reason says why
};

// The room a reason or error text needs at most.
constexpr size_t TLS_ERROR_SIZE = 256;
// The longest name a client can ask for (a DNS name).
constexpr size_t TLS_NAME_LIMIT = 255;

struct TlsConnection;

// ---- Settings and contexts

// Adds the operands of one TLS option word: "certfile keyfile" or
// "name certfile keyfile". 0, or -1 with error filled.
int tlsOptionAdd(TlsSettings &settings, const char *operands, char *error, size_t errorSize);

// Loads every certificate and key and makes them the current set. A file that
// cannot be read or used, or a key that does not belong to its certificate, is
// -1 with error naming the file; the current set is then unchanged. Used at
// start (where -1 is fatal) and by tlsReload.
int tlsStart(const TlsSettings &settings, char *error, size_t errorSize);

// Loads the certificates of the last tlsStart again (after SIGHUP). -1 with
// error filled when one fails; the set in use then stays.
int tlsReload(char *error, size_t errorSize);

// True once tlsStart has succeeded.
bool tlsEnabled();

// True when the connection is a TLS handshake: its first byte is 0x16, the
// TLS handshake record type, which no plain selector starts with.
inline bool tlsFirstByteIsHandshake(unsigned char first) { return first == 0x16; }

// ---- One connection

// Starts a server-side TLS connection on a connected non-blocking socket with
// the current set of certificates. `received` holds bytes the caller has already
// read from the socket (the start of the handshake; may be empty): they are read
// before the socket. nullptr with error filled when TLS is off or out of memory.
// The socket stays the caller's.
TlsConnection *tlsOpen(int socket, const void *received, size_t receivedSize, char *error, size_t errorSize);

// One step of the handshake. reason is filled on TLS_FAILED.
TlsStep tlsHandshake(TlsConnection *connection, char *reason, size_t reasonSize);

// Receives decrypted bytes. More than 0: bytes received; 0: the client has
// closed; -1: *error is EAGAIN (see tlsWants) or the failure's errno (EPROTO for
// a TLS failure, with tlsLastError saying more).
ssize_t tlsReceive(TlsConnection *connection, void *buffer, size_t size, int *error);

// Sends some of data: the bytes taken (more than 0), or -1 with *error as in
// tlsReceive. After EAGAIN, call again with the same data (the unsent rest of
// the same bytes, at any address).
ssize_t tlsSendSome(TlsConnection *connection, const void *data, size_t size, int *error);

// Sends some of a file from *offset, at most count bytes, as sendfile does: the
// bytes taken (more than 0; *offset moves on by as many), 0 at the file's end, or
// -1 with *error as in tlsReceive. Goes through the kernel's TLS where it is on
// (tlsKernelSend), else reads the file in large blocks and encrypts them here.
ssize_t tlsSendFile(TlsConnection *connection, int fd, off_t *offset, size_t count, int *error);

// tlsSendFile without the kernel's TLS: the file read in large blocks and
// encrypted here, whether the kernel could take it or not (to compare the two).
ssize_t tlsSendFileBuffered(TlsConnection *connection, int fd, off_t *offset, size_t count, int *error);

// After EAGAIN: POLLIN or POLLOUT, the readiness to wait for.
short tlsWants(const TlsConnection *connection);

// Bytes read off the socket so far, handshake included (not those handed to
// tlsOpen): the connection's activity while it has no request line yet, for the
// inactive limit and the bytes-received count.
uint64_t tlsSocketReceived(const TlsConnection *connection);

// The name the client asked for (SNI), empty when none. Only names of letters,
// digits, '-', '_' and '.' are kept, so it is safe as one word of a text.
const char *tlsServerName(const TlsConnection *connection);

// The application protocol agreed ("gopher"), empty when the client offered none.
const char *tlsProtocol(const TlsConnection *connection);

// True when the kernel encrypts what is sent, so that tlsSendFile is a sendfile.
bool tlsKernelSend(const TlsConnection *connection);

// The last TLS failure of the connection as text, empty when none.
const char *tlsLastError(const TlsConnection *connection);

// Sends the closing alert if the connection is established and frees it. The
// socket stays open for the caller to close.
void tlsClose(TlsConnection *connection);
