// Control requests against the real program: the statistics text line by line,
// every option and failure text, their C and E records and the error count.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "server_process.h"

namespace {

// The filter answers with the selector itself, so one server answers every
// request a test makes up. A selector "slow ..." waits a second first.
const char *const ECHO_FILTER =
    "parse arg info, selector, search\n"
    "if word(selector, 1) = 'slow' then do\n"
    "  call sleep 1\n"
    "  return subword(selector, 2)\n"
    "end\n"
    "return selector\n";

const std::string STRING_END = "\r\n.\r\n";

class Control : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.writeFilter(ECHO_FILTER)); }

    // The text of a string answer, without its string end (which must be there).
    std::string ask(const std::string &selector) {
        bool closed = false;
        std::string answer = gopherFetch(server.port(), selector + "\r\n", std::chrono::seconds(10), &closed);
        EXPECT_TRUE(closed) << selector;
        bool ended = false;
        std::string text = withoutStringEnd(answer, &ended);
        EXPECT_TRUE(ended) << "no string end after " << selector << ": " << answer;
        return text;
    }
    std::vector<std::string> statistics() { return splitCrLf(ask("CONTROL STATISTICS")); }

    // The records of one letter, after the server has been stopped.
    std::vector<std::string> records(char letter) { return server.auditRecords(letter); }

    TempDir dir;
    ServerProcess server{dir};
};

TEST_F(Control, StatisticsDescribeTheServerLineByLine) {
    // A limit of one client: the second request is accepted only once the first
    // has been counted out, so its report shows the server idle in between.
    server.settings.maxClients = 1;
    server.settings.totalTimeout = 500;
    server.settings.inactiveTimeout = 45;
    server.settings.startupWait = 0;
    time_t before = time(nullptr);
    ASSERT_TRUE(server.start());
    time_t started = time(nullptr);

    std::string firstText = ask("CONTROL STATISTICS");
    std::vector<std::string> first = splitCrLf(firstText);
    ASSERT_EQ(first.size(), 15u) << firstText;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(first[0], m, std::regex(R"(----- Server (\d+\.\d+\.\d+\.\d+) \[port (\d+)\] -----)")))
        << first[0];
    EXPECT_EQ(m[2], std::to_string(server.port()));
    EXPECT_EQ(first[1], "One transaction");
    EXPECT_EQ(first[2], "No errors");
    EXPECT_EQ(first[3], "No bytes sent");           // taken before its own answer went out
    EXPECT_EQ(first[4], "20 bytes received");       // "CONTROL STATISTICS\r\n"
    EXPECT_EQ(first[5], "One client [peak 1]");     // the request itself
    EXPECT_EQ(first[6], "Client limit: 1");
    EXPECT_EQ(first[7], "Watchdog timeout: 500s [or 45s idle]" + std::string(26, ' '));
    EXPECT_EQ(first[8], "Startup wait timeout: 0s");
    EXPECT_EQ(first[9], "");
    EXPECT_TRUE(first[10].size() == 23 && first[10].substr(19) == " now") << first[10];
    time_t now = stampAt(first[10]);
    EXPECT_GE(now, started - 1);
    EXPECT_LE(now, time(nullptr) + 1);
    EXPECT_TRUE(std::regex_match(first[11], std::regex(R"(.{19} last return to idle)"))) << first[11];
    EXPECT_TRUE(std::regex_match(first[12], std::regex(R"(.{19} last reset request)"))) << first[12];
    EXPECT_TRUE(std::regex_match(first[13], std::regex(R"(.{19} Vellaro 1\.00 started)"))) << first[13];
    // Until something happens, idle and reset times are the start time.
    time_t start = stampAt(first[13]);
    EXPECT_GE(start, before - 1);
    EXPECT_LE(start, started + 1);
    EXPECT_EQ(stampAt(first[11]), start);
    EXPECT_EQ(stampAt(first[12]), start);

    std::vector<std::string> second = splitCrLf(ask("control statistics"));
    ASSERT_EQ(second.size(), 15u);
    EXPECT_EQ(second[1], "2 transactions");
    EXPECT_EQ(second[2], "No errors");
    EXPECT_EQ(second[3], std::to_string(firstText.size() + STRING_END.size()) + " bytes sent");
    EXPECT_EQ(second[4], "40 bytes received");
    EXPECT_EQ(second[5], "One client [peak 1]");
    EXPECT_GE(stampAt(second[11]), start);  // the first request's end left the server idle
    EXPECT_EQ(stampAt(second[13]), start);

    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> completions = records('C');
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_TRUE(std::regex_match(completions[0], std::regex(R"(C 1 [0-9.]+ Control STATISTICS successful)")))
        << completions[0];
    EXPECT_TRUE(std::regex_match(completions[1], std::regex(R"(C 2 [0-9.]+ Control STATISTICS successful)")))
        << completions[1];
    EXPECT_TRUE(records('E').empty());
}

