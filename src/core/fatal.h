// The one path for a condition that stops the server.
#pragma once

constexpr int FATAL_TEXT_SIZE = 356;

// The first fatal error's text; written once, never changed afterwards.
extern char fatalText[FATAL_TEXT_SIZE];

// Records the first fatal error (F and byte-count I records), closes the audit
// file, sets quiescing and posts UM_FATAL with fatalText. Later calls do nothing.
// Any thread; returns, and the caller ends its own work.
void reportFatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
