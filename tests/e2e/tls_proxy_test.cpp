// TLS and plain Gopher on one port, and the PROXY protocol in front of the
// server, with real clients: openssl s_client, Python's ssl module, HAProxy.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "haproxy_process.h"
#include "server_process.h"
#include "tls_files.h"

namespace {

// The filter answers with its arg(1), so that the client sees what the filter saw.
constexpr const char *ECHO_ARGUMENT = "return 'STRING' arg(1)";

// A Gopher request over TLS with openssl s_client: the answer.
std::string sClientFetch(int port, const std::string &serverName) {
    return commandOutput("printf '\\r\\n' | timeout 20 openssl s_client -quiet -alpn gopher -servername " +
                         serverName + " -connect 127.0.0.1:" + std::to_string(port) + " 2>/dev/null");
}

// A Gopher request over TLS with Python's ssl module, asking for serverName
// (none when empty). Prints which of the certificates given came back, then
// the answer.
std::string pythonFetch(int port, const std::string &serverName, const std::vector<std::string> &certificates,
                        const std::string &selector = "", const std::string &preface = "") {
    std::string names;
    for (const std::string &c : certificates) names += "'" + c + "',";
    std::string script =
        "import socket, ssl, sys\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
        "ctx.check_hostname = False\n"
        "ctx.verify_mode = ssl.CERT_NONE\n"
        "raw = socket.create_connection(('127.0.0.1', " + std::to_string(port) + "), 20)\n"
        "raw.sendall(b'" + preface + "')\n"
        "s = ctx.wrap_socket(raw,"
        " server_hostname=" + (serverName.empty() ? std::string("None") : "'" + serverName + "'") + ")\n"
        "der = s.getpeercert(True)\n"
        "for i, name in enumerate([" + names + "]):\n"
        "    if ssl.PEM_cert_to_DER_cert(open(name).read()) == der: print('certificate', i)\n"
        "s.sendall(b'" + selector + "\\r\\n')\n"
        "data = b''\n"
        "while True:\n"
        "    piece = s.recv(65536)\n"
        "    if not piece: break\n"
        "    data += piece\n"
        "sys.stdout.flush()\n"
        "sys.stdout.buffer.write(data)\n";
    std::string file = "/tmp/vltest-tls-" + std::to_string(getpid()) + ".py";
    writeFile(file, script);
    std::string out = commandOutput("timeout 20 python3 " + file + " 2>&1");
    unlink(file.c_str());
    return out;
}

// Sends the pieces one by one, a pause between them, then reads the answer.
std::string sendPieces(int fd, const std::vector<std::string> &pieces) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
        if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pieces[i].size()))
            return "";
    }
    bool closed = false;
    std::string answer = readUntilClose(fd, &closed);
    close(fd);
    return answer;
}

// A PROXY v2 header for a TCP over IPv4 connection from client to 127.0.0.1:70.
std::string proxyV2(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += '\x21';  // version 2, PROXY
    h += '\x11';  // TCP over IPv4
    h += std::string("\0\x0c", 2);
    h += std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
    h += std::string("\x7f\0\0\x01", 4);
    h += static_cast<char>(port >> 8);
    h += static_cast<char>(port & 255);
    h += std::string("\0\x46", 2);
    return h;
}

}  // namespace

