// The statistics answer, built from a snapshot with values and times the test fixes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <time.h>
#include <vector>

#include "core/state.h"
#include "answer_text.h"
#include "request/control.h"

namespace {


// Checks the statistics text composed from a StatisticsSnapshot, and the filling of such a
// snapshot from the live server state. The fixture pins the time zone to UTC, because the expected
// lines hold calendar times as text. The text tests build a snapshot by hand, compose it and
// compare lines by position. The last test instead writes to the process-wide serverState, which
// it resets before and after.
class Statistics : public ::testing::Test {
protected:
    void SetUp() override {
        const char *tz = getenv("TZ");
        hadTz = tz != nullptr;
        // The text is copied because the setenv below may invalidate the pointer getenv returned.
        if (hadTz) oldTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // A TZ that was unset is removed again, not set to "", since an empty TZ means UTC and not the
    // system default.
    void TearDown() override {
        if (hadTz)
            setenv("TZ", oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::vector<std::string> compose(const StatisticsSnapshot &s, time_t now) {
        char out[CONTROL_TEXT_SIZE];
        composeStatistics(s, now, out);
        return splitCrLf(out);
    }

    // waitingCount keeps its default here, so a test that needs waiting connections sets it
    // itself.
    static StatisticsSnapshot busy() {
        StatisticsSnapshot s;
        snprintf(s.hostText, sizeof s.hostText, "10.0.0.5");
        snprintf(s.portText, sizeof s.portText, "7070");
        s.transactions = 1234;
        s.errorCount = 17;
        // The first part counts millions and the second the bytes beyond them: {3, 250000} reads
        // 3.25 Mbytes, while {0, 4560} is rounded to 4.6 kbytes.
        s.bytesSent = ByteCount{3, 250000};
        s.bytesReceived = ByteCount{0, 4560};
        s.clientCount = 4;
        s.peakClients = 9;
        s.maxClients = 10;
        s.totalTimeout = 600;
        s.inactiveTimeout = 60;
        s.startupWait = 45;
        s.startTime = 1700000000;       // 2023.11.14 22:13:20 UTC
        s.lastIdleTime = 1700000100;
        s.lastResetTime = 1700000200;
        // This time appears in none of the expected lines.
        s.lastAcceptTime = 1700000300;
        return s;
    }

    bool hadTz = false;
    std::string oldTz;
};

TEST_F(Statistics, FifteenLinesInOrder) {
    StatisticsSnapshot snapshot = busy();
    snapshot.waitingCount = 3;
    // Now is 3600 seconds after startTime, hence 23:13:20 against 22:13:20.
    std::vector<std::string> lines = compose(snapshot, 1700003600);
    std::vector<std::string> expected = {
        "----- Server 10.0.0.5 [port 7070] -----",
        "1234 transactions",
        "17 errors",
        "3.25 Mbytes sent",
        "4.6 kbytes received",
        "4 clients [peak 9]",
        "Client limit: 10",
        "Watchdog timeout: 600s [or 60s idle]" + std::string(26, ' '),
        "Startup wait timeout: 45s",
        "",
        "2023.11.14 23:13:20 now",
        "2023.11.14 22:15:00 last return to idle",
        "2023.11.14 22:16:40 last reset request",
        "2023.11.14 22:13:20 Vellaro 1.00 started",
        "3 connections waiting for their request line",
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(Statistics, NoFinalLineEndAndExactJoins) {
    char out[CONTROL_TEXT_SIZE];
    composeStatistics(busy(), 1700003600, out);
    std::string text = out;
    // "request line" has 12 characters, so a CR LF after the last line would shift the tail and
    // fail here.
    EXPECT_EQ(text.substr(text.size() - 12), "request line");
    size_t joins = 0, lineFeeds = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++joins;
    for (char c : text) lineFeeds += c == '\n';
    EXPECT_EQ(joins, 14u);
    EXPECT_EQ(lineFeeds, 14u);  // every line feed belongs to a CR LF
}

TEST_F(Statistics, CountWordsForZeroOneAndMany) {
    // The peak is shown whenever it is not zero, even with no clients, and is not compared with
    // the client count: 5 stands beside 4294967295.
    struct Case {
        uint32_t transactions, errors, clients, peak;
        const char *line2, *line3, *line6;
    } cases[] = {
        {0, 0, 0, 0, "No transactions", "No errors", "No clients"},
        {1, 1, 1, 1, "One transaction", "One error", "One client [peak 1]"},
        {2, 2, 2, 0, "2 transactions", "2 errors", "2 clients"},
        {0, 0, 0, 3, "No transactions", "No errors", "No clients [peak 3]"},
        // Counts are unsigned: the largest one is not taken as -1.
        {4294967295u, 4294967295u, 4294967295u, 5, "4294967295 transactions", "4294967295 errors",
         "4294967295 clients [peak 5]"},
    };
    for (const Case &c : cases) {
        StatisticsSnapshot s = busy();
        s.transactions = c.transactions;
        s.errorCount = c.errors;
        s.clientCount = c.clients;
        s.peakClients = c.peak;
        std::vector<std::string> lines = compose(s, 0);
        // This must stop the test, as the indexing below would run past the end of a shorter
        // vector.
        ASSERT_EQ(lines.size(), 15u);
        EXPECT_EQ(lines[1], c.line2);
        EXPECT_EQ(lines[2], c.line3);
        EXPECT_EQ(lines[5], c.line6);
    }
}

TEST_F(Statistics, EmptyCountsAndUnsetTimes) {
    StatisticsSnapshot s;
    snprintf(s.hostText, sizeof s.hostText, "127.0.0.1");
    snprintf(s.portText, sizeof s.portText, "70");
    std::vector<std::string> lines = compose(s, 0);
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines[0], "----- Server 127.0.0.1 [port 70] -----");
    EXPECT_EQ(lines[14], "No connections waiting for their request line");
    EXPECT_EQ(lines[3], "No bytes sent");
    EXPECT_EQ(lines[4], "No bytes received");
    EXPECT_EQ(lines[6], "Client limit: 0");
    EXPECT_EQ(lines[7], "Watchdog timeout: 0s [or 0s idle]" + std::string(26, ' '));
    // A time of zero is printed as the epoch, not left blank.
    EXPECT_EQ(lines[11], "1970.01.01 00:00:00 last return to idle");
}

TEST_F(Statistics, SnapshotTakesTransactionsSinceTheBase) {
    stateResetForTest();
    {
        // The block releases stateLock before the snapshot is taken; std::mutex is not recursive,
        // so a callee locking it again on this thread would be undefined behaviour.
        std::lock_guard<std::mutex> hold(stateLock);
        serverState.transactionCount = 50;
        serverState.transactionBase = 42;
        serverState.errorCount = 3;
        serverState.clientCount = 2;
        serverState.peakClients = 5;
    }
    serverState.totalTimeout = 30;
    serverState.inactiveTimeout = 0;
    StatisticsSnapshot s;
    controlTakeSnapshot(s);
    // 50 counted less the base of 42 gives 8.
    EXPECT_EQ(s.transactions, 8u);
    EXPECT_EQ(s.errorCount, 3u);
    EXPECT_EQ(s.clientCount, 2u);
    EXPECT_EQ(s.peakClients, 5u);
    EXPECT_EQ(s.totalTimeout, 30u);
    EXPECT_EQ(s.inactiveTimeout, 0u);
    // No port is set after the reset, and the snapshot then shows a question mark.
    EXPECT_STREQ(s.portText, "?");
    stateResetForTest();
}

}  // namespace
