// TLS connections against a real OpenSSL client over a socket pair, with
// certificates made for the test. Both ends are non-blocking and driven in turn
// from the test's thread, so every run takes the same path.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/tls.h"
#include "server_process.h"
#include "tls_files.h"

namespace {

// An OpenSSL client on one end of the pair (or on memory buffers, fd -1).
struct TestClient {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    TestClient(int fd, const char *serverName, const std::vector<std::string> &protocols, int maxVersion = 0) {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        if (maxVersion != 0) {
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_min_proto_version(ctx, 0);
            SSL_CTX_set_max_proto_version(ctx, maxVersion);
        }
        ssl = SSL_new(ctx);
        if (fd >= 0)
            SSL_set_fd(ssl, fd);
        else
            SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        if (serverName != nullptr) SSL_set_tlsext_host_name(ssl, serverName);
        std::string wire;
        for (const std::string &p : protocols) wire += static_cast<char>(p.size()) + p;
        if (!wire.empty())
            SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char *>(wire.data()),
                                static_cast<unsigned>(wire.size()));
        SSL_set_connect_state(ssl);
    }
    ~TestClient() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    // The common name of the certificate the server showed.
    std::string peerName() const {
        X509 *x = SSL_get1_peer_certificate(ssl);
        if (x == nullptr) return "";
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
        X509_free(x);
        return cn;
    }
};

struct SocketPair {
    int server = -1, client = -1;
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            server = fds[0];
            client = fds[1];
        }
    }
    ~SocketPair() {
        close(server);
        close(client);
    }
};

