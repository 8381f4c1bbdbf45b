// The access log's lines and its file: the combined format with the
// transaction's own fields after it, escaping, the status of each outcome,
// whole lines from concurrent writers, and a reopen after the file was moved.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audit/access_log.h"
#include "server_process.h"

namespace {

// The string takes exactly the length accessLogFormat returns, so nothing here relies on a
// terminating NUL.
std::string lineOf(const AccessLogEntry &entry) {
    char out[ACCESS_LOG_LINE_SIZE];
    size_t n = accessLogFormat(entry, out);
    return std::string(out, n);
}

// Runs the body with the local zone set to zone (a POSIX TZ value).
class LocalZone {
public:
    // TZ belongs to the whole process, so no other thread should be reading the environment or the
    // local time meanwhile. tzset makes the C library take up the new value.
    explicit LocalZone(const char *zone) {
        const char *old = getenv("TZ");
        // Copied before the setenv below, since changing TZ may invalidate the pointer getenv
        // gave.
        if (old != nullptr) saved = old, hadOld = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone() {
        if (hadOld)
            setenv("TZ", saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string saved;
    // Tells a TZ that was not set, which means the system's zone, from one set to an empty string.
    bool hadOld = false;
};

// 2026-12-25 08:51:26 UTC.
constexpr time_t CHRISTMAS = 1798188686;

TEST(AccessLog, LinesInTheCombinedFormat) {
    AccessLogEntry c;
    c.ended = CHRISTMAS;
    c.client = "10.0.0.77";
    c.number = 17;
    c.selector = "/docs/a b.txt";
    c.outcome = 'C';
    c.bytesSent = 1234;
    c.durationMs = 50;

    AccessLogEntry e = c;
    e.number = 18;
    // The bytes are a quote, a line feed, an escape character and a backslash: the first three
    // must come out as \x22, \x0A and \x1B, the last unchanged.
    e.selector = "/x\"y\n\x1b\\z";
    e.outcome = 'E';
    e.reason = "Open file \"x\ny\" failed";
    e.bytesSent = 31;
    e.durationMs = 3;

    AccessLogEntry empty = c;
    // An empty selector leaves its place empty, so two spaces stand between GET and HTTP/1.0.
    empty.selector = "";

    const struct {
        const char *zone;
        const AccessLogEntry &entry;
        std::string line;
    } cases[] = {
        {"UTC0", c,
         "10.0.0.77 - - [25/Dec/2026:08:51:26 +0000] \"GET /docs/a b.txt HTTP/1.0\" 200 1234 \"-\" \"-\" 17 C 50\n"},
        // Zones east and west, with minutes.
        {"IST-5:30", c,
         "10.0.0.77 - - [25/Dec/2026:14:21:26 +0530] \"GET /docs/a b.txt HTTP/1.0\" 200 1234 \"-\" \"-\" 17 C 50\n"},
        {"NST3:30", c,
         "10.0.0.77 - - [25/Dec/2026:05:21:26 -0330] \"GET /docs/a b.txt HTTP/1.0\" 200 1234 \"-\" \"-\" 17 C 50\n"},
        // Quotes and control characters cannot end a field or the line; a
        // backslash stays as it is, as in the S record.
        {"UTC0", e,
         "10.0.0.77 - - [25/Dec/2026:08:51:26 +0000] \"GET /x\\x22y\\x0A\\x1B\\z HTTP/1.0\" 404 31 \"-\" \"-\" 18 E 3 "
         "\"Open file \\x22x\\x0Ay\\x22 failed\"\n"},
        {"UTC0", empty, "10.0.0.77 - - [25/Dec/2026:08:51:26 +0000] \"GET  HTTP/1.0\" 200 1234 \"-\" \"-\" 17 C 50\n"},
    };
    for (const auto &k : cases) {
        // A POSIX TZ value counts westwards: IST-5:30 lies east of UTC, so 08:51:26 becomes
        // 14:21:26 +0530. The object goes at the end of each round, which restores the process's
        // own zone before the next case.
        LocalZone zone(k.zone);
        EXPECT_EQ(lineOf(k.entry), k.line) << k.zone;
    }
}

TEST(AccessLog, LongestFieldsStillMakeOneWholeLine) {
    // Every byte here needs an escape of four characters: the selector grows to 1020 and the
    // reason would grow to 8000, so the reason is what has to be cut.
    std::string selector(255, '\x01'), reason(2000, '"');
    AccessLogEntry e;
    e.client = "127.0.0.1";
    e.selector = selector.c_str();
    e.reason = reason.c_str();
    e.bytesSent = UINT64_MAX;
    e.number = UINT32_MAX;
    std::string line = lineOf(e);
    ASSERT_LE(line.size(), ACCESS_LOG_LINE_SIZE);
    // The first line feed is also the last character, so the entry is one line and its end
    // survived the cut.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The selector whole, then the fixed fields, then the reason cut but closed.
    std::string shownSelector;
    for (int i = 0; i < 255; ++i) shownSelector += "\\x01";
    EXPECT_NE(line.find("\"GET " + shownSelector + " HTTP/1.0\" "), std::string::npos);
    EXPECT_NE(line.find("18446744073709551615 \"-\" \"-\" 4294967295 E 0 \"\\x22"), std::string::npos);
    // These six characters are one whole escape, the closing quote and the line feed: the cut
    // falls between escapes, not inside one.
    EXPECT_EQ(line.substr(line.size() - 6), "\\x22\"\n");
}

// The entries differ only in outcome and reason, so the status must come from these two. The same
// tcperrno text does not settle it: a failed Recv() is 400 and a failed Send() 499. Likewise "Send
// CONTROL response failed" is 499, but a CONTROL command that failed is 500.
TEST(AccessLog, StatusSaysTheOutcome) {
    const struct {
        char outcome;
        const char *reason;
        int status;
    } cases[] = {
        {'C', "", 200},
        {'E', "File \"../x\" has upwards reference", 403},
        {'E', "Open file \"x\" failed", 404},
        {'E', "Watchdog: transaction halted after 60 seconds inactive", 408},
        {'E', "Connection reset by client [receiving selector]", 400},
        {'E', "Recv() call failed, tcperrno=104", 400},
        {'E', "Send() from file \"x\" failed, tcperrno=32", 499},
        {'E', "Send() string failed, tcperrno=32", 499},
        {'E', "Send CONTROL response failed, tcperrno=32", 499},
        {'E', "CONTROL MOVEAUDIT failed: busy", 500},
        {'E', "REXX error 41 running macro \"vlfilter.70\" with arg(1) 'x'", 500},
    };
    for (const auto &k : cases) {
        AccessLogEntry entry;
        entry.outcome = k.outcome;
        entry.reason = k.reason;
        EXPECT_EQ(accessLogStatus(entry), k.status) << k.reason;
    }
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Two rounds of writers with a move and a reopen between them. Each round is joined before the
// next step, so the line counts are exact: 8 * 200 = 1600 in the moved file and 8 * 10 = 80 in the
// new one.
TEST(AccessLog, ConcurrentLinesStayWholeAndAReopenStartsANewFile) {
    TempDir dir;
    const std::string path = dir.file("access.log");
    ASSERT_EQ(accessLogOpen(path.c_str()), 0);
    ASSERT_TRUE(accessLogActive());

    // Long selectors, so that a line split between writers would show.
    const int threads = 8, each = 200;
    auto writeMany = [&](int from, int count) {
        std::vector<std::thread> pool;
        for (int w = 0; w < threads; ++w)
            pool.emplace_back([w, from, count] {
                // Each writer repeats a letter of its own, 'a' to 'h', so a piece of another
                // writer's line inside the selector is seen at once. The string outlives the loop
                // because the entry only points to it.
                std::string selector(900, static_cast<char>('a' + w));
                for (int i = 0; i < count; ++i) {
                    AccessLogEntry e;
                    e.client = "127.0.0.1";
                    // Numbers do not repeat within a round: with 200 lines each, writer 7 ends at
                    // 7 * 200 + 199 = 1599. The second round starts at 100000, clear of the first.
                    e.number = static_cast<uint32_t>(from + w * count + i);
                    e.selector = selector.c_str();
                    e.outcome = 'C';
                    accessLogWrite(e);
                }
            });
        for (auto &t : pool) t.join();
    };
    writeMany(0, each);
    // Moved away, as a rotation does, then reopened: the moved file keeps its
    // lines, the new ones go to a fresh file of the name.
    std::filesystem::rename(path, dir.file("access.log.1"));
    // A rename does not touch a descriptor already open, so without this call the second round
    // would still go to the moved file.
    ASSERT_EQ(accessLogReopen(), 0);
    writeMany(100000, 10);
    accessLogClose();
    EXPECT_FALSE(accessLogActive());

    for (const auto &[name, count] : {std::pair<std::string, int>{"access.log.1", threads * each},
                                      std::pair<std::string, int>{"access.log", threads * 10}}) {
        std::vector<std::string> lines = linesOf(readFile(dir.file(name)));
        ASSERT_EQ(static_cast<int>(lines.size()), count) << name;
        for (const std::string &line : lines) {
            ASSERT_NE(line.find("\"GET "), std::string::npos) << line;
            // Skips the five characters of the quote, GET and the space, to the selector's first
            // letter.
            size_t start = line.find("\"GET ") + 5;
            std::string selector = line.substr(start, 900);
            // Compared with 900 copies of its own first letter, as the line does not otherwise
            // tell which writer made it. It also proves that 900 characters are there, so the
            // compare at start + 900 below stays inside the line.
            ASSERT_EQ(selector, std::string(900, selector[0])) << line;
            const std::string fields = " HTTP/1.0\" 200 0 \"-\" \"-\" ";
            ASSERT_EQ(line.compare(start + 900, fields.size(), fields), 0) << line;
            // The transaction number between the fixed fields and this ending varies by line and
            // is not checked.
            ASSERT_EQ(line.substr(line.size() - 4), " C 0") << line;
        }
    }
}

TEST(AccessLog, OpenFailsWithTheReasonAndReopenOfStdoutDoesNothing) {
    // A failed open returns the errno value and leaves the log inactive, so the open of "-" below
    // starts from a closed log.
    EXPECT_EQ(accessLogOpen("/nonexistent-folder/access.log"), ENOENT);
    EXPECT_FALSE(accessLogActive());
    ASSERT_EQ(accessLogOpen("-"), 0);
    EXPECT_TRUE(accessLogActive());
    EXPECT_EQ(accessLogReopen(), 0);
    // The log is shared by the whole process; closing it keeps later tests from finding it active.
    accessLogClose();
}

}  // namespace
