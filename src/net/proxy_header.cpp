// The PROXY protocol header and the trust list.
//
// v1 is "PROXY TCP4 src dst sport dport\r\n" (TCP6 the same with IPv6
// addresses), or "PROXY UNKNOWN" and anything up to the CR LF. v2 is a 12-byte
// signature, a version and command byte, a family and transport byte, a 16-bit
// length, then that many bytes: the addresses, then optional TLVs, which are
// skipped. Malformed input is recognised as early as its bytes allow, so a
// client that sends a plain request where a header is due is refused at once
// instead of waiting for 107 bytes.
#include "net/proxy_header.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>

namespace {

constexpr char V1_PREFIX[] = "PROXY ";
constexpr size_t V1_PREFIX_SIZE = 6;
constexpr unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                            0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

ProxyHeaderStatus proxyMalformed(ProxyHeader *header, const char *reason) {
    header->reason = reason;
    return PROXY_MALFORMED;
}

// A port in decimal, 0 to 65535, without leading zeros. -1 when it is not one.
long proxyPort(const std::string &text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return -1;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : -1;
}

// Fills a socket address from text of the given family and a port. False when
// the text is no address of that family.
bool proxyAddress(int family, const std::string &text, long port, sockaddr_storage *out) {
    memset(out, 0, sizeof *out);
    if (family == AF_INET) {
        auto *a = reinterpret_cast<sockaddr_in *>(out);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET, text.c_str(), &a->sin_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in6 *>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    return inet_pton(AF_INET6, text.c_str(), &a->sin6_addr) == 1;
}

// Bytes a v1 line may hold before its CR LF.
bool proxyV1Allowed(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
           c == ':' || c == ' ';
}

ProxyHeaderStatus proxyParseV1(const unsigned char *data, size_t size, ProxyHeader *header) {
    header->version = 1;
    size_t scan = size < PROXY_V1_LIMIT ? size : PROXY_V1_LIMIT;
    size_t end = 0;  // index of the CR
    for (size_t i = V1_PREFIX_SIZE; i < scan; ++i) {
        if (data[i] == '\r') {
            if (i + 1 == scan) break;  // its LF has not come yet
            if (data[i + 1] != '\n') return proxyMalformed(header, "v1 header: CR without LF");
            end = i;
            break;
        }
        if (!proxyV1Allowed(data[i])) return proxyMalformed(header, "v1 header: bad character");
    }
    if (end == 0) {
        if (size >= PROXY_V1_LIMIT) return proxyMalformed(header, "v1 header: too long");
        return PROXY_NEED_MORE;
    }

    std::string line(reinterpret_cast<const char *>(data) + V1_PREFIX_SIZE, end - V1_PREFIX_SIZE);
    header->length = end + 2;
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t blank = line.find(' ', from);
        fields.push_back(line.substr(from, blank == std::string::npos ? std::string::npos : blank - from));
        if (blank == std::string::npos) break;
        from = blank + 1;
    }
    if (fields[0] == "UNKNOWN") {  // whatever follows is to be ignored
        header->local = true;
        return PROXY_COMPLETE;
    }
    int family;
    if (fields[0] == "TCP4") {
        family = AF_INET;
    } else if (fields[0] == "TCP6") {
        family = AF_INET6;
    } else {
        return proxyMalformed(header, "v1 header: unknown protocol");
    }
    if (fields.size() != 5) return proxyMalformed(header, "v1 header: wrong number of fields");
    long sourcePort = proxyPort(fields[3]);
    long destinationPort = proxyPort(fields[4]);
    if (sourcePort < 0 || destinationPort < 0) return proxyMalformed(header, "v1 header: bad port");
    if (!proxyAddress(family, fields[1], sourcePort, &header->source) ||
        !proxyAddress(family, fields[2], destinationPort, &header->destination))
        return proxyMalformed(header, "v1 header: bad address");
    return PROXY_COMPLETE;
}

ProxyHeaderStatus proxyParseV2(const unsigned char *data, size_t size, ProxyHeader *header) {
    header->version = 2;
    if (size < PROXY_V2_FIXED) return PROXY_NEED_MORE;
    if ((data[12] >> 4) != 2) return proxyMalformed(header, "v2 header: unknown version");
    unsigned command = data[12] & 0x0F;
    if (command > 1) return proxyMalformed(header, "v2 header: unknown command");
    unsigned family = data[13];
    size_t length = static_cast<size_t>(data[14]) << 8 | data[15];
    size_t needed;  // address bytes the family needs
    switch (family) {
    case 0x00: needed = 0; break;    // unspecified
    case 0x11: needed = 12; break;   // TCP over IPv4
    case 0x21: needed = 36; break;   // TCP over IPv6
    case 0x31: needed = 216; break;  // a local stream socket
    case 0x12:
    case 0x22:
    case 0x32:
        if (command == 0) {
            needed = 0;  // LOCAL: the family is not looked at
            break;
        }
        return proxyMalformed(header, "v2 header: datagram transport");
    default:
        if (command == 0) {
            needed = 0;
            break;
        }
        return proxyMalformed(header, "v2 header: unknown address family");
    }
    if (command == 1 && length < needed) return proxyMalformed(header, "v2 header: address block too short");
    header->wanted = PROXY_V2_FIXED + length;
    if (size < header->wanted) return PROXY_NEED_MORE;
    header->wanted = 0;
    header->length = PROXY_V2_FIXED + length;

    const unsigned char *block = data + PROXY_V2_FIXED;
    if (command == 0 || family == 0x00 || family == 0x31) {
        header->local = true;
        return PROXY_COMPLETE;
    }
    memset(&header->source, 0, sizeof header->source);
    memset(&header->destination, 0, sizeof header->destination);
    if (family == 0x11) {
        auto *s = reinterpret_cast<sockaddr_in *>(&header->source);
        auto *d = reinterpret_cast<sockaddr_in *>(&header->destination);
        s->sin_family = d->sin_family = AF_INET;
        memcpy(&s->sin_addr, block, 4);
        memcpy(&d->sin_addr, block + 4, 4);
        memcpy(&s->sin_port, block + 8, 2);
        memcpy(&d->sin_port, block + 10, 2);
    } else {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&header->source);
        auto *d = reinterpret_cast<sockaddr_in6 *>(&header->destination);
        s->sin6_family = d->sin6_family = AF_INET6;
        memcpy(&s->sin6_addr, block, 16);
        memcpy(&d->sin6_addr, block + 16, 16);
        memcpy(&s->sin6_port, block + 32, 2);
        memcpy(&d->sin6_port, block + 34, 2);
    }
    return PROXY_COMPLETE;
}

