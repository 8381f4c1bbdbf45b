// The PROXY header parser against the headers a real HAProxy sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "haproxy_process.h"
#include "net/proxy_header.h"
#include "server_process.h"

namespace {

// A listening socket on 127.0.0.1 and a free port.
int listenOn(int *port) {
    // Returns the listening descriptor, which the caller closes, or -1 when a step up to listen
    // fails; the port is set only on success.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return -1;
    socklen_t size = sizeof a;
    // The zeroed address asked for port 0, so the kernel chose one at bind; it has to be read back
    // from the socket.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &size);
    *port = ntohs(a.sin_port);
    return fd;
}

// Reads the address as IPv4 without looking at its family, so it fits only the IPv4 connections
// made here.
std::string dotted(const sockaddr_storage &a, int *port) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    *port = ntohs(v4.sin_port);
    return text;
}

}  // namespace

TEST(ProxyHeaderFromHaproxy, BothVersionsCarryTheRealClient) {
    for (const char *mode : {"send-proxy", "send-proxy-v2"}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        int backendPort = 0;
        // The listener comes before HAProxy, whose start call needs the port chosen here.
        int listener = listenOn(&backendPort);
        ASSERT_GE(listener, 0);
        HaproxyProcess haproxy(dir);
        ASSERT_TRUE(haproxy.start({{backendPort, mode}})) << haproxy.errors();

        int clientPort = 0;
        int client = connectFrom("127.0.0.2", haproxy.port(), &clientPort);
        ASSERT_GE(client, 0);
        ASSERT_EQ(send(client, "hello\r\n", 7, MSG_NOSIGNAL), 7);

        // The bounded wait turns a connection that never comes into a failure after 10 seconds,
        // where accept alone would block.
        pollfd p = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << haproxy.errors();
        int served = accept(listener, nullptr, nullptr);
        ASSERT_GE(served, 0);

        // Reads until the header is whole and the request line is in after it.
        std::string in;
        ProxyHeader header;
        ProxyHeaderStatus status = PROXY_NEED_MORE;
        // The order of the two tests matters: header.length is looked at only once the status is
        // no longer PROXY_NEED_MORE. The 7 is the size of "hello\r\n".
        while (status == PROXY_NEED_MORE || in.size() < header.length + 7) {
            pollfd r = {served, POLLIN, 0};
            ASSERT_EQ(poll(&r, 1, 10000), 1);
            char buffer[4096];
            ssize_t n = recv(served, buffer, sizeof buffer, 0);
            ASSERT_GT(n, 0);
            in.append(buffer, static_cast<size_t>(n));
            // Each pass parses everything received so far from its first byte, since TCP may split
            // the header anywhere.
            status = proxyHeaderParse(reinterpret_cast<const unsigned char *>(in.data()), in.size(), &header);
            ASSERT_NE(status, PROXY_MALFORMED) << header.reason;
        }
        EXPECT_EQ(header.version, std::string(mode) == "send-proxy" ? 1 : 2);
        EXPECT_FALSE(header.local);
        int port = 0;
        EXPECT_EQ(dotted(header.source, &port), "127.0.0.2");
        EXPECT_EQ(port, clientPort);
        // The destination is the end the client connected to, which is HAProxy's own port and not
        // backendPort.
        EXPECT_EQ(dotted(header.destination, &port), "127.0.0.1");
        EXPECT_EQ(port, haproxy.port());
        EXPECT_EQ(in.substr(header.length), "hello\r\n");

        close(served);
        close(client);
        close(listener);
    }
}
