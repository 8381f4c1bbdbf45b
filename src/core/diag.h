// The diagnostic channel: printf-style lines from any thread to an optional
// viewer that owns the POSIX message queue DIAG_QUEUE_NAME.
//
// The server never creates, reads or removes the queue: it opens it for writing,
// non-blocking, on every call. When no queue exists (no viewer runs) a call costs
// that one failed open and formats nothing. Each thread composes its text in its
// own line (no lock is taken); every finished line is one queue element.
//
// The queue name is DIAG_QUEUE_NAME unless the environment variable
// VELLARO_DIAG_QUEUE (read once, at the first call) names another, so that
// several servers on one machine can each have their own viewer. The name must
// be a POSIX queue name: a slash followed by up to 254 characters, none a slash.
#pragma once

#include <cstdint>

constexpr const char *DIAG_QUEUE_NAME = "/LOGVUE32";
constexpr const char *DIAG_QUEUE_ENV = "VELLARO_DIAG_QUEUE";
constexpr int DIAG_LINE_SLOTS = 55;   // threads numbered 55 or more write nothing
constexpr int DIAG_LINE_COLUMNS = 101;
constexpr int DIAG_FORMAT_LIMIT = 500;  // formatted text beyond this is cut
constexpr long DIAG_QUEUE_DEPTH = 10;   // the most an unprivileged viewer may ask for

// One queue element. The length counts the terminating NUL and is negated when the
// line held a bell; the text follows, NUL-terminated. Only the header and the
// length's worth of text are sent: a message is 8 + |length| bytes, never more
// than sizeof(DiagElement), which is the message size the viewer's queue needs.
struct DiagElement {
    uint32_t requestCode;  // calendar seconds when sent
    int32_t length;
    char text[DIAG_LINE_COLUMNS + 1];
};
constexpr long DIAG_ELEMENT_HEADER = 8;

// Results of diagPrintf besides the count of characters taken (no caller acts on
// them; they exist for tests and for the curious).
constexpr int DIAG_OPEN_FAILED = -1;  // the queue exists but cannot be opened, or no memory for a line
// -2, -3 and -5 stand for the steps of a hand-over of a separate shared block to
// the viewer. The text travels inside the message here, so those steps cannot
// fail; the numbers stay reserved so that each result keeps one meaning.
constexpr int DIAG_BLOCK_FAILED = -2;
constexpr int DIAG_SHARE_FAILED = -3;
constexpr int DIAG_SEND_FAILED = -4;  // the element could not be written (queue full): the line is kept
constexpr int DIAG_RELEASE_FAILED = -5;
constexpr int DIAG_FORMAT_FAILED = -1000;  // added to the formatter's own negative result

// One thread's line being composed. Only the thread that holds the slot's number
// touches it; the slot outlives the thread, and the next thread given the same
// number carries on with whatever was left in it.
struct DiagLine {
    int32_t column = 0;       // next column to write, from 0
    int32_t lastColumn = -1;  // highest column written; -1 for an empty line
    bool alarm = false;       // the line held a bell
    char text[104] = "";      // columns 0..100 and the NUL
};

// Takes a finished line (text NUL-terminated after lastColumn): 0 when it took it,
// or a negative failure, after which the line is kept as it is.
using DiagLineSender = int (*)(const DiagLine &line, void *context);

// The line composer: feeds text to the line, character by character, by the
// rules of the channel (bell, backspace, tab, line feed and form feed, vertical
// tab, carriage return, the 101-column width). Each finished line goes to send
// and is emptied once taken. 0, or the first failing send's result (the rest of
// the text is then dropped). Pure: diagPrintf gives it the queue as the sender.
int diagCompose(DiagLine &line, const char *text, DiagLineSender send, void *context);

// Formats (at most 500 characters) and feeds the calling thread's line. Returns the
// characters taken, 0 with no viewer or no slot, or a negative failure value.
int diagPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The queue name in use (DIAG_QUEUE_NAME, the environment's, or the test's).
const char *diagQueueName();

// Name of a window message for the message log. Window thread only: the result
// lives in a static buffer that the next call overwrites.
const char *windowMessageName(uint32_t message);

// Test hooks. diagSetQueueNameForTest makes later calls use name (copied);
// nullptr goes back to the normal name. diagForgetLinesForTest empties the line
// table and returns how many lines it held; the forgotten lines are not freed, so
// a thread still inside diagPrintf stays safe.
void diagSetQueueNameForTest(const char *name);
int diagForgetLinesForTest();
