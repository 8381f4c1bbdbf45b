// Visible copies of client text for records and diagnostic lines.
#include <gtest/gtest.h>

#include <string>

#include "core/visible.h"

TEST(VisibleCopy, ControlCharactersBecomeEscapes) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"", ""},
        {"plain text, blanks and \\ backslashes", "plain text, blanks and \\ backslashes"},
        {"a\tb", "a\tb"},  // TAB stays
        {"x\n123456 F 0 forged\n\r\n", "x\\x0A123456 F 0 forged\\x0A\\x0D\\x0A"},
        {"\x1b]0;owned\a\x1b[2J", "\\x1B]0;owned\\x07\\x1B[2J"},
        {"y\f=> F 0", "y\\x0C=> F 0"},
        {"z\b\b\x01\x1f\x7f", "z\\x08\\x08\\x01\\x1F\\x7F"},
        {"\xe4\xf6\x80\xff", "\xe4\xf6\x80\xff"},  // bytes above 127 are not controls
    };
    for (const Case &c : cases) {
        char out[visibleSize(64)];
        EXPECT_EQ(visibleCopy(out, sizeof out, c.text.c_str()), out);
        EXPECT_EQ(std::string(out), c.shown) << c.text;
    }
}

// A copy that does not fit stops before the first character or escape that would
// not, so it never ends in a partial escape.
TEST(VisibleCopy, CutsBeforeWhatDoesNotFit) {
    struct Case {
        size_t size;
        std::string shown;
    } cases[] = {
        {1, ""}, {2, "a"}, {5, "a"}, {6, "a\\x0A"}, {7, "a\\x0Ab"}, {100, "a\\x0Ab"},
    };
    for (const Case &c : cases) {
        char out[100];
        visibleCopy(out, c.size, "a\nb");
        EXPECT_EQ(std::string(out), c.shown) << c.size;
    }
}