bool clientWaits(SSL *ssl, int rc) {
    int e = SSL_get_error(ssl, rc);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

// Runs both sides of the handshake in turn until both are done. Empty, or
// what failed.
std::string handshakeBoth(TlsConnection *server, SSL *client) {
    bool serverDone = false, clientDone = false;
    for (int round = 0; round < 200 && !(serverDone && clientDone); ++round) {
        if (!clientDone) {
            ERR_clear_error();
            int rc = SSL_do_handshake(client);
            if (rc == 1)
                clientDone = true;
            else if (!clientWaits(client, rc))
                return "client failed";
        }
        if (!serverDone) {
            char reason[TLS_ERROR_SIZE] = "";
            TlsStep step = tlsHandshake(server, reason, sizeof reason);
            if (step == TLS_DONE) serverDone = true;
            if (step == TLS_FAILED) return std::string("server failed: ") + reason;
        }
    }
    return serverDone && clientDone ? "" : "no end";
}

// Reads what the client can get now into `into`; false at the server's close.
bool clientDrain(SSL *client, std::string *into) {
    char buffer[65536];
    for (;;) {
        int n = SSL_read(client, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
            continue;
        }
        return clientWaits(client, n);
    }
}

class Tls : public ::testing::Test {
protected:
    static TempDir *dir;
    static void SetUpTestSuite() {
        dir = new TempDir("vltls");
        for (const char *name : {"default", "a", "b", "one", "two"})
            ASSERT_TRUE(makeCertificate(dir->path(), name, std::string(name) + ".test"));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::string file(const std::string &name) { return dir->file(name); }
    static TlsCertificate certificate(const std::string &hostName, const std::string &base) {
        return {hostName, file(base + ".crt"), file(base + ".key")};
    }
    static void start(const TlsSettings &settings) {
        char error[TLS_ERROR_SIZE] = "";
        ASSERT_EQ(tlsStart(settings, error, sizeof error), 0) << error;
    }
    // A handshake with a client that asks for the name; the name of the
    // certificate it was shown, or what failed.
    static std::string certificateShown(const char *serverName) {
        SocketPair pair;
        TestClient client(pair.client, serverName, {});
        char error[TLS_ERROR_SIZE];
        TlsConnection *server = tlsOpen(pair.server, nullptr, 0, error, sizeof error);
        if (server == nullptr) return error;
        std::string failure = handshakeBoth(server, client.ssl);
        tlsClose(server);
        return failure.empty() ? client.peerName() : failure;
    }
};
TempDir *Tls::dir = nullptr;

}  // namespace

TEST_F(Tls, OptionWords) {
    struct Case {
        const char *operands;
        bool accepted;
    } cases[] = {
        {"c.crt c.key", true},          {"a.test a.crt a.key", true}, {" b.test  b.crt   b.key ", true},
        {"other.crt other.key", false},  // a second certificate without a name
        {"A.TEST x.crt x.key", false},   // names compare without case
        {"c.crt", false},               {"", false},                  {"n c.crt c.key extra", false},
    };
    TlsSettings settings;
    for (const Case &c : cases) {
        char error[TLS_ERROR_SIZE] = "";
        EXPECT_EQ(tlsOptionAdd(settings, c.operands, error, sizeof error) == 0, c.accepted) << c.operands;
        if (!c.accepted) EXPECT_STRNE(error, "") << c.operands;
    }
    ASSERT_EQ(settings.certificates.size(), 3u);
    EXPECT_EQ(settings.certificates[2].name, "b.test");
    EXPECT_EQ(settings.certificates[2].certFile, "b.crt");
    EXPECT_EQ(settings.certificates[2].keyFile, "b.key");
}

// The name the client asks for picks the certificate; ALPN "gopher" is agreed
// when offered and is not needed; TLS 1.2 works as well as 1.3.
TEST_F(Tls, NameAndProtocolChoice) {
    start({{certificate("a.test", "a"), certificate("", "default"), certificate("b.test", "b")}});
    struct Case {
        const char *serverName;
        std::vector<std::string> protocols;
        int maxVersion;
        const char *shown, *protocol, *nameSeen;
    } cases[] = {
        {nullptr, {}, 0, "default.test", "", ""},
        {"a.test", {"gopher"}, 0, "a.test", "gopher", "a.test"},
        {"B.Test", {"http/1.1", "gopher"}, 0, "b.test", "gopher", "B.Test"},
        {"other.test", {"http/1.1"}, 0, "default.test", "", "other.test"},
        {"b.test", {"gopher"}, TLS1_2_VERSION, "b.test", "gopher", "b.test"},
        {"a.test", {}, TLS1_2_VERSION, "a.test", "", "a.test"},
        {"a test", {}, 0, "default.test", "", ""},  // not a host name: not kept, not matched
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.serverName == nullptr ? "no name" : c.serverName);
        SocketPair pair;
        TestClient client(pair.client, c.serverName, c.protocols, c.maxVersion);
        char error[TLS_ERROR_SIZE];
        TlsConnection *server = tlsOpen(pair.server, nullptr, 0, error, sizeof error);
        ASSERT_NE(server, nullptr) << error;
        EXPECT_EQ(handshakeBoth(server, client.ssl), "");
        EXPECT_EQ(client.peerName(), c.shown);
        EXPECT_STREQ(tlsProtocol(server), c.protocol);
        EXPECT_STREQ(tlsServerName(server), c.nameSeen);
        EXPECT_EQ(SSL_version(client.ssl), c.maxVersion == 0 ? TLS1_3_VERSION : c.maxVersion);
        EXPECT_FALSE(tlsKernelSend(server));  // a socket pair never has the kernel's TLS
        tlsClose(server);
    }

    // Below TLS 1.2 the handshake fails, with a reason.
    SocketPair pair;
    TestClient client(pair.client, nullptr, {}, TLS1_1_VERSION);
    char error[TLS_ERROR_SIZE];
    TlsConnection *server = tlsOpen(pair.server, nullptr, 0, error, sizeof error);
    ASSERT_NE(server, nullptr);
    std::string failure = handshakeBoth(server, client.ssl);
    EXPECT_NE(failure, "");
    tlsClose(server);

    // With names only, the first certificate is the default.
    start({{certificate("b.test", "b"), certificate("a.test", "a")}});
    EXPECT_EQ(certificateShown(nullptr), "b.test");
    EXPECT_EQ(certificateShown("a.test"), "a.test");
}

