// The diagnostic channel and the window-message names.
#include "core/diag.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <new>

#include "core/text.h"
#include "core/threads.h"

namespace {

std::atomic<DiagLine *> lineTable[DIAG_LINE_SLOTS];

// A name set by a test replaces the normal one. Replaced names are kept (never
// freed) because another thread may still be opening the queue by them.
std::atomic<const char *> testQueueName{nullptr};

const char *normalQueueName() {
    static const char *const name = [] {
        const char *fromEnvironment = getenv(DIAG_QUEUE_ENV);
        if (fromEnvironment == nullptr || fromEnvironment[0] == '\0') return DIAG_QUEUE_NAME;
        const char *copy = strdup(fromEnvironment);
        return copy != nullptr ? copy : DIAG_QUEUE_NAME;
    }();
    return name;
}

DiagLine *diagFindLine(int number) {
    DiagLine *line = lineTable[number].load(std::memory_order_acquire);
    if (line != nullptr) return line;
    DiagLine *fresh = new (std::nothrow) DiagLine;
    if (fresh == nullptr) return nullptr;
    // Numbers are unique among live threads, so no other thread should be creating
    // this slot; the exchange keeps the table sound even if one were.
    if (lineTable[number].compare_exchange_strong(line, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return line;
}

// Sends a finished line as one queue element. The text is copied into the
// message itself, so there is no separate block to hand to the queue's owner
// (and no need to know who the owner is). A full queue is a failed send.
int sendDiagLine(const DiagLine &line, void *context) {
    mqd_t queue = *static_cast<const mqd_t *>(context);
    DiagElement element;
    int32_t length = line.lastColumn + 2;
    memcpy(element.text, line.text, static_cast<size_t>(length));
    element.requestCode = static_cast<uint32_t>(calendarNow());
    element.length = line.alarm ? -length : length;
    if (mq_send(queue, reinterpret_cast<const char *>(&element),
                static_cast<size_t>(DIAG_ELEMENT_HEADER + length), 0) != 0)
        return DIAG_SEND_FAILED;
    return 0;
}

// Hands the composed line to the sender and empties it. On failure the line is
// kept as it is and goes out, with whatever follows, at the next successful send.
int diagFinishLine(DiagLine &line, DiagLineSender send, void *context) {
    line.text[line.lastColumn + 1] = '\0';
    int rc = send(line, context);
    if (rc != 0) return rc;
    line.column = 0;
    line.lastColumn = -1;
    line.alarm = false;
    return 0;
}

// A backspace from column 0 leaves column 0 unwritten: fill such a gap with
// blanks before anything is stored beyond it, so that neither a NUL nor an
// earlier line's text shows through.
void diagFillGap(DiagLine &line) {
    for (int32_t gap = line.lastColumn + 1; gap < line.column; ++gap) line.text[gap] = ' ';
}

// Stores one ordinary character at the current column.
void diagPutChar(DiagLine &line, char c) {
    diagFillGap(line);
    line.text[line.column] = c;
    if (line.lastColumn < line.column) line.lastColumn = line.column;
    ++line.column;
}

}  // namespace

int diagCompose(DiagLine &line, const char *text, DiagLineSender send, void *context) {
    for (const char *p = text; *p != '\0'; ++p) {
        // A full line whose send failed is still waiting: it must go before
        // anything more is stored, or the text would run past its last column.
        if (line.column >= DIAG_LINE_COLUMNS) {
            int rc = diagFinishLine(line, send, context);
            if (rc != 0) return rc;
        }
        switch (*p) {
        case '\a':
            line.alarm = true;
            break;
        case '\b':
            line.column = line.column > 1 ? line.column - 1 : 1;  // never below 1
            break;
        case '\t': {
            int32_t stop = line.column - line.column % 5 + 5;
            if (stop > DIAG_LINE_COLUMNS) stop = DIAG_LINE_COLUMNS;
            diagFillGap(line);
            for (; line.column < stop; ++line.column) {
                if (line.column > line.lastColumn) {
                    line.text[line.column] = ' ';
                    line.lastColumn = line.column;
                }
            }
            break;
        }
        case '\n':
        case '\f': {
            int rc = diagFinishLine(line, send, context);
            if (rc != 0) return rc;
            break;
        }
        case '\v':
            break;
        case '\r':
            line.column = 0;
            break;
        default:
            diagPutChar(line, *p);
            break;
        }
        if (line.column >= DIAG_LINE_COLUMNS) {
            int rc = diagFinishLine(line, send, context);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

const char *diagQueueName() {
    const char *name = testQueueName.load(std::memory_order_acquire);
    return name != nullptr ? name : normalQueueName();
}

int diagPrintf(const char *format, ...) {
    // The lookup comes first: without a viewer this failed open is the whole cost.
    mqd_t queue = mq_open(diagQueueName(), O_WRONLY | O_NONBLOCK);
    if (queue == static_cast<mqd_t>(-1)) return errno == ENOENT ? 0 : DIAG_OPEN_FAILED;

    int result = 0;
    int number = currentThreadNumber();
    if (number >= 0 && number < DIAG_LINE_SLOTS) {
        DiagLine *line = diagFindLine(number);
        if (line == nullptr) {
            result = DIAG_OPEN_FAILED;
        } else {
            char text[DIAG_FORMAT_LIMIT + 1];
            va_list args;
            va_start(args, format);
            int formatted = vsnprintf(text, sizeof text, format, args);
            va_end(args);
            if (formatted < 0) {
                result = formatted + DIAG_FORMAT_FAILED;
            } else {
                int rc = diagCompose(*line, text, sendDiagLine, &queue);
                result = rc != 0 ? rc : (formatted < DIAG_FORMAT_LIMIT ? formatted : DIAG_FORMAT_LIMIT);
            }
        }
    }
    mq_close(queue);
    return result;
}

void diagSetQueueNameForTest(const char *name) {
    testQueueName.store(name != nullptr ? strdup(name) : nullptr, std::memory_order_release);
}

int diagForgetLinesForTest() {
    int held = 0;
    for (auto &slot : lineTable)
        if (slot.exchange(nullptr, std::memory_order_acq_rel) != nullptr) ++held;
    return held;
}

// Window-message names ------------------------------------------------------

namespace {

constexpr uint32_t NAMED_MESSAGES = 0x7D;

const char messageNames[NAMED_MESSAGES][24] = {
    // 0x00
    "WM_NULL", "WM_CREATE", "WM_DESTROY", "WM_OTHERWINDOWDESTROYED",
    "WM_ENABLE", "WM_SHOW", "WM_MOVE", "WM_SIZE",
    // 0x08
    "WM_ADJUSTWINDOWPOS", "WM_CALCVALIDRECTS", "WM_SETWINDOWPARAMS", "WM_QUERYWINDOWPARAMS",
    "WM_HITTEST", "WM_ACTIVATE", "WM_?000e", "WM_SETFOCUS",
    // 0x10
    "WM_SETSELECTION", "WM_PPAINT", "WM_PSETFOCUS", "WM_PSYSCOLORCHANGE",
    "WM_PSIZE", "WM_PACTIVATE", "WM_PCONTROL", "WM_?0017",
    // 0x18
    "WM_?0018", "WM_?0019", "WM_?001a", "WM_?001b",
    "WM_?001c", "WM_?001d", "WM_?001e", "WM_?001f",
    // 0x20
    "WM_COMMAND", "WM_SYSCOMMAND", "WM_HELP", "WM_PAINT",
    "WM_TIMER", "WM_SEM1", "WM_SEM2", "WM_SEM3",
    // 0x28
    "WM_SEM4", "WM_CLOSE", "WM_QUIT", "WM_SYSCOLORCHANGE",
    "WM_?002c", "WM_SYSVALUECHANGED", "WM_APPTERMINATENOTIFY", "WM_PRESPARAMCHANGED",
    // 0x30
    "WM_CONTROL", "WM_VSCROLL", "WM_HSCROLL", "WM_INITMENU",
    "WM_MENUSELECT", "WM_MENUEND", "WM_DRAWITEM", "WM_MEASUREITEM",
    // 0x38
    "WM_CONTROLPOINTER", "WM_CONTROLHEAP", "WM_QUERYDLGCODE", "WM_INITDLG",
    "WM_SUBSTITUTESTRING", "WM_MATCHMNEMONIC", "WM_SAVEAPPLICATION", "WM_?003f",
    // 0x40
    "WM_FLASHWINDOW", "WM_FORMATFRAME", "WM_UPDATEFRAME", "WM_FOCUSCHANGE",
    "WM_SETBORDERSIZE", "WM_TRACKFRAME", "WM_MINMAXFRAME", "WM_SETICON",
    // 0x48
    "WM_QUERYICON", "WM_SETACCELTABLE", "WM_QUERYACCELTABLE", "WM_TRANSLATEACCEL",
    "WM_QUERYTRACKINFO", "WM_QUERYBORDERSIZE", "WM_NEXTMENU", "WM_ERASEBACKGROUND",
    // 0x50
    "WM_QUERYFRAMEINFO", "WM_QUERYFOCUSCHAIN", "WM_OWNERPOSCHANGE", "WM_CALCFRAMERECT",
    "WM_?0054 Reserved", "WM_WINDOWPOSCHANGED", "WM_ADJUSTFRAMEPOS", "WM_?0057",
    // 0x58
    "WM_?0058", "WM_QUERYFRAMECTLCOUNT", "WM_?005a Reserved", "WM_QUERYHELPINFO",
    "WM_SETHELPINFO", "WM_ERROR", "WM_REALIZEPALETTE", "WM_?005f",
    // 0x60
    "WM_RENDERFMT", "WM_RENDERALLFMTS", "WM_DESTROYCLIPBOARD", "WM_PAINTCLIPBOARD",
    "WM_SIZECLIPBOARD", "WM_HSCROLLCLIPBOARD", "WM_VSCROLLCLIPBOARD", "WM_DRAWCLIPBOARD",
    // 0x68
    "WM_?0068", "WM_?0069", "WM_?006a", "WM_?006b",
    "WM_?006c", "WM_?006d", "WM_?006e", "WM_?006f",
    // 0x70
    "WM_MOUSEMOVE", "WM_BUTTON1DOWN", "WM_BUTTON1UP", "WM_BUTTON1DBLCLK",
    "WM_BUTTON2DOWN", "WM_BUTTON2UP", "WM_BUTTON2DBLCLK", "WM_BUTTON3DOWN",
    // 0x78
    "WM_BUTTON3UP", "WM_BUTTON3DBLCLK", "WM_CHAR", "WM_VIOCHAR",
    "WM_JOURNALNOTIFY",
};

}  // namespace

const char *windowMessageName(uint32_t message) {
    static char name[48];
    if (message < NAMED_MESSAGES) return messageNames[message];
    if (message >= 0x1000)
        snprintf(name, sizeof name, "User message %u", message - 0x1000);
    else if (message >= 0x0F00)
        snprintf(name, sizeof name, "Help manager message %x", message);
    else if (message >= 0x00A0 && message <= 0x00AF)
        snprintf(name, sizeof name, "DDE message %x", message);
    else
        snprintf(name, sizeof name, "?? Unknown message %x", message);
    return name;
}
