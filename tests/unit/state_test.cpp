// Counter resets and their I records, the plain byte text, and the fatal path.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audit_fixture.h"
#include "audit/events.h"
#include "core/fatal.h"

using namespace auditfixture;

namespace {

// A relative name: the helpers read and delete it in the current directory, where openAudit is
// expected to create it.
const char *const AUDIT = "vlaudit.70";

// The audit records written since the file was opened, without time prefix and
// without the run's first day record.
std::vector<std::string> recordsWritten() {
    auditDrain();  // resets and the fatal path queue their records without waiting
    std::vector<std::string> out;
    // Drops the time prefix of seven characters. A line shorter than that would make substr throw.
    for (const std::string &line : splitLines(readFile(AUDIT))) out.push_back(line.substr(7));
    if (!out.empty() && out[0].rfind("D ", 0) == 0) out.erase(out.begin());
    return out;
}

// The audit state is reset before the file is deleted and opened anew, so no records of an earlier
// case remain. A failed ASSERT leaves just this helper, not the calling test.
void freshAuditFile() {
    auditResetForTest();
    unlink(AUDIT);
    ASSERT_EQ(openAudit(), 0);
}

void clearPosts() {
    // The list of posts is shared with the threads that post, so it is touched only under its
    // lock.
    std::lock_guard<std::mutex> hold(postLock);
    posts.clear();
}

}  // namespace

// A count is kept as millions and units. Once there are millions, the units are padded to six
// digits: 1 and 5 give "1000005". The largest case has 16 digits and fits the buffer of 24.
TEST(ByteCountText, PlainDecimal) {
    struct Case {
        ByteCount count;
        const char *text;
    } cases[] = {{{0, 0}, "0"},
                 {{0, 42}, "42"},
                 {{1, 5}, "1000005"},
                 {{12, 999999}, "12999999"},
                 {{2147483647, 999999}, "2147483647999999"}};
    for (const Case &c : cases) {
        char out[24];
        EXPECT_STREQ(byteCountText(c.count, out), c.text);
    }
}