// A file that cannot be used stops the start with its name in the error, and
// the set in use stays.
TEST_F(Tls, BadFilesAreNamed) {
    start({{certificate("", "one")}});
    ASSERT_TRUE(dir->write("garbage.key", "not a key\n"));
    ASSERT_TRUE(dir->write("empty.crt", ""));
    ChildProcess lock;  // a key under a pass phrase
    ASSERT_TRUE(lock.start("/usr/bin/openssl", {"pkey", "-in", file("a.key"), "-aes128", "-passout", "pass:secret",
                                                "-out", file("locked.key")}));
    ASSERT_EQ(lock.waitExit(), 0);
    struct Case {
        TlsCertificate certificate;
        std::string named;
    } cases[] = {
        {{"", file("missing.crt"), file("a.key")}, "missing.crt"},
        {{"", file("a.crt"), file("missing.key")}, "missing.key"},
        {{"", file("a.crt"), file("garbage.key")}, "garbage.key"},
        {{"", file("empty.crt"), file("a.key")}, "empty.crt"},
        {{"", file("a.key"), file("a.key")}, "a.key"},  // a key where the certificate belongs
        {{"", file("a.crt"), file("b.key")}, "b.key"},  // another certificate's key
        {{"", file("garbage.key"), file("a.key")}, "garbage.key"},
        {{"", file("a.crt"), file("locked.key")}, "locked.key"},  // refused at once, no prompt
    };
    for (const Case &c : cases) {
        char error[TLS_ERROR_SIZE] = "";
        EXPECT_EQ(tlsStart({{c.certificate}}, error, sizeof error), -1) << c.named;
        EXPECT_NE(std::string(error).find(file(c.named)), std::string::npos) << error;
    }
    // The second of two, bad, is named too.
    char error[TLS_ERROR_SIZE] = "";
    EXPECT_EQ(tlsStart({{certificate("", "a"), {"b.test", file("b.crt"), file("garbage.key")}}}, error, sizeof error),
              -1);
    EXPECT_NE(std::string(error).find("garbage.key"), std::string::npos) << error;
    EXPECT_EQ(certificateShown(nullptr), "one.test");
}

// A reload takes new files for new connections; a connection that started
// before keeps its certificate; a reload that fails changes nothing.
TEST_F(Tls, ReloadSwapsForNewConnectionsOnly) {
    TempDir files("vltlsreload");
    auto copy = [&](const std::string &from) {
        ASSERT_TRUE(files.write("site.crt", readFile(file(from + ".crt"))));
        ASSERT_TRUE(files.write("site.key", readFile(file(from + ".key"))));
    };
    copy("one");
    start({{{"", files.file("site.crt"), files.file("site.key")}}});

    SocketPair pair;
    TestClient client(pair.client, nullptr, {});
    char error[TLS_ERROR_SIZE] = "";
    TlsConnection *before = tlsOpen(pair.server, nullptr, 0, error, sizeof error);
    ASSERT_NE(before, nullptr);
    // The client's hello is in and the server waits for the rest.
    ASSERT_EQ(SSL_do_handshake(client.ssl), -1);
    ASSERT_EQ(tlsHandshake(before, error, sizeof error), TLS_WANT_READ);

    copy("two");
    ASSERT_EQ(tlsReload(error, sizeof error), 0) << error;
    EXPECT_EQ(handshakeBoth(before, client.ssl), "");
    EXPECT_EQ(client.peerName(), "one.test");
    tlsClose(before);
    EXPECT_EQ(certificateShown(nullptr), "two.test");

    ASSERT_TRUE(files.write("site.key", "broken\n"));
    EXPECT_EQ(tlsReload(error, sizeof error), -1);
    EXPECT_NE(std::string(error).find(files.file("site.key")), std::string::npos) << error;
    EXPECT_EQ(certificateShown(nullptr), "two.test");
}

