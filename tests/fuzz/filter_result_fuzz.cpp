// The filter's result: the verb, and for FILE the options and the name. The
// parse is compared with a model written with std::string over the same rules:
// words are separated by blanks only, a word holds at most 50 characters (the
// rest of a longer one stays in front), and taking a word removes the one blank
// after it. FILE takes BINARY, ERASE and SELECTOR in any letter case and
// number until NAME; the name is the rest with its leading blanks removed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/text.h"
#include "fuzz_check.h"
#include "request/filter.h"
#include "request/parse.h"

namespace {

std::string modelWord(std::string &rest) {
    size_t p = rest.find_first_not_of(' ');
    if (p == std::string::npos) {
        rest.clear();
        return "";
    }
    size_t n = 0;
    while (n < WORD_SIZE - 1 && p + n < rest.size() && rest[p + n] != ' ') ++n;
    std::string word = rest.substr(p, n);
    size_t after = p + n;
    if (after < rest.size() && rest[after] == ' ') ++after;
    rest.erase(0, after);
    return word;
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The result as the server holds it: at most 1000 bytes, up to a NUL.
    char result[FILTER_RESULT_SIZE];
    size_t length = size < FILTER_RESULT_SIZE - 1 ? size : FILTER_RESULT_SIZE - 1;
    memcpy(result, data, length);
    result[length] = '\0';
    std::string rest(result);

    char verb[WORD_SIZE];
    FilterVerb kind = filterTakeVerb(result, verb);
    std::string modelVerb = upper(modelWord(rest));
    FUZZ_CHECK(modelVerb == verb);
    FUZZ_CHECK(rest == result);
    FUZZ_CHECK((kind == VERB_NONE) == modelVerb.empty());
    FUZZ_CHECK((kind == VERB_FILE) == (modelVerb == "FILE"));
    FUZZ_CHECK((kind == VERB_STRING) == (modelVerb == "STRING"));
    FUZZ_CHECK((kind == VERB_CONTROL) == (modelVerb == "CONTROL"));
    if (kind != VERB_FILE) return 0;

    FileAnswer answer;
    char word[WORD_SIZE];
    int rc = fileAnswerParse(result, answer, word);
    bool binary = false, erase = false, selector = false;
    for (;;) {
        std::string w = modelWord(rest);
        std::string u = upper(w);
        if (u == "BINARY") {
            binary = true;
        } else if (u == "ERASE") {
            erase = true;
        } else if (u == "SELECTOR") {
            selector = true;
        } else if (u == "NAME") {
            break;
        } else {
            FUZZ_CHECK(rc == -1);
            FUZZ_CHECK(w == word);
            return 0;
        }
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(answer.binary == binary && answer.erase == erase && answer.showSelector == selector);
    size_t p = rest.find_first_not_of(' ');
    FUZZ_CHECK(answer.name == (p == std::string::npos ? std::string() : rest.substr(p)));
    FUZZ_CHECK(answer.name >= result && answer.name <= result + strlen(result));
    bool up = rest.find("../") != std::string::npos || rest.find("..\\") != std::string::npos;
    FUZZ_CHECK(fileNameReachesUp(answer.name) == up);
    return 0;
}
