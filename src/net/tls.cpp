// TLS with OpenSSL 3.
//
// Contexts. Each certificate gets an SSL_CTX of its own; a connection starts on
// the default one, and the name callback moves it to the one whose name the
// client asked for. A set of contexts is shared by the connections that started
// with it (shared_ptr); tlsReload builds a new set outside the lock and only the
// swap happens under it, so a reload never holds up a handshake.
//
// Reading. OpenSSL reads through a small BIO of ours that first hands out the
// bytes the caller had already taken off the socket (the caller has to read the
// first byte to know that the connection is TLS at all), then reads the socket.
// The handshake writes through OpenSSL's own socket BIO, which is what the
// kernel's TLS needs: with SSL_OP_ENABLE_KTLS, OpenSSL hands the keys to the
// kernel at the end of the handshake where the kernel offers the "tls"
// upper-layer protocol, and then SSL_sendfile is a plain sendfile. Where it
// does not, writes gather (below).
//
// Writes without the kernel's TLS. After the handshake OpenSSL writes its
// records into a buffer of the connection (the gathering BIO) instead of the
// socket, and the buffer goes to the socket in one send: a batch of up to
// SEND_BATCH bytes of the answer is encrypted at once and sent in a few large
// sends instead of one send per 16 KiB record, which is what loopback and fast
// networks pay for. The batch's bytes count as sent once all of its records are
// in the socket, so a caller that sends until everything is taken also
// flushes the buffer, and the watchdog sees progress batch by batch.
//
// Writes with the kernel's TLS go straight to the socket; there
// SSL_MODE_ENABLE_PARTIAL_WRITE makes SSL_write return after each record and
// SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER lets a write that wanted the socket be
// retried from another address with the same bytes. A file's block stays in the
// connection until its bytes have all been taken, so a retry always offers the
// same bytes.
#include "net/tls.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Plain bytes encrypted at once (and a file's read block) when writes gather.
constexpr size_t SEND_BATCH = 256 * 1024;
constexpr size_t FILE_BLOCK_SIZE = SEND_BATCH;
constexpr unsigned char ALPN_GOPHER[] = "\x06gopher";

struct TlsContextSet {
    SSL_CTX *fallback = nullptr;                             // the default certificate
    std::vector<std::pair<std::string, SSL_CTX *>> named;    // chosen by the client's name
    std::vector<SSL_CTX *> all;                              // each once, for the release
    ~TlsContextSet() {
        for (SSL_CTX *c : all) SSL_CTX_free(c);
    }
};

std::mutex tlsLock;                          // guards the two below; held only to copy or swap
std::shared_ptr<TlsContextSet> tlsCurrent;   // the set new connections start with
TlsSettings tlsLoaded;                       // what tlsCurrent was built from
std::atomic<bool> tlsOn{false};              // tlsCurrent is set: read at every accept, without the lock

}  // namespace

struct TlsConnection {
    SSL *ssl = nullptr;
    int socket = -1;
    std::shared_ptr<TlsContextSet> set;  // keeps the contexts alive while the connection lives
    std::string received;                // bytes read before TLS began, handed to OpenSSL first
    size_t receivedTaken = 0;
    bool endOfInput = false;             // the socket read gave 0
    uint64_t socketReceived = 0;         // bytes read off the socket here (handshake and records)
    bool established = false;
    bool broken = false;                 // a fatal TLS or socket error: no closing alert
    bool kernelSend = false;
    bool kernelFileRefused = false;      // a file sendfile cannot take: buffered from then on
    short wants = POLLIN;
    char serverName[TLS_NAME_LIMIT + 1] = "";
    char protocol[256] = "";             // the ALPN name agreed
    char lastError[TLS_ERROR_SIZE] = "";
    // Gathered writes: records in out[outSent, end) not yet in the socket, and
    // how many plain bytes of the caller's they hold (0: only OpenSSL's own).
    bool gathering = false;
    std::string out;
    size_t outSent = 0;
    size_t outPlain = 0;
    // A block of the file being sent. With direct writes, block[blockStart,
    // blockEnd) is the file from blockOffset on, not yet taken by OpenSSL.
    std::unique_ptr<char[]> block;
    size_t blockStart = 0, blockEnd = 0;
    off_t blockOffset = 0;
    int blockFd = -1;
};

