// The diagnostic line composer. The input's first byte says which sends fail
// (bit k: the k-th send, counting from 0, up to 8); the rest is up to four texts
// (separated by byte 255), each fed as one call, cut at 500 characters as a
// formatted call would be. Every line sent must be at most 101 characters, with
// no NUL inside it, and its length sign must follow the bell. Then the same texts
// made visible: the composer must pass them through as plain text, wrapped at
// 101 columns, never ringing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/visible.h"
#include "fuzz_check.h"

namespace {

struct Sink {
    unsigned failures = 0;  // bit k: fail the k-th send
    unsigned sends = 0;
    std::string joined;     // the texts of the lines taken, one after the other
    bool rang = false;
};

int take(const DiagLine &line, void *context) {
    Sink &sink = *static_cast<Sink *>(context);
    FUZZ_CHECK(line.lastColumn >= -1 && line.lastColumn < DIAG_LINE_COLUMNS);
    FUZZ_CHECK(line.text[line.lastColumn + 1] == '\0');
    FUZZ_CHECK(strlen(line.text) == static_cast<size_t>(line.lastColumn + 1));  // no NUL inside
    unsigned k = sink.sends++;
    if (k < 8 && (sink.failures >> k & 1) != 0) return DIAG_SEND_FAILED;
    sink.joined += line.text;
    sink.rang = sink.rang || line.alarm;
    return 0;
}

void checkLine(const DiagLine &line) {
    FUZZ_CHECK(line.column >= 0 && line.column <= DIAG_LINE_COLUMNS);
    FUZZ_CHECK(line.lastColumn >= -1 && line.lastColumn < DIAG_LINE_COLUMNS);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    std::vector<std::string> texts(1);
    for (size_t i = 1; i < size && texts.size() <= 4; ++i) {
        if (data[i] == 255) {
            texts.emplace_back();
        } else if (data[i] == 0) {
            continue;  // a formatted text ends at its NUL: no NUL reaches the composer
        } else if (texts.back().size() < DIAG_FORMAT_LIMIT) {
            texts.back() += static_cast<char>(data[i]);
        }
    }
    if (texts.size() > 4) texts.resize(4);

    Sink sink;
    sink.failures = data[0];
    DiagLine line;
    for (const std::string &text : texts) {
        diagCompose(line, text.c_str(), take, &sink);
        checkLine(line);
    }

    // Visible text: nothing the composer acts on, so every line it sends is a
    // plain piece of the text, in order.
    Sink plain;
    DiagLine fresh;
    std::string all;
    for (const std::string &text : texts) {
        char shown[visibleSize(DIAG_FORMAT_LIMIT)];
        visibleCopy(shown, sizeof shown, text.c_str(), true);
        all += shown;
        FUZZ_CHECK(diagCompose(fresh, shown, take, &plain) == 0);
        checkLine(fresh);
    }
    FUZZ_CHECK(!plain.rang);
    FUZZ_CHECK(plain.joined + std::string(fresh.text, static_cast<size_t>(fresh.lastColumn + 1)) == all);
    return 0;
}
