// The PROXY header parser and the trust list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "net/proxy_header.h"

namespace {

// A v2 header: signature, version/command, family, length, then the block.
std::string proxyV2(unsigned char versionCommand, unsigned char family, const std::string &block) {
    // The explicit length 12 is needed because the signature holds a zero byte; without it the
    // string would end after the first four characters.
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += static_cast<char>(versionCommand);
    h += static_cast<char>(family);
    // The block length goes in as two bytes, high byte first: a 216-byte block gives 0x00 0xD8.
    h += static_cast<char>(block.size() >> 8);
    h += static_cast<char>(block.size() & 0xFF);
    return h + block;
}

// Takes ints so that values above 127, such as 192 or 0xff, can be listed without a cast; each is
// narrowed to one byte here.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// "address port" of a socket address, for comparing.
std::string addressText(const sockaddr_storage &a) {
    // Any family other than IPv4 and IPv6 gives "none"; the port is converted from network order
    // before it is printed.
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(v4.sin_port));
    }
    if (a.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(v6.sin6_port));
    }
    return "none";
}

// Passes the size along with the data, so zero bytes inside a v2 header do not cut it short.
ProxyHeaderStatus parse(const std::string &data, ProxyHeader *h) {
    return proxyHeaderParse(reinterpret_cast<const unsigned char *>(data.data()), data.size(), h);
}

// Source address, destination address, source port, destination port, 12 bytes in all. The ports
// are big-endian: 0x30 0x39 is 0x3039, or 12345, and 0 70 is 70.
const std::string V4_BLOCK = bytes({192, 0, 2, 7, 10, 0, 0, 1, 0x30, 0x39, 0, 70});
// The same order with 16-byte addresses, 36 bytes in all; the ports are 0xffff, or 65535, and
// 0x01bb, or 443.
const std::string V6_BLOCK =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // 2001:db8::1
           0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,  // 2001:db8::2
           0xff, 0xff, 0x01, 0xbb});

