/*
 * Feeds address texts to listenAddressParse and checks each accepted one by turning its family and
 * bytes back into text with inet_ntop, so the stored binary address is compared and not just the
 * verdict.
 */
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
        // A refused row ends here: its canonical text is null and there is no address to format.
        if (!parsed) continue;
        EXPECT_EQ(address.family, c.family);
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(address.family, address.bytes, text, sizeof text), nullptr);
        // "[2001:DB8:0:0::2]" comes back as "2001:db8::2", without brackets, in lower case and
        // with its zeros compressed.
        EXPECT_STREQ(text, c.canonical);
    }
}

}  // namespace
