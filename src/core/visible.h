// Visible copies of text that came from a client, for records and diagnostic
// lines that repeat it.
//
// A record is one line and a diagnostic line is composed from control characters
// (line feed, form feed, backspace, bell), so bytes a client chose must not be
// able to end a line, move the viewer's column, ring its bell or reach the
// terminal of someone reading the audit file. Every control character but TAB
// (bytes 1 to 31, and DEL, 127) is written as the four characters \xHH, with two
// upper-case hexadecimal digits: a line feed becomes \x0A, an escape \x1B. Other
// bytes, backslashes and bytes above 127 included, are copied as they are.
//
// The viewer's lines are 101 columns wide and a longer line goes on in the next
// one, so a client could also pad its text to start a viewer line with words of
// its choosing. Diagnostic lines that repeat client text therefore go through
// diagPrintVisible, which starts every line after the first with "... ", and
// shows TABs too (the viewer's line would move them to tab stops).
#pragma once

#include <cstddef>

// The buffer that holds a visible copy of up to n characters in full.
constexpr size_t visibleSize(size_t n) { return 4 * n + 1; }

// Copies text into out (size bytes, at least 1) with its control characters made
// visible, stopping at the text's NUL or before an escape or byte that would not
// fit. With showTab, a TAB is made visible too (\x09). Returns out.
char *visibleCopy(char *out, size_t size, const char *text, bool showTab = false);

// What begins each further line of a diagnostic line that repeats client text.
constexpr const char *DIAG_CONTINUATION = "... ";

// Writes head (the server's own text), text (a client's, or built from one) made
// visible, TABs included, and tail as one diagnostic line; where it is longer than a viewer
// line, each further line begins with DIAG_CONTINUATION. Cut at 500 characters,
// as every diagnostic line is.
void diagPrintVisible(const char *head, const char *text, const char *tail);
