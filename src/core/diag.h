// The diagnostic channel: printf-style lines from any thread to an optional
// viewer that owns the POSIX message queue DIAG_QUEUE_NAME.
#pragma once

#include <cstdint>

constexpr const char *DIAG_QUEUE_NAME = "/LOGVUE32";
constexpr int DIAG_LINE_SLOTS = 55;   // threads numbered 55 or more write nothing
constexpr int DIAG_LINE_COLUMNS = 101;

// One queue element. The length counts the terminating NUL and is negated when the
// line held a bell; the text follows, NUL-terminated.
struct DiagElement {
    uint32_t requestCode;  // calendar seconds when sent
    int32_t length;
    char text[DIAG_LINE_COLUMNS + 1];
};

// Formats (at most 500 characters) and feeds the calling thread's line. Returns the
// characters taken, 0 with no viewer or no slot, or a negative failure value.
int diagPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Name of a window message for the message log. Window thread only: the result
// lives in a static buffer that the next call overwrites.
const char *windowMessageName(uint32_t message);