// Each option and each refusal: the text the client receives and the record that
// follows it. Transactions are numbered from 1 in the order of the table.
TEST_F(Control, OptionsAndRefusals) {
    ASSERT_TRUE(server.start());
    const struct {
        const char *selector;
        const char *answer;  // nullptr: the statistics text
        const char *option;
        const char *failure;  // nullptr: a C record is expected
    } cases[] = {
        {"CONTROL RESET", "No resets specified", "RESET", nullptr},
        {"CONTROL RESET ALL", "Reset completed", "RESET", nullptr},
        {"CONTROL reset PEAK bytes", "2 resets completed", "RESET", nullptr},
        {"CONTROL RESET PEAK FOO BYTES", "Not done: cannot RESET 'FOO'", "RESET", ""},
        {"CONTROL statistics", nullptr, "STATISTICS", nullptr},
        {"CONTROL STATISTICS NOW", "Not done: junk 'NOW' on STATISTICS", "STATISTICS", ""},
        {"CONTROL MOVEAUDIT x", "Not done: junk 'x' on MOVEAUDIT", "MOVEAUDIT", ""},
        {"CONTROL SAY hello there", "hello there", "SAY", nullptr},
        {"CONTROL say  two  blanks ", " two  blanks ", "SAY", nullptr},
        {"CONTROL SAY", "", "SAY", nullptr},
        {"CONTROL", "Not done: invalid CONTROL option ''", "", ""},
        {"CONTROL bogus", "Not done: invalid CONTROL option 'BOGUS'", "BOGUS", ""},
        {"CONTROL MOVEAUDIT", "Audit file moved to archive", "MOVEAUDIT", nullptr},
    };
    int number = 0;
    std::vector<std::string> expectedErrors;
    std::vector<std::regex> expectedCompletions;
    for (const auto &c : cases) {
        ++number;
        std::string answer = ask(c.selector);
        if (c.answer != nullptr)
            EXPECT_EQ(answer, c.answer) << c.selector;
        else
            EXPECT_EQ(answer.rfind("----- Server ", 0), 0u) << c.selector;
        if (c.failure != nullptr)
            expectedErrors.push_back("E " + std::to_string(number) + " CONTROL " + c.option + " failed: " + c.answer);
        else
            expectedCompletions.emplace_back("C " + std::to_string(number) + R"( [0-9.]+ Control )" + c.option +
                                             " successful");
    }
    // RESET ALL (transaction 2) cleared the counts; everything from then on counts.
    std::vector<std::string> after = statistics();
    ASSERT_EQ(after.size(), 15u);
    EXPECT_EQ(after[1], std::to_string(number + 1 - 2) + " transactions");
    EXPECT_EQ(after[2], std::to_string(expectedErrors.size()) + " errors");

    EXPECT_EQ(server.stop(), 0);
    // The move took the first records to the archive; the rest are in the new file.
    std::string archive = readFile(dir.file("vlarch." + std::to_string(server.port())));
    std::string audit = server.auditText();
    // From RESET ALL; the peak is 2 when the first transaction was not yet counted out.
    EXPECT_TRUE(std::regex_search(archive, std::regex(R"(I 2 Peak clients [12]\r\n)"))) << archive;
    EXPECT_NE(audit.find(" New audit"), std::string::npos);
    std::string both = archive + audit;
    for (const std::string &e : expectedErrors) EXPECT_NE(both.find(e + "\r\n"), std::string::npos) << e;
    std::string completions;
    for (const std::string &line : splitCrLf(both))
        if (line.size() > 7 && line[7] == 'C') completions += line.substr(7) + "\n";
    for (const std::regex &c : expectedCompletions) EXPECT_TRUE(std::regex_search(completions, c)) << completions;
    // The move's own C record comes after the move, in the fresh file.
    EXPECT_NE(audit.find("Control MOVEAUDIT successful"), std::string::npos);
}

