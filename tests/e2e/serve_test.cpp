// Serving against the real program on loopback: the exact bytes of text, binary,
// string and failure answers with their audit records, the request line's rules,
// the filter's arguments and output.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <chrono>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "diag_reader.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

// The filter's result is the selector itself, so one server answers a whole
// table of results. 'long' stands for a result longer than 1000 characters.
const char *const ECHO_FILTER =
    "parse arg info, selector, search\n"
    "if selector = 'long' then return 'STRING' copies('x', 1500)\n"
    "return selector\n";

// Shows exactly what the filter was given, in hexadecimal.
const char *const SHOW_FILTER =
    "parse arg info, selector, search\n"
    "return 'STRING [' || c2x(selector) || '][' || c2x(search) || ']'\n";

const std::string STRING_END = "\r\n.\r\n";
const std::string END_LINE = ".\r\n";
const std::string NO_INFORMATION = "[No information available]" + STRING_END;

// n bytes of letters; the last byte is last.
std::string sized(size_t n, char last) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    if (n > 0) s[n - 1] = last;
    return s;
}

std::string shown(const std::string &selector, const std::string &search) {
    return "[" + hexText(selector) + "][" + hexText(search) + "]" + STRING_END;
}

// An audit record matches a pattern in which '#' stands for the transaction
// number, '~' for one word (the elapsed seconds) and a final '*' for the rest.
bool recordMatches(const std::string &record, const std::string &pattern, int number) {
    size_t r = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] == '#') {
            std::string n = std::to_string(number);
            if (record.compare(r, n.size(), n) != 0) return false;
            r += n.size();
        } else if (pattern[p] == '*' && p + 1 == pattern.size()) {
            return true;
        } else if (pattern[p] == '~') {
            size_t blank = record.find(' ', r);
            if (blank == std::string::npos || blank == r) return false;
            r = blank;
        } else {
            if (r >= record.size() || record[r] != pattern[p]) return false;
            ++r;
        }
    }
    return r == record.size();
}

class Serve : public ::testing::Test {
protected:
    TempDir dir;
    ServerProcess server{dir};

    // The first record of the letter whose number is n ("C 3 ..."), or "".
    std::string recordOf(char letter, int n) const {
        const std::string prefix = std::string(1, letter) + " " + std::to_string(n) + " ";
        for (const std::string &r : server.auditRecords(letter))
            if (r.rfind(prefix, 0) == 0) return r;
        return "";
    }
};

// Commands a filter runs get the signals a shell user would expect: a pipeline's
// writer must still be ended by SIGPIPE when its reader has gone.
TEST_F(Serve, FilterCommandsSeeSigpipe) {
    ASSERT_TRUE(server.writeFilter("address system 'grep SigBlk /proc/self/status | cat > mask.txt'\n"
                                   "address system 'yes | head -1 > head.txt'\n"
                                   "return 'STRING done'\n"));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "done\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    const std::string mask = readFile(dir.file("mask.txt"));
    unsigned long long bits = 0;
    ASSERT_EQ(sscanf(mask.c_str(), "SigBlk: %llx", &bits), 1) << mask;
    EXPECT_EQ(bits & (1ull << (SIGPIPE - 1)), 0u) << mask;
    EXPECT_EQ(readFile(dir.file("head.txt")), "y\n");
}