namespace {

void tlsText(char *out, size_t size, const char *format, const char *a = "", const char *b = "") {
    if (size > 0) snprintf(out, size, format, a, b);
}

// The oldest OpenSSL error of this thread as text (and the queue cleared), or
// fallback when there is none.
std::string tlsErrorQueue(const char *fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char *reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[TLS_ERROR_SIZE];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// ---- The reading BIO

int tlsBioRead(BIO *bio, char *out, int size) {
    auto *c = static_cast<TlsConnection *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    if (c->receivedTaken < c->received.size()) {
        size_t n = c->received.size() - c->receivedTaken;
        if (n > static_cast<size_t>(size)) n = static_cast<size_t>(size);
        memcpy(out, c->received.data() + c->receivedTaken, n);
        c->receivedTaken += n;
        if (c->receivedTaken == c->received.size()) std::string().swap(c->received);
        if (c->received.empty()) c->receivedTaken = 0;
        return static_cast<int>(n);
    }
    for (;;) {
        ssize_t n = recv(c->socket, out, static_cast<size_t>(size), 0);
        if (n > 0) {
            c->socketReceived += static_cast<uint64_t>(n);
            return static_cast<int>(n);
        }
        if (n == 0) {
            c->endOfInput = true;
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

long tlsBioControl(BIO *bio, int command, long, void *) {
    auto *c = static_cast<TlsConnection *>(BIO_get_data(bio));
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return c != nullptr && c->endOfInput && c->receivedTaken >= c->received.size();
    case BIO_CTRL_PENDING: return c == nullptr ? 0 : static_cast<long>(c->received.size() - c->receivedTaken);
    default: return 0;
    }
}

int tlsBioCreate(BIO *bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *tlsBioMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellaro socket reader");
        BIO_meth_set_read(m, tlsBioRead);
        BIO_meth_set_ctrl(m, tlsBioControl);
        BIO_meth_set_create(m, tlsBioCreate);
        return m;
    }();
    return method;
}

// The gathering BIO: appends what OpenSSL writes to the connection's buffer.
int tlsGatherWrite(BIO *bio, const char *data, int size) {
    auto *c = static_cast<TlsConnection *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (size <= 0) return 0;
    c->out.append(data, static_cast<size_t>(size));
    return size;
}

long tlsGatherControl(BIO *, int command, long, void *) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD *tlsGatherMethod() {
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellaro record gatherer");
        BIO_meth_set_write(m, tlsGatherWrite);
        BIO_meth_set_ctrl(m, tlsGatherControl);
        BIO_meth_set_create(m, tlsBioCreate);
        return m;
    }();
    return method;
}

// Sends the gathered records. 0 once all are in the socket, or -1 with *error
// (EAGAIN: the socket is full).
int tlsPush(TlsConnection *c, int *error) {
    while (c->outSent < c->out.size()) {
        ssize_t n = send(c->socket, c->out.data() + c->outSent, c->out.size() - c->outSent, MSG_NOSIGNAL);
        if (n > 0) {
            c->outSent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c->wants = POLLOUT;
            *error = EAGAIN;
            return -1;
        }
        c->broken = true;
        *error = n < 0 ? errno : EPIPE;
        tlsText(c->lastError, sizeof c->lastError, "%s", strerror(*error));
        return -1;
    }
    c->out.clear();
    c->outSent = 0;
    return 0;
}

// ---- Contexts

// The name callback: keeps the client's name when it is a plain host name and
// moves the connection to the certificate of that name, when there is one.
int tlsChooseCertificate(SSL *ssl, int *, void *) {
    auto *c = static_cast<TlsConnection *>(SSL_get_app_data(ssl));
    const char *name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (c == nullptr || name == nullptr) return SSL_TLSEXT_ERR_OK;
    size_t length = strlen(name);
    if (length == 0 || length > TLS_NAME_LIMIT) return SSL_TLSEXT_ERR_OK;
    for (size_t i = 0; i < length; ++i) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                     ch == '-' || ch == '_' || ch == '.';
        if (!plain) return SSL_TLSEXT_ERR_OK;
    }
    memcpy(c->serverName, name, length + 1);
    for (const auto &entry : c->set->named) {
        if (strcasecmp(entry.first.c_str(), name) == 0) {
            if (SSL_set_SSL_CTX(ssl, entry.second) == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
            break;
        }
    }
    return SSL_TLSEXT_ERR_OK;
}

// ALPN: "gopher" when the client offers it; a client that offers only other
// protocols still gets through, without one.
int tlsChooseProtocol(SSL *, const unsigned char **out, unsigned char *outSize, const unsigned char *offered,
                      unsigned offeredSize, void *) {
    unsigned char *chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outSize, ALPN_GOPHER, sizeof ALPN_GOPHER - 1, offered, offeredSize) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }
    return SSL_TLSEXT_ERR_NOACK;
}