// TLS and plain clients on the same port, and what the filter sees of each.
TEST(TlsOnThePort, TlsAndPlainClientsAreServedWithTheirArgumentWords) {
    TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path(), "site", "gopher.test"));
    ServerProcess server(dir);
    server.writeFilter(ECHO_ARGUMENT);
    ASSERT_TRUE(server.start({"HOST", "gopher.test", "REQUESTLIMIT", "1", "TLS", dir.file("site.crt"), dir.file("site.key")}))
        << server.errors();
    std::string port = std::to_string(server.port());

    EXPECT_EQ(sClientFetch(server.port(), "gopher.test"), "gopher.test " + port + " 1 127.0.0.1 TLS gopher.test\r\n.\r\n");
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "gopher.test " + port + " 2 127.0.0.1\r\n.\r\n");
    // No name asked for: five words.
    std::string bare = pythonFetch(server.port(), "", {});
    EXPECT_EQ(bare, "gopher.test " + port + " 3 127.0.0.1 TLS\r\n.\r\n");

    // A handshake that breaks off is its own E record, and the server serves on.
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    sendPieces(fd, {std::string("\x16\x03\x01\x00\x05junk!", 10)});
    EXPECT_TRUE(server.waitForAudit("E 4 TLS handshake failed"));
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "gopher.test " + port + " 5 127.0.0.1\r\n.\r\n");
    // A handshake that stalls is halted by the request-line limit.
    int stalled = connectTo(server.port());
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(send(stalled, "\x16\x03\x01", 3, MSG_NOSIGNAL), 3);
    EXPECT_TRUE(server.waitForAudit("E 6 Watchdog: transaction halted after", std::chrono::seconds(6)));
    close(stalled);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('A').size(), 6u);
}

TEST(TlsOnThePort, TheNameAClientAsksForPicksItsCertificate) {
    TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path(), "alpha", "alpha.test"));
    ASSERT_TRUE(makeCertificate(dir.path(), "beta", "beta.test"));
    ServerProcess server(dir);
    server.writeFilter(ECHO_ARGUMENT);
    ASSERT_TRUE(server.start({"TLS", dir.file("alpha.crt"), dir.file("alpha.key"), "TLS", "beta.test",
                              dir.file("beta.crt"), dir.file("beta.key"), "HOST", "h"}))
        << server.errors();
    std::vector<std::string> certificates = {dir.file("alpha.crt"), dir.file("beta.crt")};
    std::string port = std::to_string(server.port());
    struct Case {
        const char *asked;
        const char *expected;
    } cases[] = {
        {"beta.test", "certificate 1\nh %s 1 127.0.0.1 TLS beta.test\r\n.\r\n"},
        {"BETA.test", "certificate 1\nh %s 2 127.0.0.1 TLS BETA.test\r\n.\r\n"},
        {"other.test", "certificate 0\nh %s 3 127.0.0.1 TLS other.test\r\n.\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        char expected[200];
        snprintf(expected, sizeof expected, c.expected, port.c_str());
        EXPECT_EQ(pythonFetch(server.port(), c.asked, certificates), expected);
    }
    EXPECT_EQ(server.stop(), 0);
}

// SIGHUP reads the certificates again; files that fail then leave the ones in use.
TEST(TlsOnThePort, SighupReloadsTheCertificates) {
    TempDir dir, spare;
    ASSERT_TRUE(makeCertificate(dir.path(), "site", "old.test"));
    ASSERT_TRUE(makeCertificate(spare.path(), "site", "new.test"));
    ServerProcess server(dir);
    server.writeFilter(ECHO_ARGUMENT);
    ASSERT_TRUE(server.start({"TLS", dir.file("site.crt"), dir.file("site.key")})) << server.errors();
    std::string oldCertificate = readFile(dir.file("site.crt")), newCertificate = readFile(spare.file("site.crt"));
    ASSERT_TRUE(dir.write("old.crt", oldCertificate));
    ASSERT_TRUE(dir.write("new.crt", newCertificate));
    std::vector<std::string> certificates = {dir.file("old.crt"), dir.file("new.crt")};
    EXPECT_EQ(pythonFetch(server.port(), "", certificates).substr(0, 14), "certificate 0\n");

    ASSERT_TRUE(dir.write("site.crt", newCertificate));
    ASSERT_TRUE(dir.write("site.key", readFile(spare.file("site.key"))));
    kill(server.pid(), SIGHUP);
    std::string seen;
    for (int i = 0; i < 50 && seen != "certificate 1\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        seen = pythonFetch(server.port(), "", certificates).substr(0, 14);
    }
    EXPECT_EQ(seen, "certificate 1\n");

    ASSERT_TRUE(dir.write("site.key", "not a key\n"));
    kill(server.pid(), SIGHUP);
    EXPECT_TRUE(server.waitForErrors("cannot be read again"));
    EXPECT_NE(server.errors().find(dir.file("site.key")), std::string::npos) << server.errors();
    EXPECT_EQ(pythonFetch(server.port(), "", certificates).substr(0, 14), "certificate 1\n");
    EXPECT_EQ(server.stop(), 0);
}