TEST_F(Serve, AnswersAndTheirRecords) {
    const std::string mark(1, '\x1a');
    const std::string chunkAndMore = sized(1024, '\x1a') + "after the mark";
    const std::string inside = "ab" + mark + "cd";
    // Marks at the end of the 64th chunk (the end of a read block), at the end
    // of the 65th (inside the next block) and one byte before a chunk end.
    std::string blockEnd = sized(70000, 'z');
    blockEnd[65535] = '\x1a';
    std::string chunk65 = sized(70000, 'z');
    chunk65[66559] = '\x1a';
    std::string notChunkEnd = sized(70000, 'z');
    notChunkEnd[65534] = '\x1a';
    const std::string binary = std::string("\x00\x01\x1a\r\n.\r\n\xff", 9) + mark;
    const std::string text = "first line\r\n.leading dot\r\nno line end";

    ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"text.txt", text},
        {"empty.txt", ""},
        {"1023.txt", sized(1023, '\x1a')},
        {"1024.txt", sized(1024, '\x1a')},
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
        {"gone.bin", binary},
    };
    for (const auto &f : files) ASSERT_TRUE(server.writeFile(f.first, f.second)) << f.first;
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(server.start());
    // A regular file that cannot be sent straight from the file system to a socket.
    const std::string cmdline = readFile("/proc/" + std::to_string(server.pid()) + "/cmdline");
    ASSERT_FALSE(cmdline.empty());

    const struct {
        std::string request;
        std::string answer;
        std::string record;  // the transaction's C or E record
    } cases[] = {
        {"STRING hello world\r\n", "hello world" + STRING_END, "C # ~ Sent string \"hello world\""},
        {"string hello\r\n", "hello" + STRING_END, "C # ~ Sent string \"hello\""},
        {"STRING  x\r\n", " x" + STRING_END, "C # ~ Sent string \" x\""},
        {"STRING\r\n", STRING_END, "C # ~ Sent string \"\""},
        {"\r\n", NO_INFORMATION, "C # ~ Sent string \"[No information available]\""},
        {"   \r\n", NO_INFORMATION, "C # ~ Sent string \"[No information available]\""},
        // The record is cut to the audit file's line length.
        {"long\r\n", std::string(1000 - 7, 'x') + STRING_END, "C # ~ Sent string \"" + std::string(300, 'x') + "*"},
        {"FILE NAME text.txt\r\n", text + END_LINE, "C # ~ Sent file \"text.txt\""},
        {"FILE NAME empty.txt\r\n", END_LINE, "C # ~ Sent file \"empty.txt\""},
        {"FILE BINARY NAME empty.txt\r\n", "", "C # ~ Sent file \"empty.txt\""},
        {"FILE NAME 1023.txt\r\n", sized(1023, '\x1a').substr(0, 1022) + END_LINE, "C # ~ Sent file \"1023.txt\""},
        {"FILE NAME 1024.txt\r\n", sized(1024, 'x').substr(0, 1023) + END_LINE, "C # ~ Sent file \"1024.txt\""},
        {"FILE NAME 1025.txt\r\n", sized(1025, 'x').substr(0, 1024) + END_LINE, "C # ~ Sent file \"1025.txt\""},
        {"FILE NAME 1024plus.txt\r\n", chunkAndMore.substr(0, 1023) + END_LINE, "C # ~ Sent file \"1024plus.txt\""},
        {"FILE NAME inside.txt\r\n", inside + END_LINE, "C # ~ Sent file \"inside.txt\""},
        {"FILE NAME blockend.txt\r\n", blockEnd.substr(0, 65535) + END_LINE, "C # ~ Sent file \"blockend.txt\""},
        {"FILE NAME chunk65.txt\r\n", chunk65.substr(0, 66559) + END_LINE, "C # ~ Sent file \"chunk65.txt\""},
        {"FILE NAME notchunkend.txt\r\n", notChunkEnd + END_LINE, "C # ~ Sent file \"notchunkend.txt\""},
        {"FILE BINARY NAME 1024plus.txt\r\n", chunkAndMore, "C # ~ Sent file \"1024plus.txt\""},
        {"FILE BINARY NAME binary.bin\r\n", binary, "C # ~ Sent file \"binary.bin\""},
        {"FILE BINARY NAME /proc/self/cmdline\r\n", cmdline, "C # ~ Sent file \"/proc/self/cmdline\""},
        {"file binary name 1023.txt\r\n", sized(1023, '\x1a'), "C # ~ Sent file \"1023.txt\""},
        {"FILE NAME  my file.txt\r\n", "spaced" + END_LINE, "C # ~ Sent file \"my file.txt\""},
        {"FILE NAME x BINARY\r\n", "odd name" + END_LINE, "C # ~ Sent file \"x BINARY\""},
        {"FILE NAME ends..\r\n", "dots" + END_LINE, "C # ~ Sent file \"ends..\""},
        {"FILE ERASE BINARY ERASE NAME gone.bin\r\n", binary, "C # ~ Sent file \"gone.bin\""},
        {"FILE NAME " + dir.file("text.txt") + "\r\n", text + END_LINE,
         "C # ~ Sent file \"" + dir.file("text.txt") + "\""},
        {"FILE NAME missing.txt\r\n", NO_INFORMATION, "E # Open file \"missing.txt\" failed"},
        {"FILE NAME folder\r\n", NO_INFORMATION, "E # Open file \"folder\" failed"},
        {"FILE NAME fifo\r\n", NO_INFORMATION, "E # Open file \"fifo\" failed"},
        {"FILE ERASE NAME folder\r\n", NO_INFORMATION, "E # Open file \"folder\" failed"},
        {"FILE NAME ../text.txt\r\n", NO_INFORMATION, "E # File \"../text.txt\" has upwards reference"},
        {"FILE NAME sub/../text.txt\r\n", NO_INFORMATION, "E # File \"sub/../text.txt\" has upwards reference"},
        {"FILE NAME ..\\text.txt\r\n", NO_INFORMATION, "E # File \"..\\text.txt\" has upwards reference"},
    };
    for (const auto &c : cases) {
        bool closed = false;
        EXPECT_EQ(gopherFetch(server.port(), c.request, 10s, &closed), c.answer) << c.request;
        EXPECT_TRUE(closed) << c.request;
    }
    EXPECT_EQ(server.stop(), 0);

    int number = 0;
    for (const auto &c : cases) {
        ++number;
        std::string record = recordOf(c.record[0], number);
        EXPECT_TRUE(recordMatches(record, c.record, number)) << c.request << "record: " << record;
    }
    EXPECT_EQ(server.auditRecords('E').size(), 7u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("gone.bin")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("folder")));
}

