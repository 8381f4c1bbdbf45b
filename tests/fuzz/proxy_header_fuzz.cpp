// What a connection's first bytes are, as the reception reads them: a PROXY
// header (v1 or v2), then either a TLS handshake or a plain request line. The
// parser must agree with itself at every split it is fed (a prefix of a whole
// header needs more, a prefix of malformed input is never complete), stay
// within the protocol's bounds, and leave the byte after the header for the
// split between TLS and plain. The same bytes, as text, go through the trust
// list's parser: an entry it accepts matches its own address.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "fuzz_check.h"
#include "net/proxy_header.h"
#include "net/tls.h"

namespace {

void checkHeader(const uint8_t *data, size_t size) {
    ProxyHeader whole;
    ProxyHeaderStatus status = proxyHeaderParse(data, size, &whole);
    if (status == PROXY_COMPLETE) {
        FUZZ_CHECK(whole.version == 1 || whole.version == 2);
        FUZZ_CHECK(whole.length > 0 && whole.length <= size);
        FUZZ_CHECK(whole.length <= (whole.version == 1 ? PROXY_V1_LIMIT : PROXY_V2_LIMIT));
        if (!whole.local) {
            FUZZ_CHECK(whole.source.ss_family == whole.destination.ss_family);
            FUZZ_CHECK(whole.source.ss_family == AF_INET || whole.source.ss_family == AF_INET6);
        }
        // The header alone reads the same, and one byte less needs more.
        ProxyHeader h;
        FUZZ_CHECK(proxyHeaderParse(data, whole.length, &h) == PROXY_COMPLETE);
        FUZZ_CHECK(h.length == whole.length && h.local == whole.local);
        FUZZ_CHECK(memcmp(&h.source, &whole.source, sizeof h.source) == 0);
        FUZZ_CHECK(proxyHeaderParse(data, whole.length - 1, &h) == PROXY_NEED_MORE);
        // What follows is split on its own first byte, never on the header's.
        if (whole.length < size) {
            bool tls = tlsFirstByteIsHandshake(data[whole.length]);
            FUZZ_CHECK(tls == (data[whole.length] == 0x16));
        }
    } else if (status == PROXY_MALFORMED) {
        FUZZ_CHECK(whole.reason != nullptr && whole.reason[0] != '\0');
    } else {
        FUZZ_CHECK(size < PROXY_V2_LIMIT);
        if (size > 0 && data[0] == 'P') FUZZ_CHECK(size < PROXY_V1_LIMIT);
        if (whole.wanted != 0) FUZZ_CHECK(whole.wanted > size && whole.wanted <= PROXY_V2_LIMIT);
    }
    // A TLS handshake is never taken for a header.
    if (size > 0 && tlsFirstByteIsHandshake(data[0])) FUZZ_CHECK(status == PROXY_MALFORMED);

    // A shorter feed never contradicts the longer one.
    for (size_t cut : {size / 2, size > 0 ? size - 1 : 0, static_cast<size_t>(size > 0 ? data[0] % (size + 1) : 0)}) {
        ProxyHeader part;
        ProxyHeaderStatus s = proxyHeaderParse(data, cut, &part);
        if (s == PROXY_MALFORMED) FUZZ_CHECK(status == PROXY_MALFORMED);
        if (s == PROXY_COMPLETE) FUZZ_CHECK(status == PROXY_COMPLETE && part.length == whole.length);
    }
}

void checkTrust(const uint8_t *data, size_t size) {
    if (size > 64) return;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (text.find('\0') != std::string::npos) return;
    ProxyTrust entry;
    char error[64] = "";
    if (proxyTrustParse(text.c_str(), &entry, error, sizeof error) != 0) {
        FUZZ_CHECK(error[0] != '\0');
        return;
    }
    FUZZ_CHECK(entry.family == AF_INET || entry.family == AF_INET6);
    FUZZ_CHECK(entry.prefix <= (entry.family == AF_INET ? 32u : 128u));
    sockaddr_storage peer{};
    if (entry.family == AF_INET) {
        auto &a = reinterpret_cast<sockaddr_in &>(peer);
        a.sin_family = AF_INET;
        memcpy(&a.sin_addr, entry.address, 4);
        // The same address, v4-mapped, matches too.
        sockaddr_storage mapped{};
        auto &m = reinterpret_cast<sockaddr_in6 &>(mapped);
        m.sin6_family = AF_INET6;
        m.sin6_addr.s6_addr[10] = m.sin6_addr.s6_addr[11] = 0xff;
        memcpy(m.sin6_addr.s6_addr + 12, entry.address, 4);
        FUZZ_CHECK(proxyTrustMatch({entry}, reinterpret_cast<const sockaddr *>(&mapped)));
    } else {
        auto &a = reinterpret_cast<sockaddr_in6 &>(peer);
        a.sin6_family = AF_INET6;
        memcpy(&a.sin6_addr, entry.address, 16);
    }
    bool mappedV6 = entry.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<in6_addr *>(entry.address));
    FUZZ_CHECK(proxyTrustMatch({entry}, reinterpret_cast<const sockaddr *>(&peer)) == !mappedV6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    checkHeader(data, size);
    checkTrust(data, size);
    return 0;
}