TEST(TlsOnThePort, ABadKeyFileIsNamedAtStart) {
    TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path(), "site", "gopher.test"));
    ASSERT_TRUE(dir.write("broken.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
    for (const char *key : {"broken.key", "missing.key"}) {
        SCOPED_TRACE(key);
        ServerProcess server(dir);
        server.writeFilter(ECHO_ARGUMENT);
        ASSERT_TRUE(server.start({"TLS", dir.file("site.crt"), dir.file(key)}, false));
        EXPECT_EQ(server.waitExit(), 2);
        EXPECT_NE(server.errors().find(dir.file(key)), std::string::npos) << server.errors();
    }
}

// FILE answers over TLS arrive whole: text with its end line, binary as it is,
// a binary file larger than one block of the encrypted path.
TEST(TlsOnThePort, FileAnswersArriveWhole) {
    TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path(), "site", "gopher.test"));
    ServerProcess server(dir);
    server.writeFilter("parse arg , selector\n"
                       "if selector = 'bin' then return 'FILE BINARY NAME big.bin'\n"
                       "return 'FILE NAME small.txt'\n");
    std::string big;
    for (long long i = 0; big.size() < 3 * 1024 * 1024 + 17; ++i) big += std::to_string(i * 7919) + ",";
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(server.writeFile("big.bin", big));
    ASSERT_TRUE(server.writeFile("small.txt", text));
    ASSERT_TRUE(server.start({"TLS", dir.file("site.crt"), dir.file("site.key")})) << server.errors();
    std::string binary = pythonFetch(server.port(), "gopher.test", {}, "bin");
    EXPECT_EQ(binary.size(), big.size());
    EXPECT_TRUE(binary == big);
    EXPECT_EQ(pythonFetch(server.port(), "gopher.test", {}, "txt"), text + ".\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('C').size(), 2u);
}

