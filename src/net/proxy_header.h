// The PROXY protocol header that a load balancer puts in front of a client's
// bytes, text (v1) or binary (v2), and the list of peers trusted to send one.
//
// The parser is fed everything received so far on the connection, from its
// first byte, and is called again as more arrives: it says whether the header
// is still incomplete, complete, or malformed. It never reads past the header,
// so what follows it (the request line, or a TLS handshake) starts at
// ProxyHeader::length.
//
// From a trusted peer, anything but a complete header is refused once the
// parser says malformed. From any other peer, only a complete header is
// refused: a plain request may begin like one (a lone CR LF, the empty
// selector, is the start of the v2 signature; a selector may begin with "P").
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

// v1 is one line of at most 107 bytes, its CR LF included.
constexpr size_t PROXY_V1_LIMIT = 107;
// v2 is a 16-byte fixed part and up to 65535 bytes that its length field counts.
constexpr size_t PROXY_V2_FIXED = 16;
constexpr size_t PROXY_V2_LIMIT = PROXY_V2_FIXED + 65535;

// What the header said.
struct ProxyHeader {
    int version;                   // 1 or 2
    bool local;                    // no client address: LOCAL (v2), UNKNOWN (v1), or a family
                                   // other than TCP over IPv4 or IPv6; the connection's own
                                   // addresses stand
    sockaddr_storage source;       // the client, when not local (AF_INET or AF_INET6)
    sockaddr_storage destination;  // the address the client reached, when not local
    size_t length;                 // bytes the header took
    size_t wanted;                 // while incomplete: the header's whole length once it is
                                   // known (v2 after its fixed part), else 0
    const char *reason;            // when malformed: why, a short constant text
};

enum ProxyHeaderStatus {
    PROXY_NEED_MORE,  // a header so far; feed more bytes
    PROXY_COMPLETE,   // the header is whole; see ProxyHeader
    PROXY_MALFORMED,  // not a valid header; see ProxyHeader::reason
};

// Reads the header at the start of data (size bytes received so far).
ProxyHeaderStatus proxyHeaderParse(const unsigned char *data, size_t size, ProxyHeader *header);

// One entry of the trust list: an IPv4 or IPv6 network.
struct ProxyTrust {
    int family;           // AF_INET or AF_INET6
    uint8_t address[16];  // network byte order; 4 bytes used for AF_INET; host bits cleared
    unsigned prefix;      // bits that must match: 0 to 32, or 0 to 128
};

// Reads "address" or "address/prefix", the operand of the PROXY option word.
// 0, or -1 with error filled ("bad address", "bad prefix").
int proxyTrustParse(const char *text, ProxyTrust *entry, char *error, size_t errorSize);

// True when the peer lies in one of the entries. An IPv4 peer seen as a
// v4-mapped IPv6 address (::ffff:a.b.c.d, as a dual-stack socket reports it)
// matches the IPv4 entries, and only those.
bool proxyTrustMatch(const std::vector<ProxyTrust> &list, const sockaddr *peer);

// The peers this server trusts to send a header (the PROXY option words): set
// at start, before the first connection, and only read after that.
std::vector<ProxyTrust> &proxyTrusted();
