/*
 * Takes request lines and filter results apart inside the caller's own buffers, so the selector,
 * search text and file name handed back last only as long as those buffers. Nothing is kept
 * between calls; progress through a line lives in the caller's position.
 */
#include "request/parse.h"

#include <cstring>

bool requestLineAdd(char *buffer, size_t *position, size_t received) {
    *position += received;
    // At most 255 + 255 = 510, the buffer's last byte.
    buffer[*position] = '\0';
    // Text past the limit is still searched below, but the next receive overwrites it.
    if (*position > REQUEST_LINE_LIMIT) *position = REQUEST_LINE_LIMIT;

    // A CR is looked for first, anywhere before the first NUL, then an LF.
    char *end = strchr(buffer, '\r');
    if (end == nullptr) end = strchr(buffer, '\n');
    if (end == nullptr) return false;
    *end = '\0';
    return true;
}

// A line end found at 300 leaves 300 characters, cut here to 255; a shorter line keeps its earlier
// NUL.
void requestLineFinish(char *buffer) { buffer[REQUEST_LINE_LIMIT] = '\0'; }

void requestLineSplit(char *line, const char **selector, const char **search) {
    *selector = line;
    *search = "";
    // Later TABs stay in the search text: "a\tb\tc" gives "a" and "b\tc".
    char *tab = strchr(line, '\t');
    if (tab != nullptr) {
        *tab = '\0';
        *search = tab + 1;
    }
}

FilterVerb filterTakeVerb(char *result, char *verb) {
    nextWord(result, verb);
    upperCase(verb);
    if (verb[0] == '\0') return VERB_NONE;
    if (sameText(verb, "FILE")) return VERB_FILE;
    if (sameText(verb, "STRING")) return VERB_STRING;
    if (sameText(verb, "CONTROL")) return VERB_CONTROL;
    return VERB_UNKNOWN;
}

int fileAnswerParse(char *rest, FileAnswer &answer, char *word) {
    answer = FileAnswer{};
    for (;;) {
        nextWord(rest, word);
        if (sameText(word, "BINARY"))
            answer.binary = true;
        else if (sameText(word, "ERASE"))
            answer.erase = true;
        else if (sameText(word, "SELECTOR"))
            answer.showSelector = true;
        else if (sameText(word, "NAME"))
            break;
        else
            return -1;
    }
    // Nothing ends the name but the NUL, so blanks within it are kept.
    const char *name = rest;
    while (*name == ' ') ++name;
    answer.name = name;
    return 0;
}

bool fileNameReachesUp(const char *name) {
    // A name shorter than three characters cannot hold either form.
    return strstr(name, "../") != nullptr || strstr(name, "..\\") != nullptr;
}