// The table is built from V4_BLOCK and V6_BLOCK, so it must stay below them: objects in one source
// file are initialized in the order of their definitions. The row at the 107-byte bound adds up as
// 14 bytes of "PROXY UNKNOWN ", 91 letters and 2 for the line end.
struct Valid {
    const char *what;
    std::string header;
    int version;
    // True where the header names no client to use: v1 UNKNOWN, v2 LOCAL, and v2 PROXY with a
    // family that is not an internet one.
    bool local;
    // Compared only when local is false, so "none" in the other rows is there for the reader.
    const char *source, *destination;
} const VALID[] = {
    {"v1 TCP4", "PROXY TCP4 192.0.2.7 10.0.0.1 12345 70\r\n", 1, false, "192.0.2.7 12345", "10.0.0.1 70"},
    {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 65535 0\r\n", 1, false, "2001:db8::1 65535", "::1 0"},
    {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 1, true, "none", "none"},
    {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ffff:f::1 ffff:f::2 65535 65535\r\n", 1, true, "none", "none"},
    {"v1 at its 107-byte bound", "PROXY UNKNOWN " + std::string(91, 'a') + "\r\n", 1, true, "none", "none"},
    {"v1 longest TCP6",
     "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
     1, false, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535"},
    {"v2 TCP4", proxyV2(0x21, 0x11, V4_BLOCK), 2, false, "192.0.2.7 12345", "10.0.0.1 70"},
    {"v2 TCP6", proxyV2(0x21, 0x21, V6_BLOCK), 2, false, "2001:db8::1 65535", "2001:db8::2 443"},
    {"v2 TCP4 with TLVs after the addresses", proxyV2(0x21, 0x11, V4_BLOCK + bytes({0x04, 0, 3, 'a', 'b', 'c'})),
     2, false, "192.0.2.7 12345", "10.0.0.1 70"},
    {"v2 LOCAL (a health check)", proxyV2(0x20, 0x00, ""), 2, true, "none", "none"},
    {"v2 LOCAL keeps its addresses unread", proxyV2(0x20, 0x11, V4_BLOCK), 2, true, "none", "none"},
    {"v2 PROXY with unspecified family", proxyV2(0x21, 0x00, ""), 2, true, "none", "none"},
    {"v2 PROXY over a local socket", proxyV2(0x21, 0x31, std::string(216, 'x')), 2, true, "none", "none"},
};

}  // namespace

// Each header, followed by a request line, read whole at every split: every
// shorter prefix needs more, the whole header is complete and ends where the
// request line starts.
TEST(ProxyHeader, ValidHeadersAtEverySplit) {
    for (const Valid &v : VALID) {
        SCOPED_TRACE(v.what);
        const std::string stream = v.header + "selector\r\n";
        ProxyHeader h;
        // Starts at 0, so empty input has to ask for more as well.
        for (size_t cut = 0; cut < v.header.size(); ++cut)
            ASSERT_EQ(parse(stream.substr(0, cut), &h), PROXY_NEED_MORE) << "at " << cut << ": " << h.reason;
        // The first cut here ends exactly at the header, so completion may not depend on a byte
        // after it; the later cuts add the request line, and the length must not grow with them.
        for (size_t cut = v.header.size(); cut <= stream.size(); ++cut) {
            ASSERT_EQ(parse(stream.substr(0, cut), &h), PROXY_COMPLETE) << "at " << cut << ": " << h.reason;
            EXPECT_EQ(h.length, v.header.size());
        }
        EXPECT_EQ(h.version, v.version);
        EXPECT_EQ(h.local, v.local);
        if (!v.local) {
            EXPECT_EQ(addressText(h.source), v.source);
            EXPECT_EQ(addressText(h.destination), v.destination);
        }
    }
}

// A v2 header says its whole length once its fixed part is in.
TEST(ProxyHeader, V2TellsItsLengthEarly) {
    std::string h = proxyV2(0x21, 0x11, V4_BLOCK);
    ProxyHeader header;
    // At 15 bytes the second length byte is still missing, so the total cannot be known and wanted
    // stays 0.
    EXPECT_EQ(parse(h.substr(0, 15), &header), PROXY_NEED_MORE);
    EXPECT_EQ(header.wanted, 0u);
    EXPECT_EQ(parse(h.substr(0, 16), &header), PROXY_NEED_MORE);
    // 16 fixed bytes (12 of signature, version/command, family and 2 of length) plus the 12-byte
    // address block make 28.
    EXPECT_EQ(header.wanted, 28u);
}

// Malformed input is refused, and as soon as its bytes show it: no prefix of
// it is malformed and then a longer one not.
TEST(ProxyHeader, MalformedHeaders) {
    // The bound is the latest point, and an earlier refusal passes too. The overlong v1 line has
    // 14 + 93 = 107 bytes before its line end, so it must be refused at 107 without waiting for
    // the CR. The short v2 blocks must be refused at 16, from the declared length alone: 11 where
    // IPv4 needs 12, and 12 where IPv6 needs 36.
    struct Case {
        const char *what;
        std::string data;
        size_t refusedBy;  // bytes after which it is refused at the latest
    } cases[] = {
        {"a plain request", "/about\r\n", 1},
        {"a TLS handshake", bytes({0x16, 0x03, 0x01}), 1},
        {"lower-case proxy", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n", 1},
        {"no blank after PROXY", "PROXYTCP4 1.2.3.4 5.6.7.8 1 2\r\n", 6},
        {"LF without CR", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n", 31},
        {"CR without LF", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\rx", 32},
        {"tab in the line", "PROXY TCP4\t1.2.3.4", 11},
        {"unknown protocol", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n", 32},
        {"IPv6 address in TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n", 24},
        {"IPv4 address in TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n", 32},
        {"leading zero in an address", "PROXY TCP4 01.2.3.4 5.6.7.8 1 2\r\n", 33},
        {"port above 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n", 36},
        {"port with a leading zero", "PROXY TCP4 1.2.3.4 5.6.7.8 080 2\r\n", 34},
        {"missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n", 30},
        {"one field too many", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n", 34},
        {"two blanks", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n", 33},
        {"empty line", "PROXY \r\n", 8},
        {"v1 line over 107 bytes", "PROXY UNKNOWN " + std::string(93, 'a') + "\r\n", 107},
        {"v2 broken signature", std::string("\r\n\r\n\0\r\nQUIT!", 12) + std::string(10, '\0'), 12},
        {"v2 version 1", proxyV2(0x11, 0x11, V4_BLOCK), 16},
        {"v2 command 2", proxyV2(0x22, 0x11, V4_BLOCK), 16},
        {"v2 datagram", proxyV2(0x21, 0x12, V4_BLOCK), 16},
        {"v2 unknown family", proxyV2(0x21, 0x41, V4_BLOCK), 16},
        {"v2 IPv4 block too short", proxyV2(0x21, 0x11, V4_BLOCK.substr(0, 11)), 16},
        {"v2 IPv6 block too short", proxyV2(0x21, 0x21, V4_BLOCK), 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ProxyHeader h;
        bool refused = false;
        for (size_t cut = 1; cut <= c.data.size(); ++cut) {
            ProxyHeaderStatus s = parse(c.data.substr(0, cut), &h);
            // No prefix may pass as a complete header, not even before the byte that spoils it.
            ASSERT_NE(s, PROXY_COMPLETE) << "at " << cut;
            // Here refused still holds the verdict on the prefix one byte shorter; it is updated
            // on the next line.
            if (refused) ASSERT_EQ(s, PROXY_MALFORMED) << "refused, then not, at " << cut;
            refused = s == PROXY_MALFORMED;
            if (cut >= c.refusedBy) ASSERT_TRUE(refused) << "still waiting at " << cut;
        }
        // The reason checked is the one left by the last parse, which saw the whole input.
        EXPECT_STRNE(h.reason, "");
    }
}

// Works in two stages: the entries that parse are gathered into one list, and that list is then
// matched against single peers, so a wrong verdict in the first stage also changes what the second
// one matches.
TEST(ProxyTrust, ParseAndMatch) {
    struct Entry {
        const char *text;
        bool valid;
    } entries[] = {
        {"10.0.0.0/8", true},  {"192.0.2.7", true},  {"2001:db8::/32", true}, {"::1", true},
        {"10.0.0.0/33", false}, {"::/129", false},   {"10.0.0.0/", false},    {"10.0.0.0/x", false},
        {"host.example", false}, {"", false},        {"10.0.0.0/-1", false},  {"10.0.0.0/ 8", false},
    };
    std::vector<ProxyTrust> list;
    for (const Entry &e : entries) {
        ProxyTrust t;
        // Emptied for each entry, so that text found in it after a refusal was written by this
        // call.
        char error[64] = "";
        int rc = proxyTrustParse(e.text, &t, error, sizeof error);
        EXPECT_EQ(rc == 0, e.valid) << e.text;
        if (rc == 0) list.push_back(t);
        else EXPECT_STRNE(error, "") << e.text;
    }

    // Both helpers return sockaddr_storage, which has room for either family, so that one Peer
    // type can hold IPv4 and IPv6 addresses.
    auto v4 = [](const char *text) {
        sockaddr_storage s{};
        auto &a = reinterpret_cast<sockaddr_in &>(s);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, text, &a.sin_addr);
        return s;
    };
    auto v6 = [](const char *text) {
        sockaddr_storage s{};
        auto &a = reinterpret_cast<sockaddr_in6 &>(s);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &a.sin6_addr);
        return s;
    };
    struct Peer {
        sockaddr_storage address;
        bool trusted;
        const char *what;
    } peers[] = {
        {v4("10.255.1.2"), true, "inside 10/8"},
        {v4("11.0.0.1"), false, "outside 10/8"},
        {v4("192.0.2.7"), true, "the single IPv4 address"},
        {v4("192.0.2.8"), false, "its neighbour"},
        {v6("::ffff:10.1.1.1"), true, "v4-mapped inside 10/8"},
        {v6("::ffff:192.0.2.8"), false, "v4-mapped outside"},
        {v6("2001:db8:ffff::9"), true, "inside 2001:db8::/32"},
        {v6("2001:db9::1"), false, "outside 2001:db8::/32"},
        {v6("::1"), true, "IPv6 loopback"},
        {v6("::2"), false, "next to it"},
    };
    for (const Peer &p : peers)
        EXPECT_EQ(proxyTrustMatch(list, reinterpret_cast<const sockaddr *>(&p.address)), p.trusted) << p.what;

    // Host bits are cleared, and prefix 0 takes everyone of its family only.
    ProxyTrust t;
    char error[64];
    ASSERT_EQ(proxyTrustParse("10.1.2.3/8", &t, error, sizeof error), 0);
    sockaddr_storage other = v4("10.9.9.9");
    EXPECT_TRUE(proxyTrustMatch({t}, reinterpret_cast<const sockaddr *>(&other)));
    ASSERT_EQ(proxyTrustParse("0.0.0.0/0", &t, error, sizeof error), 0);
    sockaddr_storage ipv6 = v6("2001:db8::1"), mapped = v6("::ffff:1.2.3.4");
    EXPECT_FALSE(proxyTrustMatch({t}, reinterpret_cast<const sockaddr *>(&ipv6)));
    EXPECT_TRUE(proxyTrustMatch({t}, reinterpret_cast<const sockaddr *>(&mapped)));
    // An empty list matches nobody, not even the peer that matched just above.
    EXPECT_FALSE(proxyTrustMatch({}, reinterpret_cast<const sockaddr *>(&mapped)));
}
