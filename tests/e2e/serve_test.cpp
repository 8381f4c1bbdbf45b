// Serving against the real program on loopback: the exact bytes of text, binary,
// string and failure answers, the request line's rules, and their audit records.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "server_process.h"

namespace {

// The filter's result is the selector itself, so one server answers a whole
// table of results. 'long' stands for a result longer than 1000 characters.
const char *const ECHO_FILTER =
    "parse arg info, selector, search\n"
    "if selector = 'long' then return 'STRING' copies('x', 1500)\n"
    "return selector\n";

std::string repeated(size_t n, char c) { return std::string(n, c); }

// A file of n bytes of text-like content; the last byte is last.
std::string sized(size_t n, char last) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    if (n > 0) s[n - 1] = last;
    return s;
}

class Serve : public ::testing::Test {
protected:
    TempDir dir;
    ServerProcess server{dir};
};

TEST_F(Serve, AnswersAreSentExactly) {
    const std::string mark(1, '\x1a');
    const std::string oneChunk = sized(1024, '\x1a');
    const std::string chunkAndMore = sized(1024, '\x1a') + "after the mark";
    const std::string inside = "ab" + mark + "cd";
    // 26 at the end of the 64th and of the 65th chunk: the first ends a block
    // of reading, the second falls inside one.
    std::string blockEnd = sized(70000, 'z');
    blockEnd[65535] = '\x1a';
    std::string chunk65 = sized(70000, 'z');
    chunk65[66559] = '\x1a';
    std::string notChunkEnd = sized(70000, 'z');
    notChunkEnd[65534] = '\x1a';
    const std::string binary = std::string("\x00\x01\x1a\r\n.\r\n\xff", 9) + mark;

    ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
    const struct {
        const char *name;
        std::string content;
    } files[] = {
        {"text.txt", "first line\r\n.leading dot\r\nno line end"},
        {"empty.txt", ""},
        {"1023.txt", sized(1023, '\x1a')},
        {"1024.txt", oneChunk},
        {"1025.txt", sized(1025, '\x1a')},
        {"1024plus.txt", chunkAndMore},
        {"inside.txt", inside},
        {"blockend.txt", blockEnd},
        {"chunk65.txt", chunk65},
        {"notchunkend.txt", notChunkEnd},
        {"binary.bin", binary},
        {"my file.txt", "spaced"},
        {"x BINARY", "odd name"},
        {"ends..", "dots"},
    };
    for (const auto &f : files) ASSERT_TRUE(server.writeFile(f.name, f.content)) << f.name;
    ASSERT_TRUE(server.start());

    const std::string end = ".\r\n";
    const std::string stringEnd = "\r\n.\r\n";
    const std::string none = "[No information available]" + stringEnd;
    const struct {
        std::string request;
        std::string answer;
    } cases[] = {
        {"STRING hello world\r\n", "hello world" + stringEnd},
        {"string hello\r\n", "hello" + stringEnd},
        {"STRING  x\r\n", " x" + stringEnd},
        {"STRING\r\n", stringEnd},
        {"\r\n", none},
        {"   \r\n", none},
        {"long\r\n", repeated(1000 - 7, 'x') + stringEnd},
        {"FILE NAME text.txt\r\n", files[0].content + end},
        {"FILE NAME empty.txt\r\n", end},
        {"FILE BINARY NAME empty.txt\r\n", ""},
        {"FILE NAME 1023.txt\r\n", sized(1023, '\x1a').substr(0, 1022) + end},
        {"FILE NAME 1024.txt\r\n", oneChunk.substr(0, 1023) + end},
        {"FILE NAME 1025.txt\r\n", sized(1025, '\x1a').substr(0, 1024) + end},
        {"FILE NAME 1024plus.txt\r\n", chunkAndMore.substr(0, 1023) + end},
        {"FILE NAME inside.txt\r\n", inside + end},
        {"FILE NAME blockend.txt\r\n", blockEnd.substr(0, 65535) + end},
        {"FILE NAME chunk65.txt\r\n", chunk65.substr(0, 66559) + end},
        {"FILE NAME notchunkend.txt\r\n", notChunkEnd + end},
        {"FILE BINARY NAME 1024plus.txt\r\n", chunkAndMore},
        {"FILE BINARY NAME binary.bin\r\n", binary},
        {"file binary name 1023.txt\r\n", sized(1023, '\x1a')},
        {"FILE NAME  my file.txt\r\n", "spaced" + end},
        {"FILE NAME x BINARY\r\n", "odd name" + end},
        {"FILE NAME ends..\r\n", "dots" + end},
        {"FILE NAME " + dir.file("text.txt") + "\r\n", files[0].content + end},
        {"FILE NAME missing.txt\r\n", none},
        {"FILE NAME ../text.txt\r\n", none},
        {"FILE NAME sub/../text.txt\r\n", none},
        {"FILE NAME ..\\text.txt\r\n", none},
    };
    for (const auto &c : cases) {
        bool closed = false;
        EXPECT_EQ(gopherFetch(server.port(), c.request, std::chrono::seconds(10), &closed), c.answer) << c.request;
        EXPECT_TRUE(closed) << c.request;
    }
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