// The client's bytes reach the server one at a time, the first read off the
// socket by the caller (as the split between TLS and plain does) and handed to
// tlsOpen. The handshake waits at every byte and completes; the request line
// that follows is received.
TEST_F(Tls, HandshakeFedByteByByte) {
    start({{certificate("", "default"), certificate("a.test", "a")}});
    SocketPair pair;
    TestClient client(-1, "a.test", {"gopher"});
    TlsConnection *server = nullptr;
    bool serverDone = false, clientDone = false;
    size_t bytesFed = 0, waits = 0;
    char error[TLS_ERROR_SIZE] = "";
    for (int round = 0; round < 100 && !(serverDone && clientDone); ++round) {
        if (!clientDone) {
            int rc = SSL_do_handshake(client.ssl);
            if (rc == 1) clientDone = true;
            else ASSERT_TRUE(clientWaits(client.ssl, rc));
        }
        char out[16384];
        int n;
        while ((n = BIO_read(SSL_get_wbio(client.ssl), out, sizeof out)) > 0) {
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(send(pair.client, out + i, 1, 0), 1);
                ++bytesFed;
                if (server == nullptr) {
                    unsigned char first;
                    ASSERT_EQ(recv(pair.server, &first, 1, 0), 1);
                    ASSERT_TRUE(tlsFirstByteIsHandshake(first));
                    server = tlsOpen(pair.server, &first, 1, error, sizeof error);
                    ASSERT_NE(server, nullptr) << error;
                }
                TlsStep step = tlsHandshake(server, error, sizeof error);
                ASSERT_NE(step, TLS_FAILED) << error;
                if (step == TLS_WANT_READ) ++waits;
                if (step == TLS_DONE) serverDone = true;
            }
        }
        char back[16384];
        ssize_t got;
        while ((got = recv(pair.client, back, sizeof back, 0)) > 0)
            BIO_write(SSL_get_rbio(client.ssl), back, static_cast<int>(got));
    }
    ASSERT_TRUE(serverDone && clientDone);
    EXPECT_GE(waits + 2, bytesFed);  // it waited at (nearly) every byte
    EXPECT_EQ(tlsSocketReceived(server), bytesFed - 1);  // all but the byte handed over
    EXPECT_STREQ(tlsServerName(server), "a.test");
    EXPECT_STREQ(tlsProtocol(server), "gopher");
    EXPECT_EQ(client.peerName(), "a.test");

    ASSERT_EQ(SSL_write(client.ssl, "sel\r\n", 5), 5);
    char out[16384];
    int n = BIO_read(SSL_get_wbio(client.ssl), out, sizeof out);
    ASSERT_GT(n, 0);
    ASSERT_EQ(send(pair.client, out, static_cast<size_t>(n), 0), n);
    char line[64];
    int err = 0;
    ssize_t got = tlsReceive(server, line, sizeof line, &err);
    ASSERT_EQ(got, 5) << err;
    EXPECT_EQ(std::string(line, 5), "sel\r\n");
    got = tlsReceive(server, line, sizeof line, &err);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, EAGAIN);
    EXPECT_EQ(tlsWants(server), POLLIN);
    tlsClose(server);
}