TEST_F(Serve, RequestLines) {
    ASSERT_TRUE(server.writeFilter(SHOW_FILTER));
    ASSERT_TRUE(server.start());
    const std::string a255(255, 'a');
    const struct {
        std::string sent;  // then the client closes its sending side
        std::string selector, search;
    } cases[] = {
        {"", "", ""},
        {"\r\n", "", ""},
        {"abc", "abc", ""},
        {"abc\n", "abc", ""},
        {"abc\r", "abc", ""},
        {"abc\ndef\r", "abc\ndef", ""},
        {"sel\tw1\tw2\r\n", "sel", "w1\tw2"},
        {"\tfind me\r\n", "", "find me"},
        {a255 + "\r\n", a255, ""},
        {std::string(300, 'b') + "\r\n", std::string(255, 'b'), ""},
        {a255, a255, ""},
        {std::string(600, 'c'), std::string(255, 'c'), ""},
        {std::string("ab\0cd\r\n", 7), "ab", ""},
    };
    for (const auto &c : cases) {
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
        close(fd);
        EXPECT_EQ(answer, shown(c.selector, c.search)) << hexText(c.sent);
    }
    EXPECT_EQ(server.stop(), 0);
}

// Receives arriving in pieces: once 255 characters are in, later ones are placed
// from character 255 on, and a line end is still seen there.
TEST_F(Serve, RequestLineInPieces) {
    ASSERT_TRUE(server.writeFilter(SHOW_FILTER));
    ASSERT_TRUE(server.start());
    const struct {
        std::vector<std::string> pieces;
        std::string selector;
    } cases[] = {
        {{std::string(250, 'a'), std::string(50, 'b') + "\r\n"}, std::string(250, 'a') + "bbbbb"},
        {{std::string(255, 'a'), "bbbb", "\r\n"}, std::string(255, 'a')},
        {{"ab", std::string("\0cd\r\n", 5), "ef\r\n"}, "ab"},  // after a NUL no line end is seen: the close ends it
        {{"ab", "cd", "\n"}, "abcd"},
    };
    for (const auto &c : cases) {
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        for (const std::string &piece : c.pieces) {
            ASSERT_EQ(send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
            std::this_thread::sleep_for(100ms);  // each piece is a receive of its own
        }
        shutdown(fd, SHUT_WR);
        std::string answer;
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
        close(fd);
        EXPECT_EQ(answer, shown(c.selector, "")) << c.selector;
    }
    EXPECT_EQ(server.stop(), 0);
}

// A NUL hides the line end: the server waits for more until the client closes.
TEST_F(Serve, LineEndAfterNulIsNotSeen) {
    ASSERT_TRUE(server.writeFilter(SHOW_FILTER));
    ASSERT_TRUE(server.start());
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "ab\0cd\r\n", 7, MSG_NOSIGNAL), 7);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "answered before the client closed";
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[256];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    close(fd);
    EXPECT_EQ(answer, shown("ab", ""));
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(Serve, FilterArgumentsAndRecords) {
    ASSERT_TRUE(server.writeFilter("parse arg info, selector, search\n"
                                   "return 'STRING' arg() '<'info'>'\n"));
    server.settings.auditFlags = "111111";
    ASSERT_TRUE(server.start());
    std::string first = gopherFetch(server.port(), "one\tsearch words\r\n");
    std::string second = gopherFetch(server.port(), "two\n");
    EXPECT_EQ(server.stop(), 0);

    std::vector<std::string> p = server.auditRecords('P');
    ASSERT_EQ(p.size(), 1u) << server.auditText();
    // "P 0 <host> <port>": the host is this machine's address in dotted decimal.
    char host[16] = "";
    int port = 0;
    ASSERT_EQ(sscanf(p[0].c_str(), "P 0 %15s %d", host, &port), 2) << p[0];
    EXPECT_EQ(port, server.port());
    unsigned a, b, c, d;
    char extra;
    EXPECT_EQ(sscanf(host, "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra), 4) << host;
    // arg(1) names the address the client reached, not the one the P record gives.
    const std::string prefix = "127.0.0.1 " + std::to_string(server.port()) + " ";
    EXPECT_EQ(first, "3 <" + prefix + "1 127.0.0.1>" + STRING_END);
    EXPECT_EQ(second, "3 <" + prefix + "2 127.0.0.1>" + STRING_END);

    EXPECT_EQ(server.auditRecords('A'), (std::vector<std::string>{"A 1 127.0.0.1", "A 2 127.0.0.1"}));
    EXPECT_EQ(server.auditRecords('S'), (std::vector<std::string>{"S 1 one\tsearch words", "S 2 two"}));
}

// Line ends inside a selector do not start lines of their own in the audit file:
// a client cannot forge a record (they are shown as \x0A). A filter's text is
// recorded as it was sent.
TEST_F(Serve, SelectorLineEndsEscapedFilterTextRecordedAsSent) {
    ASSERT_TRUE(server.writeFilter("parse arg , s\n"
                                   "if s == 'menu' then return 'STRING one' || '0d0a'x || 'two'\n"
                                   "return 'STRING [' || c2x(s) || ']'\n"));
    server.settings.auditFlags = "111111";
    ASSERT_TRUE(server.start());
    const std::string forged = "a\n020000 F 0 forged";
    EXPECT_EQ(gopherFetch(server.port(), forged + "\r"), "[" + hexText(forged) + "]" + STRING_END);
    EXPECT_EQ(gopherFetch(server.port(), "menu\r\n"), "one\r\ntwo" + STRING_END);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('S'), (std::vector<std::string>{"S 1 a\\x0A020000 F 0 forged", "S 2 menu"}));
    EXPECT_NE(server.auditText().find(" Sent string \"one\r\ntwo\"\r\n"), std::string::npos) << server.auditText();
    EXPECT_TRUE(server.auditRecords('F').empty()) << server.auditText();
}

TEST_F(Serve, SayAndTraceGoToTheViewer) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    server.diagQueue = reader.name();
    ASSERT_TRUE(server.writeFilter("parse arg . . number ., selector\n"
                                   "say 'hello from' number\n"
                                   "'no such command'\n"
                                   "return 'STRING done'\n"));
    ASSERT_TRUE(server.start({"DIAG"}));
    EXPECT_TRUE(reader.waitForLine("Waiting for clients"));
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "done" + STRING_END);
    EXPECT_TRUE(reader.waitForLine("hello from 1"));
    // The failing command's trace lines come through the exit as well.
    EXPECT_TRUE(reader.waitForLine("*-* 'no such command'")) << ::testing::PrintToString(reader.texts());
    EXPECT_TRUE(reader.waitForLine("+++ RC=30 +++"));
    EXPECT_TRUE(reader.waitForLine("1: Filter result 'STRING done'"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.output().find("hello from"), std::string::npos) << server.output();
    EXPECT_EQ(server.errors().find("no such command"), std::string::npos) << server.errors();
}

