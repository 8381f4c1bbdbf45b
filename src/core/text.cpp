// Text, number and time helpers.
#include "core/text.h"

#include <cstdio>
#include <cstring>
#include <time.h>

namespace {

inline unsigned char upperAscii(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Null selects the system clock. The pointer is not atomic, so it has to be set while no other
// thread is reading the time.
time_t (*calendarSource)() = nullptr;

}  // namespace

bool sameText(const char *a, const char *b) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (;; ++p, ++q) {
        if (*p == *q) {
            if (*p == 0) return true;
            continue;
        }
        // This also ends the scan when one text is shorter: its NUL equals no other byte,
        // upper-cased or not, so neither pointer runs past its terminator.
        if (upperAscii(*p) != upperAscii(*q)) return false;
    }
}

int32_t parseNumber(const char *text) {
    const char *p = text;
    bool negative = false;
    if (*p == '+') {
        ++p;
    } else if (*p == '-') {
        negative = true;
        ++p;
    }
    int32_t value = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Nine digits reach 999999999 at most, which fits an int32_t, so the multiplication cannot
        // overflow and no valid result equals INVALID_NUMBER. Leading zeros count as digits too.
        if (++digits > 9) return INVALID_NUMBER;
        value = value * 10 + (*p - '0');
    }
    if (digits == 0 || *p != '\0') return INVALID_NUMBER;
    return negative ? -value : value;
}

void nextWord(char *buffer, char *word) {
    word[0] = '\0';
    if (buffer[0] == '\0') return;
    char *p = buffer;
    while (*p == ' ') ++p;
    if (*p == '\0') {
        buffer[0] = '\0';
        return;
    }
    size_t n = 0;
    // A longer word is split, not dropped: its first 50 characters go to word, and the rest stays
    // in buffer to be returned by the next call.
    while (n < WORD_SIZE - 1 && p[n] != ' ' && p[n] != '\0') {
        word[n] = p[n];
        ++n;
    }
    word[n] = '\0';
    char *rest = p + n;
    if (*rest == ' ') ++rest;  // the one blank that ended the word
    // Source and destination overlap, hence memmove; the extra byte moves the terminator. Only one
    // blank has been skipped, so "GET  x" leaves " x", and the next call skips the other.
    memmove(buffer, rest, strlen(rest) + 1);
}

char *formatSeconds(char *out, int32_t ms) {
    // Work in 64 bits so that the magnitude of INT32_MIN is representable.
    long long magnitude = ms < 0 ? -static_cast<long long>(ms) : ms;
    snprintf(out, 16, "%s%lld.%03lld", ms < 0 ? "-" : "", magnitude / 1000, magnitude % 1000);
    // The three decimals are always printed, so stripping zeros stops at the point at the latest:
    // 1500 goes from "1.500" to "1.5", and 10000 from "10.000" to "10." and then, below, to "10".
    size_t len = strlen(out);
    while (len > 0 && out[len - 1] == '0') out[--len] = '\0';
    if (len > 0 && out[len - 1] == '.') out[--len] = '\0';
    return out;
}

char *formatTimestamp(time_t t, char *out) {
    struct tm local;
    // When the time cannot be converted, the zeroed fields still give a text of full width,
    // "1900.01.00 00:00:00".
    if (localtime_r(&t, &local) == nullptr) memset(&local, 0, sizeof local);
    // Fields out of range cannot happen for a real time; format wide, keep 19.
    char wide[80];
    snprintf(wide, sizeof wide, "%d.%02d.%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    memcpy(out, wide, 19);
    out[19] = '\0';
    return out;
}

const char *formatBytes(const ByteCount &count, char *out) {
    long m = count.millions;
    long u = count.units;
    if (m == 0) {
        if (u == 0) return strcpy(out, "No bytes");
        if (u == 1) return strcpy(out, "One byte");
        if (u < 1000) {
            snprintf(out, 32, "%li bytes", u);
            return out;
        }
        long k = u / 1000;
        // Rounds to the nearest tenth, which can reach ten tenths and must then carry: 1250 gives
        // 1.3, while 1999 gives k = 1 and t = 10, printed as 2.0.
        long t = (u % 1000 + 50) / 100;
        if (t >= 10) {
            ++k;
            t = 0;
        }
        snprintf(out, 32, "%li.%li kbytes", k, t);
        return out;
    }
    // Hundredths of a million, rounded and carried in the same way: 1 million and 996000 units
    // give h = 100, so the text is "2.00 Mbytes".
    long h = (u + 5000) / 10000;
    if (h >= 100) {
        ++m;
        h = 0;
    }
    snprintf(out, 32, "%li.%02li Mbytes", m, h);
    return out;
}

void countText(char *out, size_t size, uint32_t count, const char *singular, const char *plural,
               const char *suffix) {
    if (count == 0)
        snprintf(out, size, "No %s%s", plural, suffix);
    else if (count == 1)
        snprintf(out, size, "One %s%s", singular, suffix);
    else
        snprintf(out, size, "%li %s%s", static_cast<long>(count), plural, suffix);
}

void upperCase(char *text) {
    for (char *p = text; *p != '\0'; ++p) *p = static_cast<char>(upperAscii(static_cast<unsigned char>(*p)));
}

void printableCopy(char *out, const char *text, size_t length) {
    size_t n = length < 1000 ? length : 1000;
    for (size_t i = 0; i < n; ++i) out[i] = text[i] == '\0' ? ' ' : text[i];
    out[n] = '\0';
}

void addBytes(uint32_t n, ByteCount &count) {
    // 64-bit sum: units below a million plus any 32-bit n cannot overflow it.
    uint64_t units = static_cast<uint64_t>(count.units) + n;
    while (units >= 1000000) {
        // At the ceiling the millions stay put, but units is still reduced, so it ends below
        // 1000000, as the six-digit padding in byteCountText requires.
        if (count.millions < 2147483647u) ++count.millions;
        units -= 1000000;
    }
    count.units = static_cast<uint32_t>(units);
}

long monotonicNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000000000L + now.tv_nsec;
}

long monotonicMs() { return monotonicNs() / 1000000; }

// The cast keeps the low 32 bits, so the tick starts again from 0 about every 49.7 days; compare
// ticks by their difference, not by size.
uint32_t tickNow() { return static_cast<uint32_t>(monotonicMs()); }

uint32_t elapsedMsBetween(uint32_t start, uint32_t now) {
    uint32_t d = now - start;  // modulo 2^32
    // Adding 25 before the division rounds to the nearest 50. Across a wrap, start 4294967290 and
    // now 70 give d = 76, and 101 / 50 * 50 = 100.
    return static_cast<uint32_t>(((static_cast<uint64_t>(d) + 25) / 50) * 50);
}

uint32_t elapsedMs(uint32_t start) { return elapsedMsBetween(start, tickNow()); }

time_t calendarNow() { return calendarSource ? calendarSource() : time(nullptr); }

void setCalendarSourceForTest(time_t (*source)()) { calendarSource = source; }