// HAProxy in front of two instances: each sees the real client, whichever
// version of the header it is sent.
TEST(ProxyProtocol, TwoInstancesBehindHaproxySeeTheRealClient) {
    for (const char *mode : {"send-proxy", "send-proxy-v2"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        // Each listens before the next picks its port, so that they cannot pick the same one.
        std::vector<std::unique_ptr<ServerProcess>> servers;
        for (int i = 0; i < 2; ++i) {
            servers.push_back(std::make_unique<ServerProcess>(dir));
            servers.back()->writeFilter(ECHO_ARGUMENT);
            ASSERT_TRUE(servers.back()->start({"HOST", "h", "PROXY", "127.0.0.1"})) << servers.back()->errors();
        }
        ServerProcess &first = *servers[0], &second = *servers[1];
        HaproxyProcess haproxy(dir);
        ASSERT_TRUE(haproxy.start({{first.port(), mode}, {second.port(), mode}})) << haproxy.errors();
        std::string answers;
        for (int i = 0; i < 2; ++i) {
            int clientPort = 0;
            int fd = connectFrom("127.0.0.2", haproxy.port(), &clientPort);
            ASSERT_GE(fd, 0);
            answers += sendPieces(fd, {"\r\n"});
        }
        for (ServerProcess *server : {&first, &second}) {
            std::string port = std::to_string(server->port());
            EXPECT_NE(answers.find("h " + port + " 1 127.0.0.2\r\n.\r\n"), std::string::npos) << answers;
            EXPECT_EQ(server->stop(), 0);
            EXPECT_EQ(server->auditRecords('A'), std::vector<std::string>{"A 1 127.0.0.2"});
        }
    }
}

// What a trusted peer and an untrusted one may send, as raw bytes.
TEST(ProxyProtocol, HeadersFromTrustedAndUntrustedPeers) {
    TempDir dir;
    ASSERT_TRUE(makeCertificate(dir.path(), "site", "gopher.test"));
    ServerProcess trusting(dir);
    trusting.writeFilter(ECHO_ARGUMENT);
    ASSERT_TRUE(trusting.start({"HOST", "h", "PROXY", "127.0.0.0/8", "TLS", dir.file("site.crt"), dir.file("site.key")}))
        << trusting.errors();
    ServerProcess untrusting(dir);  // after the first listens: a port of its own
    untrusting.writeFilter(ECHO_ARGUMENT);
    ASSERT_TRUE(untrusting.start({"HOST", "h", "PROXY", "10.0.0.0/8", "PROXY", "::1"})) << untrusting.errors();
    std::string trustingPort = std::to_string(trusting.port());

    // The header split across packets, v2 mid-address and v1 mid-line, is read whole.
    std::string v2 = proxyV2(192, 0, 2, 7, 4000);
    EXPECT_EQ(sendPieces(connectTo(trusting.port()), {v2.substr(0, 5), v2.substr(5, 14), v2.substr(19) + "\r\n"}),
              "h " + trustingPort + " 1 192.0.2.7\r\n.\r\n");
    EXPECT_EQ(sendPieces(connectTo(trusting.port()), {"PROXY TCP4 198.51.100.3 127.0.0.1 4000 70\r", "\nsel\r\n"}),
              "h " + trustingPort + " 2 198.51.100.3\r\n.\r\n");
    // Malformed, and missing from a trusted peer.
    EXPECT_EQ(sendPieces(connectTo(trusting.port()), {"PROXY TCP9 1.2.3.4 5.6.7.8 1 2\r\n"}), "");
    EXPECT_EQ(sendPieces(connectTo(trusting.port()), {"plain selector\r\n"}), "");
    // The header, then a TLS session.
    EXPECT_EQ(pythonFetch(trusting.port(), "", {}, "", "PROXY TCP4 203.0.113.9 127.0.0.1 5000 70\\r\\n"),
              "h " + trustingPort + " 5 203.0.113.9 TLS\r\n.\r\n");
    EXPECT_EQ(trusting.stop(), 0);
    std::vector<std::string> trustingA = {"A 1 192.0.2.7", "A 2 198.51.100.3", "A 3 127.0.0.1", "A 4 127.0.0.1",
                                          "A 5 203.0.113.9"};
    EXPECT_EQ(trusting.auditRecords('A'), trustingA);
    std::vector<std::string> errors = trusting.auditRecords('E');
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("E 3 Malformed PROXY header from 127.0.0.1: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("E 4 Malformed PROXY header from 127.0.0.1: ", 0), 0u) << errors[1];

    // From a peer not trusted: a whole header is refused, v1 or v2; a plain request is served.
    EXPECT_EQ(sendPieces(connectTo(untrusting.port()), {"PROXY TCP4 1.2.3.4 127.0.0.1 1 70\r\n\r\n"}), "");
    EXPECT_EQ(sendPieces(connectTo(untrusting.port()), {proxyV2(1, 2, 3, 4, 1) + "\r\n"}), "");
    EXPECT_EQ(sendPieces(connectTo(untrusting.port()), {"\r\n"}),
              "h " + std::to_string(untrusting.port()) + " 3 127.0.0.1\r\n.\r\n");
    EXPECT_EQ(untrusting.stop(), 0);
    std::vector<std::string> refusals = {"E 1 PROXY header from untrusted address 127.0.0.1 refused",
                                         "E 2 PROXY header from untrusted address 127.0.0.1 refused"};
    EXPECT_EQ(untrusting.auditRecords('E'), refusals);
}