// Each Response thread registers the output exit for itself: two connections
// at once on a fresh server run on two new threads, and both are heard.
TEST_F(Serve, TwoFirstConnectionsAreBothHeard) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    server.diagQueue = reader.name();
    ASSERT_TRUE(server.writeFilter("parse arg . . number .\n"
                                   "call sleep 0.3\n"
                                   "say 'said by' number\n"
                                   "return 'STRING' number\n"));
    ASSERT_TRUE(server.start());
    std::string answers[2];
    std::thread clients[2];
    for (int i = 0; i < 2; ++i) clients[i] = std::thread([&, i] { answers[i] = gopherFetch(server.port(), "\r\n"); });
    for (std::thread &c : clients) c.join();
    EXPECT_TRUE(reader.waitForLine("said by 1"));
    EXPECT_TRUE(reader.waitForLine("said by 2"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.output().find("said by"), std::string::npos) << server.output();
}

// The Response thread's stack holds a filter that nests deeply.
TEST_F(Serve, DeeplyNestedFilter) {
    ASSERT_TRUE(server.writeFilter("return 'STRING' down(1000)\n"
                                   "down: procedure\n"
                                   "  parse arg k\n"
                                   "  if k <= 0 then return 0\n"
                                   "  return down(k - 1) + 1\n"));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "1000" + STRING_END);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
