// Client addresses as the audit and the filter see them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include "net/connection.h"

namespace {

sockaddr_storage v4(const char *text) {
    sockaddr_storage s{};
    auto &a = reinterpret_cast<sockaddr_in &>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return s;
}

sockaddr_storage v6(const char *text) {
    sockaddr_storage s{};
    auto &a = reinterpret_cast<sockaddr_in6 &>(s);
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return s;
}

// IPv4, also mapped into IPv6 on a dual-stack socket, stays dotted as before;
// IPv6 is in its shortest form. The longest IPv6 text fits.
TEST(ConnectionAddress, TextOfEachFamily) {
    struct Case {
        sockaddr_storage address;
        const char *text;
    } cases[] = {
        {v4("10.0.0.77"), "10.0.0.77"},
        {v4("255.255.255.255"), "255.255.255.255"},
        {v6("::ffff:192.0.2.9"), "192.0.2.9"},
        {v6("2001:db8:0:0:0:0:0:1"), "2001:db8::1"},
        {v6("::1"), "::1"},
        {v6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},  // the first of two equal runs of zeros
        {v6("::127.0.0.1"), "::127.0.0.1"},                  // v4-compatible, not v4-mapped: stays IPv6
        {v6("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const Case &c : cases) {
        char out[CLIENT_TEXT_SIZE];
        connectionAddressText(c.address, out, sizeof out);
        EXPECT_STREQ(out, c.text);
    }
    sockaddr_storage unknown{};
    char out[CLIENT_TEXT_SIZE] = "x";
    connectionAddressText(unknown, out, sizeof out);
    EXPECT_STREQ(out, "");
}

}  // namespace