// One run with every category on: each record letter appears, in order, with the
// texts of the records the requests cause. The last request is fatal: the
// program closes by itself, with its Close record, and exits with 1.
TEST_F(Control, AuditLinesOfARunWithEveryCategory) {
    server.settings.auditFlags = "111111";
    ASSERT_TRUE(server.start());
    EXPECT_EQ(ask("STRING hello"), "hello");
    EXPECT_EQ(ask("FILE NAME missing.txt"), "[No information available]");
    EXPECT_EQ(ask("CONTROL RESET BYTES"), "Reset completed");
    bool closed = false;
    EXPECT_EQ(gopherFetch(server.port(), "BOGUS\r\n", std::chrono::seconds(10), &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(server.waitExit(), 1);

    std::vector<std::string> lines = splitCrLf(server.auditText());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "");  // every line ends with CR LF
    lines.pop_back();
    const std::string port = std::to_string(server.port());
    const std::vector<std::string> expected = {
        R"(D 0 \d{8} ----- Vellaro 1\.00 -----)",
        R"(P 0 \d+\.\d+\.\d+\.\d+ )" + port,
        R"(A 1 127\.0\.0\.1)",
        R"(S 1 STRING hello)",
        R"(C 1 [0-9.]+ Sent string "hello")",
        R"(A 2 127\.0\.0\.1)",
        R"(S 2 FILE NAME missing\.txt)",
        R"(E 2 Open file "missing\.txt" failed)",
        R"(A 3 127\.0\.0\.1)",
        R"(S 3 CONTROL RESET BYTES)",
        R"(I 3 Bytes sent 41 received 58)",
        R"(C 3 [0-9.]+ Control RESET successful)",
        R"(A 4 127\.0\.0\.1)",
        R"(S 4 BOGUS)",
        R"(F 4 Filter returned invalid verb 'BOGUS')",
        R"(I 4 Bytes sent 20 received 7)",
        R"(I 4 Close \[One error\])",
    };
    ASSERT_EQ(lines.size(), expected.size()) << server.auditText();
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(\d{6} )" + expected[i]))) << lines[i];
}

TEST_F(Control, ArchiveThatCannotBeOpened) {
    ASSERT_TRUE(server.start());
    // A folder where the archive file should be: it cannot be opened for writing.
    ASSERT_EQ(mkdir(dir.file("vlarch." + std::to_string(server.port())).c_str(), 0700), 0);
    EXPECT_EQ(ask("CONTROL MOVEAUDIT"), "Not done: Could not open archive file");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(records('E'), std::vector<std::string>{"E 1 CONTROL MOVEAUDIT failed: Not done: Could not open archive file"});
}

TEST_F(Control, NoAuditFileWhenEveryCategoryIsOff) {
    server.settings.auditFlags = "000000";
    ASSERT_TRUE(server.start());
    EXPECT_EQ(ask("CONTROL SAY quiet"), "quiet");
    // Nothing was ever opened, so there is nothing to move.
    EXPECT_EQ(ask("CONTROL MOVEAUDIT"), "Not done: Could not copy audit file");
    std::vector<std::string> after = statistics();
    ASSERT_EQ(after.size(), 15u);
    EXPECT_EQ(after[2], "One error");
    EXPECT_EQ(server.stop(), 0);
    struct stat st;
    EXPECT_NE(stat(dir.file(server.auditName()).c_str(), &st), 0);
}

// The client goes away with a reset before the answer is sent: the send fails,
// which counts twice and leaves two records with the same error number.
TEST_F(Control, FailedSendCountsTwice) {
    server.settings.auditFlags = "111111";  // the S record shows that the line has arrived
    ASSERT_TRUE(server.start());
    int s = connectTo(server.port());
    ASSERT_GE(s, 0);
    const std::string request = "slow CONTROL SAY too late\r\n";
    ASSERT_EQ(send(s, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // The server has the line and waits in the filter's sleep of a second.
    ASSERT_TRUE(server.waitForAudit("S 1 slow CONTROL SAY too late"));
    linger reset{1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(s);  // with a zero linger: a reset, not a close
    ASSERT_TRUE(server.waitForAudit("Send CONTROL response failed", std::chrono::seconds(10)));

    std::vector<std::string> after = statistics();
    ASSERT_EQ(after.size(), 15u);
    EXPECT_EQ(after[2], "2 errors");
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> errors = records('E');
    ASSERT_EQ(errors.size(), 2u);
    std::smatch first, second;
    ASSERT_TRUE(std::regex_match(errors[0], first, std::regex(R"(E 1 Send\(\) string failed, tcperrno=(\d+))")))
        << errors[0];
    ASSERT_TRUE(std::regex_match(errors[1], second, std::regex(R"(E 1 Send CONTROL response failed, tcperrno=(\d+))")))
        << errors[1];
    EXPECT_EQ(first[1], second[1]);
    EXPECT_NE(first[1], "0");
    std::vector<std::string> completions = records('C');  // only the statistics request's
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].rfind("C 2 ", 0), 0u);
}

}  // namespace
