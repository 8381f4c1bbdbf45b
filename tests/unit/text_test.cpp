// The shared text, number and time helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/text.h"

// Checks the text, number, byte count and clock helpers, mostly with tables of inputs and exact
// results placed at the edges where a rule changes. Formatters write into a buffer the caller
// supplies and return it for the comparison, while nextWord also shortens its input, so its calls
// build on each other. The tests share no data, but the timestamp test sets the time zone of the
// whole process and leaves it set.
TEST(SameText, CaseOnlyForAsciiLetters) {
    // "[" and "{", like "@" and "`", differ by 32 just as "A" and "a" do, so these rows catch a
    // comparison that merely ignores that bit.
    struct Case {
        const char *a, *b;
        bool equal;
    } cases[] = {
        {"", "", true},          {"Port", "PORT", true}, {"port", "PoRt", true},
        {"A", "AB", false},      {"AB", "A", false},     {"\xe4", "\xc4", false},
        {"\xe4", "\xe4", true},  {"[", "{", false},      {"a1", "A1", true},
        {"@", "`", false},
    };
    for (const Case &c : cases) EXPECT_EQ(sameText(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// Digits are counted, not the value: "0000000001" is refused for its ten digits. Nine digits reach
// at most 999999999, which fits an int32_t, so no overflow can occur.
TEST(ParseNumber, AcceptsSignAndNineDigitsOnly) {
    struct Case {
        const char *text;
        int32_t value;
    } cases[] = {
        {"123456789", 123456789}, {"999999999", 999999999}, {"1234567890", INVALID_NUMBER},
        {"+7", 7},                {"-7", -7},               {"-0", 0},
        {"007", 7},               {"-", INVALID_NUMBER},    {"+", INVALID_NUMBER},
        {"", INVALID_NUMBER},     {" 7", INVALID_NUMBER},   {"7 ", INVALID_NUMBER},
        {"7x", INVALID_NUMBER},   {"+-7", INVALID_NUMBER},  {"1.5", INVALID_NUMBER},
        {"0000000001", INVALID_NUMBER},
    };
    for (const Case &c : cases) EXPECT_EQ(parseNumber(c.text), c.value) << '"' << c.text << '"';
}

// Blanks before the word are dropped and one blank after it is taken too, so the second of two
// blanks stays at the front of the buffer. An empty or blank buffer gives an empty word, and a tab
// is part of a word.
TEST(NextWord, TakesWordsOffTheFront) {
    char buffer[200];
    char word[WORD_SIZE];

    strcpy(buffer, "  FILE  NAME a.txt");
    nextWord(buffer, word);
    EXPECT_STREQ(word, "FILE");
    EXPECT_STREQ(buffer, " NAME a.txt");
    nextWord(buffer, word);
    EXPECT_STREQ(word, "NAME");
    EXPECT_STREQ(buffer, "a.txt");
    nextWord(buffer, word);
    EXPECT_STREQ(word, "a.txt");
    EXPECT_STREQ(buffer, "");
    nextWord(buffer, word);
    EXPECT_STREQ(word, "");

    strcpy(buffer, "     ");
    nextWord(buffer, word);
    EXPECT_STREQ(word, "");
    EXPECT_STREQ(buffer, "");

    strcpy(buffer, "a\tb c");
    nextWord(buffer, word);
    EXPECT_STREQ(word, "a\tb");
    EXPECT_STREQ(buffer, "c");
}

// The split at 50 characters loses nothing: the other ten stay in the buffer and come out as the
// next word.
TEST(NextWord, LongWordIsSplitAtFifty) {
    std::string sixty(50, 'x');
    sixty += "0123456789";
    char buffer[200];
    char word[WORD_SIZE];
    strcpy(buffer, (sixty + " next").c_str());
    nextWord(buffer, word);
    EXPECT_EQ(std::string(word), std::string(50, 'x'));
    EXPECT_STREQ(buffer, "0123456789 next");
    nextWord(buffer, word);
    EXPECT_STREQ(word, "0123456789");
}

TEST(FormatSeconds, DropsTrailingZeros) {
    struct Case {
        int32_t ms;
        const char *text;
    } cases[] = {
        {1500, "1.5"}, {2000, "2"},     {50, "0.05"},   {0, "0"},         {-1500, "-1.5"},
        {1, "0.001"},  {10, "0.01"},    {999000, "999"}, {1250, "1.25"},
        {INT32_MIN, "-2147483.648"},    {INT32_MAX, "2147483.647"},
    };
    // The longest result, "-2147483.648", needs 13 bytes with its end. INT32_MIN is in the table
    // because its positive value does not fit an int32_t.
    char out[16];
    for (const Case &c : cases) EXPECT_STREQ(formatSeconds(out, c.ms), c.text) << c.ms;
}

TEST(FormatTimestamp, LocalTimeWithFourDigitYear) {
    // Without a fixed zone the expected hour would depend on the machine; tzset makes the C
    // library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    // The 19 characters and the closing NUL fill this buffer exactly.
    char out[20];
    EXPECT_STREQ(formatTimestamp(763031102, out), "1994.03.07 09:05:02");
}

TEST(FormatBytes, RoundsEachRange) {
    // The unit is chosen before rounding, so 999950 gives "1000.0 kbytes" and not "1.00 Mbytes".
    // The last row rounds up to 2147483648, one more than a signed 32-bit number holds.
    struct Case {
        uint32_t millions, units;
        const char *text;
    } cases[] = {
        {0, 0, "No bytes"},          {0, 1, "One byte"},          {0, 2, "2 bytes"},
        {0, 999, "999 bytes"},       {0, 1000, "1.0 kbytes"},     {0, 1949, "1.9 kbytes"},
        {0, 1950, "2.0 kbytes"},     {0, 999949, "999.9 kbytes"}, {0, 999950, "1000.0 kbytes"},
        {0, 999999, "1000.0 kbytes"}, {1, 234567, "1.23 Mbytes"}, {1, 999999, "2.00 Mbytes"},
        {1, 0, "1.00 Mbytes"},       {2147483647, 999999, "2147483648.00 Mbytes"},
    };
    char out[32];
    for (const Case &c : cases) {
        ByteCount count{c.millions, c.units};
        EXPECT_STREQ(formatBytes(count, out), c.text) << c.millions << "/" << c.units;
    }
}

TEST(PrintableCopy, ReplacesNulsAndCapsAtThousand) {
    // Room for the cap of 1000 characters and the closing NUL.
    char out[1001];
    const char text[] = {'a', '\0', 'b'};
    printableCopy(out, text, 3);
    EXPECT_STREQ(out, "a b");

    std::string big(1500, 'q');
    printableCopy(out, big.data(), big.size());
    EXPECT_EQ(strlen(out), 1000u);

    printableCopy(out, "", 0);
    EXPECT_STREQ(out, "");
}

TEST(AddBytes, CarriesAndSaturates) {
    // 999999 + 2000001 = 3000000, so the units carry into exactly 3 millions and return to 0.
    ByteCount c{0, 999999};
    addBytes(2000001, c);
    EXPECT_EQ(c.millions, 3u);
    EXPECT_EQ(c.units, 0u);

    // The millions stop at 2147483647 instead of wrapping, and the units must still stay below one
    // million.
    ByteCount top{2147483647u, 999999};
    addBytes(UINT32_MAX, top);
    EXPECT_EQ(top.millions, 2147483647u);
    EXPECT_LT(top.units, 1000000u);

    ByteCount small{5, 10};
    addBytes(0, small);
    EXPECT_EQ(small.millions, 5u);
    EXPECT_EQ(small.units, 10u);
}

TEST(ElapsedMs, RoundsToFiftyAndSurvivesWrap) {
    // Halves round up: 24 ms gives 0, 25 gives 50 and 75 gives 100. In the wrapped row, 10 ticks
    // to the wrap and 90 after it make 100.
    struct Case {
        uint32_t start, now, ms;
    } cases[] = {
        {1000, 1024, 0},     {1000, 1025, 50},           {0, 1274, 1250}, {0, 75, 100},
        {UINT32_MAX - 9, 90, 100},  // the clock wrapped between the readings
        {7, 7, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(elapsedMsBetween(c.start, c.now), c.ms) << c.start << "->" << c.now;
}