void proxyError(char *error, size_t errorSize, const char *text) {
    if (errorSize > 0) snprintf(error, errorSize, "%s", text);
}

// Compares the first `bits` bits of two addresses.
bool proxyPrefixEqual(const uint8_t *a, const uint8_t *b, unsigned bits) {
    unsigned whole = bits / 8;
    if (memcmp(a, b, whole) != 0) return false;
    unsigned rest = bits % 8;
    if (rest == 0) return true;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

ProxyHeaderStatus proxyHeaderParse(const unsigned char *data, size_t size, ProxyHeader *header) {
    *header = ProxyHeader{};
    header->reason = "";
    if (size == 0) return PROXY_NEED_MORE;
    if (data[0] == V2_SIGNATURE[0]) {
        size_t n = size < sizeof V2_SIGNATURE ? size : sizeof V2_SIGNATURE;
        if (memcmp(data, V2_SIGNATURE, n) != 0) return proxyMalformed(header, "no PROXY header");
        if (size < sizeof V2_SIGNATURE) return PROXY_NEED_MORE;
        return proxyParseV2(data, size, header);
    }
    size_t n = size < V1_PREFIX_SIZE ? size : V1_PREFIX_SIZE;
    if (memcmp(data, V1_PREFIX, n) != 0) return proxyMalformed(header, "no PROXY header");
    if (size < V1_PREFIX_SIZE) return PROXY_NEED_MORE;
    return proxyParseV1(data, size, header);
}

int proxyTrustParse(const char *text, ProxyTrust *entry, char *error, size_t errorSize) {
    *entry = ProxyTrust{};
    std::string address(text);
    std::string prefix;
    size_t slash = address.find('/');
    if (slash != std::string::npos) {
        prefix = address.substr(slash + 1);
        address.erase(slash);
    }
    if (inet_pton(AF_INET, address.c_str(), entry->address) == 1) {
        entry->family = AF_INET;
        entry->prefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), entry->address) == 1) {
        entry->family = AF_INET6;
        entry->prefix = 128;
    } else {
        proxyError(error, errorSize, "bad address");
        return -1;
    }
    if (slash != std::string::npos) {
        unsigned limit = entry->prefix;
        if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string::npos ||
            static_cast<unsigned>(std::stoul(prefix)) > limit) {
            proxyError(error, errorSize, "bad prefix");
            return -1;
        }
        entry->prefix = static_cast<unsigned>(std::stoul(prefix));
    }
    // Host bits cleared, so that 10.1.2.3/8 means 10.0.0.0/8.
    for (unsigned bit = entry->prefix; bit < 128; ++bit) entry->address[bit / 8] &= ~(0x80 >> (bit % 8));
    return 0;
}

bool proxyTrustMatch(const std::vector<ProxyTrust> &list, const sockaddr *peer) {
    int family = peer->sa_family;
    uint8_t address[16];
    if (family == AF_INET) {
        memcpy(address, &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr, 4);
    } else if (family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            family = AF_INET;
            memcpy(address, a.s6_addr + 12, 4);
        } else {
            memcpy(address, a.s6_addr, 16);
        }
    } else {
        return false;
    }
    for (const ProxyTrust &entry : list)
        if (entry.family == family && proxyPrefixEqual(entry.address, address, entry.prefix)) return true;
    return false;
}

std::vector<ProxyTrust> &proxyTrusted() {
    static std::vector<ProxyTrust> &list = *new std::vector<ProxyTrust>;  // never destroyed: read until the exit
    return list;
}
