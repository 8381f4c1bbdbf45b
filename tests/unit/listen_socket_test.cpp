#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "net/listen_socket.h"

namespace {

TEST(ListenAddress, Parse) {
    const struct {
        const char *text;
        int family;  // 0: refused
        const char *canonical;
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"0.0.0.0", AF_INET, "0.0.0.0"},
        {"::1", AF_INET6, "::1"},
        {"[::1]", AF_INET6, "::1"},
        {"::", AF_INET6, "::"},
        {"[2001:DB8:0:0::2]", AF_INET6, "2001:db8::2"},
        {"::ffff:192.0.2.1", AF_INET6, "::ffff:192.0.2.1"},
        {"", 0, nullptr},
        {"[]", 0, nullptr},
        {"[127.0.0.1]", 0, nullptr},  // brackets are for IPv6 only
        {"[::1", 0, nullptr},
        {"::1]", 0, nullptr},
        {"127.1", 0, nullptr},
        {"256.0.0.1", 0, nullptr},
        {"localhost", 0, nullptr},
        {"::1%lo", 0, nullptr},
        {"[0000:0000:0000:0000:0000:0000:0000:0000:0001]", 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ListenAddress address;
        bool parsed = listenAddressParse(c.text, address);
        ASSERT_EQ(parsed, c.family != 0);
        if (!parsed) continue;
        EXPECT_EQ(address.family, c.family);
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(address.family, address.bytes, text, sizeof text), nullptr);
        EXPECT_STREQ(text, c.canonical);
    }
}

// IPv4 clients keep their dotted text whichever socket took them; IPv6 clients
// get the RFC 5952 text.
TEST(ListenAddress, PeerText) {
    const struct {
        int family;
        const char *address;
        const char *text;
        uint32_t ipv4;
    } cases[] = {
        {AF_INET, "127.0.0.1", "127.0.0.1", 0x7F000001},
        {AF_INET, "255.255.255.255", "255.255.255.255", 0xFFFFFFFF},
        {AF_INET6, "::ffff:127.0.0.1", "127.0.0.1", 0x7F000001},
        {AF_INET6, "::ffff:198.51.100.200", "198.51.100.200", 0xC63364C8},
        {AF_INET6, "::1", "::1", 0},
        {AF_INET6, "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 0},  // the first of equal runs
        {AF_INET6, "2001:DB8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 0},  // one zero field stays

        {AF_INET6, "::127.0.0.1", "::127.0.0.1", 0},  // v4-compatible, not v4-mapped
        {AF_INET6, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage peer{};
        peer.ss_family = static_cast<sa_family_t>(c.family);
        void *bytes = c.family == AF_INET ? static_cast<void *>(&reinterpret_cast<sockaddr_in &>(peer).sin_addr)
                                          : static_cast<void *>(&reinterpret_cast<sockaddr_in6 &>(peer).sin6_addr);
        ASSERT_EQ(inet_pton(c.family, c.address, bytes), 1);
        char text[46];
        memset(text, 'x', sizeof text);
        uint32_t ipv4 = 1;
        listenPeerText(peer, text, sizeof text, &ipv4);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(ipv4, c.ipv4);
    }
}

}  // namespace
