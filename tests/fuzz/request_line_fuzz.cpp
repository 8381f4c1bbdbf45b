// The request line as receives deliver it: the input is a series of receives,
// each a length byte (1 to 255) and that many bytes. The line must stay within
// its 255 characters and hold no CR; its split at the first TAB must give the
// line back; its visible copy (for the S record) must hold no control character
// but TAB and never be cut short when its buffer is big enough.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/visible.h"
#include "fuzz_check.h"
#include "request/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char buffer[REQUEST_BUFFER_SIZE];
    size_t position = 0;
    buffer[0] = '\0';
    size_t at = 0;
    while (at < size) {
        size_t received = data[at++] % REQUEST_RECEIVE_SIZE + 1;
        if (received > size - at) received = size - at;
        if (received == 0) break;
        memcpy(buffer + position, data + at, received);  // what recv would place there
        at += received;
        FUZZ_CHECK(position <= REQUEST_LINE_LIMIT);
        if (requestLineAdd(buffer, &position, received)) break;
        FUZZ_CHECK(position <= REQUEST_LINE_LIMIT);
    }
    requestLineFinish(buffer);

    const std::string line(buffer);
    FUZZ_CHECK(line.size() <= REQUEST_LINE_LIMIT);
    FUZZ_CHECK(line.find('\r') == std::string::npos);

    char shown[visibleSize(REQUEST_LINE_LIMIT)];
    visibleCopy(shown, sizeof shown, buffer);
    size_t controls = 0;
    for (unsigned char c : line) controls += (c < 0x20 && c != '\t') || c == 0x7f;
    FUZZ_CHECK(strlen(shown) == line.size() + 3 * controls);  // nothing cut
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(shown); *p != '\0'; ++p)
        FUZZ_CHECK((*p >= 0x20 && *p != 0x7f) || *p == '\t');

    const char *selector, *search;
    requestLineSplit(buffer, &selector, &search);
    FUZZ_CHECK(strchr(selector, '\t') == nullptr);
    std::string rejoined = selector;
    if (selector + strlen(selector) != buffer + line.size()) rejoined += std::string("\t") + search;
    FUZZ_CHECK(rejoined == line);
    return 0;
}