// A readable file, or false with error naming it.
bool tlsFileReadable(const std::string &path, const char *what, char *error, size_t errorSize) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        if (errorSize > 0) snprintf(error, errorSize, "TLS %s file \"%s\": %s", what, path.c_str(), strerror(errno));
        return false;
    }
    fclose(f);
    return true;
}

SSL_CTX *tlsContextBuild(const TlsCertificate &certificate, char *error, size_t errorSize) {
    if (!tlsFileReadable(certificate.certFile, "certificate", error, errorSize) ||
        !tlsFileReadable(certificate.keyFile, "key", error, errorSize))
        return nullptr;
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        tlsText(error, errorSize, "TLS: %s", tlsErrorQueue("cannot create a context").c_str());
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Released buffers: a connection that waits for its request line holds no
    // 16 KiB record buffers meanwhile (measured: no cost to a file's rate).
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    static const unsigned char sessionContext[] = "vellaro";
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    SSL_CTX_set_tlsext_servername_callback(ctx, tlsChooseCertificate);
    SSL_CTX_set_alpn_select_cb(ctx, tlsChooseProtocol, nullptr);
    // No pass phrase: an encrypted key fails (naming its file) instead of
    // prompting on a terminal that a service does not have.
    SSL_CTX_set_default_passwd_cb(ctx, [](char *, int, int, void *) { return 0; });

    const char *failed = nullptr;
    const std::string *file = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, certificate.certFile.c_str()) != 1) {
        failed = "certificate";
        file = &certificate.certFile;
    } else if (SSL_CTX_use_PrivateKey_file(ctx, certificate.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        failed = "key";
        file = &certificate.keyFile;
    } else if (SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        if (errorSize > 0)
            snprintf(error, errorSize, "TLS key file \"%s\" does not belong to certificate \"%s\"",
                     certificate.keyFile.c_str(), certificate.certFile.c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (failed != nullptr) {
        std::string why = tlsErrorQueue("unusable");
        if (errorSize > 0) snprintf(error, errorSize, "TLS %s file \"%s\": %s", failed, file->c_str(), why.c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

std::shared_ptr<TlsContextSet> tlsBuildSet(const TlsSettings &settings, char *error, size_t errorSize) {
    if (settings.certificates.empty()) {
        tlsText(error, errorSize, "TLS: no certificate given");
        return nullptr;
    }
    auto set = std::make_shared<TlsContextSet>();
    for (const TlsCertificate &certificate : settings.certificates) {
        SSL_CTX *ctx = tlsContextBuild(certificate, error, errorSize);
        if (ctx == nullptr) return nullptr;  // the set frees what it holds
        set->all.push_back(ctx);
        if (certificate.name.empty())
            set->fallback = ctx;
        else
            set->named.emplace_back(certificate.name, ctx);
    }
    if (set->fallback == nullptr) set->fallback = set->all.front();
    return set;
}

// Turns a failed OpenSSL call into -1 and *error, or the EAGAIN of a wait.
ssize_t tlsFailure(TlsConnection *c, int rc, int *error) {
    int saved = errno;
    int kind = SSL_get_error(c->ssl, rc);
    switch (kind) {
    case SSL_ERROR_WANT_READ:
        c->wants = POLLIN;
        *error = EAGAIN;
        return -1;
    case SSL_ERROR_WANT_WRITE:
        c->wants = POLLOUT;
        *error = EAGAIN;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    case SSL_ERROR_SYSCALL:
        c->broken = true;
        *error = saved != 0 ? saved : EPIPE;
        tlsText(c->lastError, sizeof c->lastError, "%s", tlsErrorQueue(strerror(*error)).c_str());
        return -1;
    default:
        c->broken = true;
        *error = EPROTO;
        tlsText(c->lastError, sizeof c->lastError, "%s", tlsErrorQueue("TLS failure").c_str());
        return -1;
    }
}

int tlsLength(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

}  // namespace

int tlsOptionAdd(TlsSettings &settings, const char *operands, char *error, size_t errorSize) {
    std::vector<std::string> words;
    for (const char *p = operands; *p != '\0';) {
        while (*p == ' ') ++p;
        const char *start = p;
        while (*p != '\0' && *p != ' ') ++p;
        if (p > start) words.emplace_back(start, p);
    }
    TlsCertificate certificate;
    if (words.size() == 2) {
        certificate = {"", words[0], words[1]};
    } else if (words.size() == 3) {
        certificate = {words[0], words[1], words[2]};
    } else {
        tlsText(error, errorSize, "TLS needs a certificate file and a key file, with a host name before them or not");
        return -1;
    }
    for (const TlsCertificate &other : settings.certificates) {
        if (certificate.name.empty() && other.name.empty()) {
            tlsText(error, errorSize, "TLS without a host name given twice");
            return -1;
        }
        if (!certificate.name.empty() && strcasecmp(certificate.name.c_str(), other.name.c_str()) == 0) {
            tlsText(error, errorSize, "TLS for host %s given twice", certificate.name.c_str());
            return -1;
        }
    }
    settings.certificates.push_back(certificate);
    return 0;
}

int tlsStart(const TlsSettings &settings, char *error, size_t errorSize) {
    std::shared_ptr<TlsContextSet> set = tlsBuildSet(settings, error, errorSize);
    if (set == nullptr) return -1;
    std::lock_guard<std::mutex> hold(tlsLock);
    tlsCurrent.swap(set);
    tlsLoaded = settings;
    tlsOn = true;
    return 0;  // the old set goes when its last connection does
}

int tlsReload(char *error, size_t errorSize) {
    TlsSettings settings;
    {
        std::lock_guard<std::mutex> hold(tlsLock);
        if (tlsCurrent == nullptr) {
            tlsText(error, errorSize, "TLS is not on");
            return -1;
        }
        settings = tlsLoaded;
    }
    return tlsStart(settings, error, errorSize);
}

bool tlsEnabled() {
    return tlsOn.load(std::memory_order_relaxed);
}

TlsConnection *tlsOpen(int socket, const void *received, size_t receivedSize, char *error, size_t errorSize) {
    std::shared_ptr<TlsContextSet> set;
    {
        std::lock_guard<std::mutex> hold(tlsLock);
        set = tlsCurrent;
    }
    if (set == nullptr) {
        tlsText(error, errorSize, "TLS is not on");
        return nullptr;
    }
    auto *c = new (std::nothrow) TlsConnection;
    if (c == nullptr) {
        tlsText(error, errorSize, "TLS: out of memory");
        return nullptr;
    }
    c->socket = socket;
    c->set = set;
    c->received.assign(static_cast<const char *>(received), receivedSize);
    ERR_clear_error();
    c->ssl = SSL_new(set->fallback);
    BIO *reader = c->ssl == nullptr ? nullptr : BIO_new(tlsBioMethod());
    BIO *writer = reader == nullptr ? nullptr : BIO_new_socket(socket, BIO_NOCLOSE);
    if (writer == nullptr) {
        tlsText(error, errorSize, "TLS: %s", tlsErrorQueue("out of memory").c_str());
        BIO_free(reader);
        SSL_free(c->ssl);
        delete c;
        return nullptr;
    }
    BIO_set_data(reader, c);
    SSL_set_bio(c->ssl, reader, writer);
    SSL_set_app_data(c->ssl, c);
    SSL_set_accept_state(c->ssl);
    return c;
}

TlsStep tlsHandshake(TlsConnection *c, char *reason, size_t reasonSize) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(c->ssl);
    if (rc == 1) {
        c->established = true;
        c->kernelSend = BIO_get_ktls_send(SSL_get_wbio(c->ssl)) != 0;
        const unsigned char *protocol = nullptr;
        unsigned size = 0;
        SSL_get0_alpn_selected(c->ssl, &protocol, &size);
        if (size > 0) memcpy(c->protocol, protocol, size);
        c->protocol[size] = '\0';
        if (!c->kernelSend) {
            BIO *gather = BIO_new(tlsGatherMethod());
            if (gather != nullptr) {  // without it, writes go to the socket one record each
                BIO_set_data(gather, c);
                SSL_set0_wbio(c->ssl, gather);
                c->gathering = true;
            }
        }
        return TLS_DONE;
    }
    int error = 0;
    ssize_t r = tlsFailure(c, rc, &error);
    if (r < 0 && error == EAGAIN) return c->wants == POLLIN ? TLS_WANT_READ : TLS_WANT_WRITE;
    if (r == 0 || (error == EPIPE && c->endOfInput)) {
        c->broken = true;
        tlsText(c->lastError, sizeof c->lastError, "closed by the client during the TLS handshake");
    }
    tlsText(reason, reasonSize, "%s", c->lastError);
    return TLS_FAILED;
}

ssize_t tlsReceive(TlsConnection *c, void *buffer, size_t size, int *error) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(c->ssl, buffer, tlsLength(size));
    if (c->gathering && c->outPlain == 0 && !c->out.empty()) {
        int ignored;  // a reply OpenSSL wrote while reading (a key update); a failure shows at the next send
        tlsPush(c, &ignored);
    }
    if (n > 0) return n;
    return tlsFailure(c, n, error);
}

namespace {

// SSL_write straight to the socket (the kernel's TLS, or no gathering BIO).
ssize_t tlsWriteDirect(TlsConnection *c, const char *data, size_t size, int *error) {
    size_t sent = 0;
    while (sent < size) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_write(c->ssl, data + sent, tlsLength(size - sent));
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        int failure = 0;
        ssize_t r = tlsFailure(c, n, &failure);
        if (sent > 0 && failure == EAGAIN) break;  // what was taken counts; the rest waits
        if (r == 0) failure = EPIPE;               // a write cannot see a clean end
        *error = failure;
        return -1;
    }
    return static_cast<ssize_t>(sent);
}

}  // namespace

ssize_t tlsSendSome(TlsConnection *c, const void *data, size_t size, int *error) {
    if (!c->gathering) return tlsWriteDirect(c, static_cast<const char *>(data), size, error);
    if (c->outPlain == 0) {  // no batch in flight: encrypt the next
        if (size == 0) return 0;
        if (tlsPush(c, error) != 0) return -1;
        size_t batch = size < SEND_BATCH ? size : SEND_BATCH;
        for (size_t taken = 0; taken < batch;) {
            ERR_clear_error();
            errno = 0;
            int n = SSL_write(c->ssl, static_cast<const char *>(data) + taken, tlsLength(batch - taken));
            if (n <= 0) {
                ssize_t r = tlsFailure(c, n, error);
                if (r == 0) *error = EPIPE;
                c->out.clear();
                c->outSent = 0;
                return -1;
            }
            taken += static_cast<size_t>(n);
        }
        c->outPlain = batch;
    }
    if (tlsPush(c, error) != 0) return -1;
    size_t sent = c->outPlain;
    c->outPlain = 0;
    return static_cast<ssize_t>(sent);
}

ssize_t tlsSendFile(TlsConnection *c, int fd, off_t *offset, size_t count, int *error) {
    if (count == 0) return 0;
    if (c->kernelSend && !c->kernelFileRefused) {
        ERR_clear_error();
        errno = 0;
        ossl_ssize_t n = SSL_sendfile(c->ssl, fd, *offset, count, 0);
        if (n > 0) {
            *offset += n;
            return n;
        }
        if (n == 0) return 0;
        if (errno == EINVAL || errno == ENOSYS) {
            ERR_clear_error();
            c->kernelFileRefused = true;  // a file sendfile cannot read: through the buffer
        } else {
            return tlsFailure(c, static_cast<int>(n), error);
        }
    }
    return tlsSendFileBuffered(c, fd, offset, count, error);
}

ssize_t tlsSendFileBuffered(TlsConnection *c, int fd, off_t *offset, size_t count, int *error) {
    if (count == 0) return 0;
    bool fresh = c->gathering ? c->outPlain == 0
                              : c->blockStart == c->blockEnd || c->blockFd != fd || c->blockOffset != *offset;
    if (fresh) {
        if (c->block == nullptr) {
            c->block.reset(new (std::nothrow) char[FILE_BLOCK_SIZE]);
            if (c->block == nullptr) {
                *error = ENOMEM;
                return -1;
            }
        }
        size_t want = count < FILE_BLOCK_SIZE ? count : FILE_BLOCK_SIZE;
        ssize_t got;
        do {
            got = pread(fd, c->block.get(), want, *offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            *error = errno;
            return -1;
        }
        if (got == 0) return 0;
        c->blockStart = 0;
        c->blockEnd = static_cast<size_t>(got);
        c->blockOffset = *offset;
        c->blockFd = fd;
    }
    ssize_t n;
    if (c->gathering) {
        // A batch in flight is finished without looking at the bytes again.
        n = tlsSendSome(c, c->block.get(), fresh ? c->blockEnd : c->outPlain, error);
    } else {
        size_t length = c->blockEnd - c->blockStart;
        if (length > count) length = count;
        n = tlsWriteDirect(c, c->block.get() + c->blockStart, length, error);
        if (n > 0) {
            c->blockStart += static_cast<size_t>(n);
            c->blockOffset += n;
        }
    }
    if (n > 0) *offset += n;
    return n;
}

short tlsWants(const TlsConnection *c) { return c->wants; }

uint64_t tlsSocketReceived(const TlsConnection *c) { return c->socketReceived; }

const char *tlsServerName(const TlsConnection *c) { return c->serverName; }

const char *tlsProtocol(const TlsConnection *c) { return c->protocol; }

bool tlsKernelSend(const TlsConnection *c) { return c->kernelSend; }

const char *tlsLastError(const TlsConnection *c) { return c->lastError; }

void tlsClose(TlsConnection *c) {
    if (c == nullptr) return;
    if (c->established && !c->broken) {
        ERR_clear_error();
        SSL_shutdown(c->ssl);  // the closing alert, if the socket takes it now
        ERR_clear_error();
        int ignored;
        if (c->gathering) tlsPush(c, &ignored);
    }
    SSL_free(c->ssl);  // frees both BIOs
    delete c;
}