// A text goes out through tlsSendSome, retried from another address after the
// socket was full; then a file of several blocks through tlsSendFile; then the
// close, which the client sees as a clean end. Everything arrives in order.
TEST_F(Tls, TextAndFileArriveWhole) {
    start({{certificate("", "default")}});
    SocketPair pair;
    TestClient client(pair.client, nullptr, {});
    char error[TLS_ERROR_SIZE];
    TlsConnection *server = tlsOpen(pair.server, nullptr, 0, error, sizeof error);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(handshakeBoth(server, client.ssl), "");

    std::mt19937 random(7);
    std::string text((1 << 20) + 333, '\0');
    for (char &c : text) c = static_cast<char>(random());
    std::string fileData(4 * 256 * 1024, '\0');  // its last block alone fills the socket
    for (char &c : fileData) c = static_cast<char>(random());
    TempDir files("vltlsfile");
    ASSERT_TRUE(files.write("big.bin", fileData));

    std::string received;
    size_t sent = 0;
    int fullSocket = 0;
    while (sent < text.size()) {
        std::string again = text.substr(sent);  // the same bytes, at another address each time
        int err = 0;
        ssize_t n = tlsSendSome(server, again.data(), again.size(), &err);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        ASSERT_EQ(err, EAGAIN);
        ASSERT_EQ(tlsWants(server), POLLOUT);
        ++fullSocket;
        ASSERT_TRUE(clientDrain(client.ssl, &received));
    }
    EXPECT_GT(fullSocket, 0);

    int fd = open(files.file("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    off_t offset = 0;
    for (;;) {
        int err = 0;
        ssize_t n = tlsSendFile(server, fd, &offset, fileData.size() - static_cast<size_t>(offset) + 100, &err);
        if (n == 0) break;
        if (n < 0) {
            ASSERT_EQ(err, EAGAIN);
            ASSERT_TRUE(clientDrain(client.ssl, &received));
        }
    }
    close(fd);
    EXPECT_EQ(offset, static_cast<off_t>(fileData.size()));
    // What was reported sent is in the socket, before any close.
    ASSERT_TRUE(clientDrain(client.ssl, &received));
    EXPECT_EQ(received.size(), text.size() + fileData.size());
    tlsClose(server);
    EXPECT_FALSE(clientDrain(client.ssl, &received));
    EXPECT_EQ(SSL_get_error(client.ssl, 0), SSL_ERROR_ZERO_RETURN);
    ASSERT_EQ(received.size(), text.size() + fileData.size());
    EXPECT_TRUE(received.compare(0, text.size(), text) == 0);
    EXPECT_TRUE(received.compare(text.size(), fileData.size(), fileData) == 0);
}

// A client that goes away mid-handshake or sends no TLS is a failure with a
// reason, not a wait.
TEST_F(Tls, BrokenHandshakesFail) {
    start({{certificate("", "default")}});
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"closed after the first byte", "\x16"},
        {"a record that is no handshake", std::string("\x16\x03\x01\x00\x05hello", 10)},
        {"plain text", "GET / HTTP/1.0\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SocketPair pair;
        ASSERT_EQ(send(pair.client, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
        shutdown(pair.client, SHUT_WR);
        char error[TLS_ERROR_SIZE] = "", reason[TLS_ERROR_SIZE] = "";
        TlsConnection *server = tlsOpen(pair.server, nullptr, 0, error, sizeof error);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(tlsHandshake(server, reason, sizeof reason), TLS_FAILED);
        EXPECT_STRNE(reason, "");
        tlsClose(server);
    }
}

// Python's ssl module as the client over TCP on loopback: the real socket
// path, where the kernel's TLS is tried after the handshake (and, without the
// kernel's "tls" module, falls back). The first byte is peeked, as the split
// between TLS and plain can do instead of reading it.
TEST_F(Tls, PythonClientOverLoopback) {
    start({{certificate("", "default"), certificate("a.test", "a")}});
    TempDir files("vltlstcp");
    std::string fileData(2 * 1024 * 1024 + 77, '\0');
    std::mt19937 random(3);
    for (char &c : fileData) c = static_cast<char>('a' + random() % 26);
    ASSERT_TRUE(files.write("f.txt", fileData));

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t size = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &size);

    std::string request, serverName, protocol, failure;
    std::thread server([&] {
        auto wait = [](int fd, short events) {
            pollfd p = {fd, events, 0};
            return poll(&p, 1, 10000) == 1;
        };
        if (!wait(listener, POLLIN)) return void(failure = "no connection");
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        unsigned char first = 0;
        if (!wait(fd, POLLIN) || recv(fd, &first, 1, MSG_PEEK) != 1 || !tlsFirstByteIsHandshake(first)) {
            close(fd);
            return void(failure = "no handshake");
        }
        char error[TLS_ERROR_SIZE] = "";
        TlsConnection *c = tlsOpen(fd, nullptr, 0, error, sizeof error);
        TlsStep step;
        while ((step = tlsHandshake(c, error, sizeof error)) != TLS_DONE && step != TLS_FAILED)
            wait(fd, step == TLS_WANT_READ ? POLLIN : POLLOUT);
        if (step == TLS_FAILED) failure = error;
        serverName = tlsServerName(c);
        protocol = tlsProtocol(c);
        int err = 0;
        while (step == TLS_DONE && request.find("\r\n") == std::string::npos) {
            char buffer[256];
            ssize_t n = tlsReceive(c, buffer, sizeof buffer, &err);
            if (n > 0) request.append(buffer, static_cast<size_t>(n));
            else if (n < 0 && err == EAGAIN) wait(fd, tlsWants(c));
            else break;
        }
        const char hello[] = "hello\r\n";
        for (size_t sent = 0; step == TLS_DONE && sent < sizeof hello - 1;) {
            ssize_t n = tlsSendSome(c, hello + sent, sizeof hello - 1 - sent, &err);
            if (n > 0) sent += static_cast<size_t>(n);
            else if (err == EAGAIN) wait(fd, tlsWants(c));
            else break;
        }
        int file = open(files.file("f.txt").c_str(), O_RDONLY | O_CLOEXEC);
        off_t offset = 0;
        while (step == TLS_DONE) {
            ssize_t n = tlsSendFile(c, file, &offset, fileData.size() - static_cast<size_t>(offset), &err);
            if (n == 0) break;
            if (n < 0 && err == EAGAIN) wait(fd, tlsWants(c));
            else if (n < 0) break;
        }
        close(file);
        tlsClose(c);
        close(fd);
    });

    ChildProcess python;
    const std::string script =
        "import socket, ssl, sys\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "c.check_hostname = False\n"
        "c.verify_mode = ssl.CERT_NONE\n"
        "c.set_alpn_protocols(['gopher'])\n"
        "s = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))), server_hostname='a.test')\n"
        "s.sendall(b'sel\\r\\n')\n"
        "data = b''\n"
        "while True:\n"
        "    piece = s.recv(65536)\n"
        "    if not piece: break\n"
        "    data += piece\n"
        "sys.stdout.write('%s %s\\n' % (s.selected_alpn_protocol(), s.version()))\n"
        "sys.stdout.write(data.decode())\n";
    ASSERT_TRUE(python.start("/usr/bin/python3", {"-c", script, std::to_string(ntohs(a.sin_port))}));
    EXPECT_EQ(python.waitExit(std::chrono::seconds(20)), 0) << python.errors();
    server.join();
    close(listener);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(request, "sel\r\n");
    EXPECT_EQ(serverName, "a.test");
    EXPECT_EQ(protocol, "gopher");
    EXPECT_EQ(python.output(), "gopher TLSv1.3\nhello\r\n" + fileData);
}

// Reloads on one thread while another runs handshakes: every handshake
// completes with one of the two certificates, none with a set freed under it.
TEST_F(Tls, ReloadWhileHandshaking) {
    TempDir files("vltlsrace");
    auto copy = [&](const std::string &from) {
        return files.write("site.crt", readFile(file(from + ".crt"))) &&
               files.write("site.key", readFile(file(from + ".key")));
    };
    ASSERT_TRUE(copy("one"));
    start({{{"", files.file("site.crt"), files.file("site.key")}}});
    // The files the reloads read flip between the two certificates meanwhile;
    // a reload that reads a half-written pair fails and keeps the set in use.
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; !done; ++i) {
            char error[TLS_ERROR_SIZE];
            copy(i % 2 ? "one" : "two");
            tlsReload(error, sizeof error);
        }
    });
    int shown[2] = {0, 0};
    for (int i = 0; i < 40; ++i) {
        std::string name = certificateShown(nullptr);
        ASSERT_TRUE(name == "one.test" || name == "two.test") << name;
        ++shown[name == "two.test"];
    }
    done = true;
    reloader.join();
    EXPECT_EQ(shown[0] + shown[1], 40);
}
