#include "core/visible.h"

#include <cstring>

#include "core/diag.h"

namespace {

bool needsEscape(unsigned char c, bool showTab) { return (c < 0x20 && (c != '\t' || showTab)) || c == 0x7f; }

}  // namespace

char *visibleCopy(char *out, size_t size, const char *text, bool showTab) {
    static const char digits[] = "0123456789ABCDEF";
    size_t used = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
        if (!needsEscape(*p, showTab)) {
            if (used + 1 >= size) break;
            out[used++] = static_cast<char>(*p);
            continue;
        }
        if (used + 4 >= size) break;
        out[used++] = '\\';
        out[used++] = 'x';
        out[used++] = digits[*p >> 4];
        out[used++] = digits[*p & 15];
    }
    out[used] = '\0';
    return out;
}

void diagPrintVisible(const char *head, const char *text, const char *tail) {
    char line[DIAG_FORMAT_LIMIT + 1];
    size_t used = strnlen(head, DIAG_FORMAT_LIMIT);
    memcpy(line, head, used);
    visibleCopy(line + used, sizeof line - used, text, true);
    used += strlen(line + used);
    size_t tailLength = strnlen(tail, sizeof line - 1 - used);
    memcpy(line + used, tail, tailLength);
    used += tailLength;
    line[used] = '\0';

    // A piece of exactly a viewer line's width is sent by the composer as it
    // fills; only the last piece needs its line feed (and not even that one when
    // it fills its line, or an empty line would follow).
    const size_t width = DIAG_LINE_COLUMNS;
    const size_t marker = strlen(DIAG_CONTINUATION);
    size_t from = 0;
    size_t room = width;
    for (;;) {
        size_t piece = used - from < room ? used - from : room;
        bool last = from + piece == used;
        const char *end = last && piece < room ? "\n" : "";
        diagPrintf("%s%.*s%s", from == 0 ? "" : DIAG_CONTINUATION, static_cast<int>(piece), line + from, end);
        if (last) return;
        from += piece;
        room = width - marker;
    }
}
