// The parsing of a request, apart from any socket or server state: the request
// line as receives deliver it, the verb of the filter's result, and the options
// and name of a FILE answer. The Response thread calls these; so do the fuzz
// targets.
#pragma once

#include <cstddef>

#include "core/text.h"

constexpr size_t REQUEST_LINE_LIMIT = 255;
constexpr size_t REQUEST_RECEIVE_SIZE = 255;  // the most one receive may place
// Receives go to the line's end, and once 255 characters have arrived, over
// character 255 again: room for 255 + 255 characters and the NUL.
constexpr size_t REQUEST_BUFFER_SIZE = REQUEST_LINE_LIMIT + REQUEST_RECEIVE_SIZE + 1;

// Takes in the `received` bytes (1 to REQUEST_RECEIVE_SIZE) that a receive placed
// at buffer + *position, where *position (at most REQUEST_LINE_LIMIT) is where the
// previous call left it, 0 at first; buffer holds REQUEST_BUFFER_SIZE bytes and
// starts as an empty text. True when the text, up to its first NUL, now holds a
// line end: a CR, else an LF. The line is then cut before it. False when more
// is needed; *position is then where the next receive goes.
bool requestLineAdd(char *buffer, size_t *position, size_t received);

// The line once complete (a line end seen or the client's close): at most
// REQUEST_LINE_LIMIT characters.
void requestLineFinish(char *buffer);

// Splits the line at its first TAB, in place: the selector is what comes before
// it (or the whole line), the search text what follows it (or an empty text).
void requestLineSplit(char *line, const char **selector, const char **search);

enum FilterVerb {
    VERB_NONE,  // an empty result or blanks only
    VERB_FILE,
    VERB_STRING,
    VERB_CONTROL,
    VERB_UNKNOWN,
};

// Takes the verb off the front of the filter's result (in place) into verb
// (WORD_SIZE bytes), upper-cased, and says which it is.
FilterVerb filterTakeVerb(char *result, char *verb);

// The options and the name of a FILE answer.
struct FileAnswer {
    bool binary = false;
    bool erase = false;
    // The records name the request's selector instead of the file: for an
    // answer the filter wrote into a file of its own (a long menu).
    bool showSelector = false;
    const char *name = "";  // points into the parsed text: everything after NAME, leading blanks skipped
};

// Parses the rest of a FILE result after the verb (in place). 0; or -1 when a
// word before NAME is not BINARY, ERASE, SELECTOR or NAME (or the text ends before NAME):
// that word, as the filter wrote it, is then in word (WORD_SIZE bytes).
int fileAnswerParse(char *rest, FileAnswer &answer, char *word);

// True when the name holds ../ or ..\ anywhere.
bool fileNameReachesUp(const char *name);
