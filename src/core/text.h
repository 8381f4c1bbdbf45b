// Text, number and time helpers shared by every thread. None allocates, none
// keeps state, none depends on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "core/byte_count.h"

constexpr int32_t INVALID_NUMBER = INT32_MIN;
constexpr size_t WORD_SIZE = 51;  // a word holds at most 50 characters

// Equal ignoring the case of A..Z only.
bool sameText(const char *a, const char *b);

// Optional sign and 1..9 decimal digits, nothing else; INVALID_NUMBER otherwise.
int32_t parseNumber(const char *text);

// Takes the next blank-delimited word (at most 50 characters) off the front of
// buffer, in place. word must hold WORD_SIZE bytes; it is empty when none is left.
void nextWord(char *buffer, char *word);

// Milliseconds as seconds with trailing zeros dropped ("1.5", "2", "0.05").
// out: at least 16 bytes.
char *formatSeconds(char *out, int32_t ms);

// Local time as "yyyy.mm.dd hh:mm:ss". out: at least 20 bytes.
char *formatTimestamp(time_t t, char *out);

// "No bytes", "One byte", "%li bytes", "%li.%li kbytes" or "%li.%02li Mbytes".
// out: at least 32 bytes. Returns out.
const char *formatBytes(const ByteCount &count, char *out);

// "No <plural><suffix>", "One <singular><suffix>" or "%li <plural><suffix>", the
// wording of counts in the statistics report and the status display.
void countText(char *out, size_t size, uint32_t count, const char *singular, const char *plural,
               const char *suffix = "");

// Upper-cases the letters a..z in place (verbs and options as they are reported).
void upperCase(char *text);

// Copies at most 1000 bytes of a counted text, NULs replaced by blanks, and
// terminates it. out: at least 1001 bytes.
void printableCopy(char *out, const char *text, size_t length);

// Adds n bytes to a count, carrying into millions (which saturate).
void addBytes(uint32_t n, ByteCount &count);

// The monotonic clock, in nanoseconds and in milliseconds.
long monotonicNs();
long monotonicMs();

// The 32-bit millisecond clock, and the time since a reading of it rounded to
// the nearest multiple of 50 ms; wraps correctly.
uint32_t tickNow();
uint32_t elapsedMs(uint32_t start);
uint32_t elapsedMsBetween(uint32_t start, uint32_t now);

// Calendar time in seconds. Tests may replace the source.
time_t calendarNow();
void setCalendarSourceForTest(time_t (*source)());