// Transactions and errors are reset without a record. Bytes and peak write one if there was
// something to report and auditInfo is on; without auditInfo the counters are still reset.
TEST_F(AuditFixture, ResetCounterByName) {
    struct Case {
        const char *name;
        bool idle;       // old peak 0 and no bytes counted
        bool auditInfo;
        int rc;
        std::vector<std::string> records;
    } cases[] = {
        {"bytes", false, true, 0, {"I 12 Bytes sent 1000005 received 42"}},
        {"Peak", false, true, 0, {"I 12 Peak clients 5"}},
        {"TRANSACTIONS", false, true, 0, {}},
        {"errors", false, true, 0, {}},
        {"all", false, true, 0, {"I 12 Peak clients 5", "I 12 Bytes sent 1000005 received 42"}},
        {"ALL", true, true, 0, {}},
        {"BYTES", false, false, 0, {}},
        {"PEAKS", false, true, -1, {}},
        {"", false, true, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stateResetForTest();
        serverState.auditInfo = c.auditInfo;
        serverState.transactionCount = 12;
        serverState.clientCount = 2;
        serverState.errorCount = 3;
        if (!c.idle) {
            serverState.peakClients = 5;
            serverState.bytesSent = {1, 5};
            serverState.bytesReceived = {0, 42};
        }
        freshAuditFile();
        clearPosts();
        // Moves the clock on, so that the reset time checked below cannot be left over from an
        // earlier case.
        clockNow = clockNow + 60;

        EXPECT_EQ(auditResetCounter(c.name, true), c.rc);
        EXPECT_EQ(serverState.lastResetTime, clockNow.load());  // whatever the name
        EXPECT_EQ(recordsWritten(), c.records);
        EXPECT_EQ(postedMessages(), c.rc == 0 ? std::vector<uint32_t>{UM_REFRESH} : std::vector<uint32_t>{});

        std::string name = c.name;
        // Names are accepted in any case, so the expectations below are worked out from the
        // upper-case form.
        for (char &ch : name) ch = static_cast<char>(toupper(ch));
        bool all = name == "ALL";
        bool bytes = all || name == "BYTES", peak = all || name == "PEAK";
        EXPECT_EQ(serverState.bytesSent.millions + serverState.bytesSent.units == 0, bytes || c.idle);
        EXPECT_EQ(serverState.bytesReceived.units == 0, bytes || c.idle);
        // A peak reset goes to the number of clients now connected, 2, and not to zero. In the
        // idle case "ALL" it therefore rises from 0 to 2.
        EXPECT_EQ(serverState.peakClients, peak ? 2u : c.idle ? 0u : 5u);
        EXPECT_EQ(serverState.errorCount, all || name == "ERRORS" ? 0u : 3u);
        // The transaction count itself keeps running; a reset moves the base up to it, so the
        // difference starts again at 0.
        EXPECT_EQ(serverState.transactionBase, all || name == "TRANSACTIONS" ? 12u : 0u);
        EXPECT_EQ(serverState.transactionCount, 12u);
    }
}

TEST_F(AuditFixture, ResetWithoutRefreshPostsNothing) {
    ASSERT_EQ(openAudit(), 0);
    EXPECT_EQ(auditResetCounter("ALL", false), 0);
    EXPECT_TRUE(postedMessages().empty());
}

TEST_F(AuditFixture, FatalFromManyThreadsIsReportedOnce) {
    serverState.bytesSent = {0, 100};
    ASSERT_EQ(openAudit(), 0);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < 8) std::this_thread::yield();
            reportFatal("Failure number %d", i);
        });
    }
    for (std::thread &t : threads) t.join();

    std::string text = fatalText;
    std::set<std::string> possible;
    for (int i = 0; i < 8; ++i) possible.insert("Failure number " + std::to_string(i));
    // Any of the threads may win, but the text must be one whole message and not a mixture.
    EXPECT_EQ(possible.count(text), 1u) << text;
    EXPECT_EQ(recordsWritten(), (std::vector<std::string>{"F 0 " + text, "I 0 Bytes sent 100 received 0"}));
    std::lock_guard<std::mutex> hold(postLock);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].message, UM_FATAL);
    // The message carries the address of the global text itself, not of a copy.
    EXPECT_EQ(posts[0].param1, reinterpret_cast<uintptr_t>(fatalText));
    EXPECT_TRUE(serverState.quiescing);
    EXPECT_TRUE(serverState.fatalReported);
    EXPECT_FALSE(auditState.auditOpen);  // closed by the fatal path
}

TEST_F(AuditFixture, FatalTextAndItsRecords) {
    std::string longText(400, 'f');
    // For the long text the limits differ: the message shown keeps 355 letters. The record also
    // has 355 characters after the time prefix, but "F 0 " takes four of them, leaving 351
    // letters. A line feed at the end is dropped from both.
    struct Case {
        const char *what;
        std::string text;
        bool failures, info;
        std::string shown;
        std::vector<std::string> records;
    } cases[] = {
        {"cut", longText, true, true, longText.substr(0, 355),
         // the record line is cut at 362 characters too
         {("F 0 " + longText).substr(0, 355), "I 0 Bytes sent 7 received 0"}},
        {"newline", "Could not find the macro file \"vlfilter.70\"\n", true, true,
         "Could not find the macro file \"vlfilter.70\"",
         {"F 0 Could not find the macro file \"vlfilter.70\"", "I 0 Bytes sent 7 received 0"}},
        {"no failures", "Unable to run watchdog timer", false, true, "Unable to run watchdog timer",
         {"I 0 Bytes sent 7 received 0"}},
        {"no info", "Unable to run watchdog timer", true, false, "Unable to run watchdog timer",
         {"F 0 Unable to run watchdog timer"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Also clears the mark that a fatal error was reported; without that, the calls after the
        // first case would be ignored.
        stateResetForTest();
        serverState.auditFailures = c.failures;
        serverState.auditInfo = c.info;
        serverState.bytesSent = {0, 7};
        freshAuditFile();
        // Passed through "%s", so that the text is never taken as a format.
        reportFatal("%s", c.text.c_str());
        EXPECT_EQ(std::string(fatalText), c.shown);
        EXPECT_EQ(recordsWritten(), c.records);
        EXPECT_EQ(serverState.bytesSent.units, c.info ? 0u : 7u);
        reportFatal("A second failure");  // neither shown nor recorded
        EXPECT_EQ(std::string(fatalText), c.shown);
        EXPECT_EQ(recordsWritten(), c.records);
    }
}
