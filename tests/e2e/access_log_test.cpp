// The access log from the real server: one line per transaction on stdout that
// goaccess reads without a failed line, and a file that SIGHUP reopens after a
// rotation moved it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"

namespace {

// Each test starts the real server in a temporary folder of its own, sends it a few selectors and
// then reads back what the access log holds. The filter below picks the outcome by selector: a
// file that does not exist, a control request, or a string that repeats the selector. Two tests
// log to stdout and stop the server before they read its output; the rotation test logs to a file
// and polls it while the server runs. The last test expects the program to refuse its option and
// exit.
const char FILTER[] =
    "parse arg ., selector, .\n"
    "if selector == 'missing' then return 'FILE NAME no-such-file'\n"
    "if selector == 'control' then return 'CONTROL SAY hi'\n"

    "return 'STRING asked for' selector\n";

// Splits at LF only, so a CR would stay in the line. A last line without its LF still counts,
// while a final LF adds no empty line.
std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Looks up to 100 times, 50 ms apart, so it gives up after about 5 seconds. More lines than asked
// for also pass; tests that need an exact count check it afterwards.
bool waitForLines(const std::string &path, size_t count) {
    for (int i = 0; i < 100; ++i) {
        if (linesOf(readFile(path)).size() >= count) return true;
        usleep(50 * 1000);
    }
    return false;
}

TEST(AccessLogServer, StdoutLinesThatGoaccessReads) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter(FILTER));
    ASSERT_TRUE(server.start({"ACCESSLOG", "-"}));
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(gopherFetch(server.port(), "/docs/a b\"c\r\n"), "asked for /docs/a b\"c\r\n.\r\n");
    gopherFetch(server.port(), "\r\n");
    gopherFetch(server.port(), "missing\r\n");
    gopherFetch(server.port(), "control\r\n");
    // The audit record shows that the fourth transaction is done, which an answer in the client's
    // hands does not. Only then is the server stopped and its lines counted.
    ASSERT_TRUE(server.waitForAudit("Control SAY successful"));
    EXPECT_EQ(server.stop(), 0);

    std::vector<std::string> lines = linesOf(server.output());
    ASSERT_EQ(lines.size(), 4u) << server.output();
    // The sizes are whole answers with their string end: "asked for " is 10 characters, the
    // selector 11 and the end 5, which makes 26. The empty selector leaves 10 + 5 = 15 and two
    // blanks after GET. The quote in the first selector must come out as \x22, or it would end the
    // quoted field.
    const char *tails[] = {
        "\"GET /docs/a b\\x22c HTTP/1.0\" 200 26 \"-\" \"-\" 1 C ",
        "\"GET  HTTP/1.0\" 200 15 \"-\" \"-\" 2 C ",
        "\"GET missing HTTP/1.0\" 404 31 \"-\" \"-\" 3 E ",
        "\"GET control HTTP/1.0\" 200 7 \"-\" \"-\" 4 C ",
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].rfind("127.0.0.1 - - [", 0), 0u) << lines[i];
        EXPECT_NE(lines[i].find(tails[i]), std::string::npos) << lines[i];
    }

    // The skip leaves the test here, so the checks of the lines themselves come first and run on
    // every machine.
    if (system("command -v goaccess >/dev/null 2>&1") != 0) GTEST_SKIP() << "goaccess is not installed";
    ASSERT_TRUE(writeFile(dir.file("access.log"), server.output()));
    std::string command = "cd " + dir.path() +
                          " && goaccess access.log --log-format=COMBINED -o report.json >goaccess.out 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << readFile(dir.file("goaccess.out"));
    std::string report = readFile(dir.file("report.json"));
    EXPECT_NE(report.find("\"valid_requests\": 4,"), std::string::npos) << report.substr(0, 600);
    EXPECT_NE(report.find("\"failed_requests\": 0,"), std::string::npos) << report.substr(0, 600);
}

// A connection that ends before its request line is in has its line too.
TEST(AccessLogServer, AConnectionWithoutItsRequestLineIsLogged) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter(FILTER));
    // With a limit of 1 the watchdog looks every (1 + 1) / 2 = 1 second, and it halts once more
    // than 1 whole second has passed. The record is therefore due after 2 or 3 seconds, well
    // within the 8 allowed.
    ASSERT_TRUE(server.start({"ACCESSLOG", "-", "REQUESTLIMIT", "1"}));
    int idle = connectTo(server.port());
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(server.waitForAudit("E 1 Watchdog: transaction halted after ", std::chrono::seconds(8)));
    close(idle);
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> lines = linesOf(server.output());
    ASSERT_EQ(lines.size(), 1u) << server.output();
    // Nothing was received or sent, hence the empty request and the 0 bytes. The number of seconds
    // can vary, so only the text after it is checked.
    EXPECT_NE(lines[0].find("\"GET  HTTP/1.0\" 408 0 \"-\" \"-\" 1 E "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" seconds inactive\""), std::string::npos) << lines[0];
}

TEST(AccessLogServer, RotationByMoveAndHangUp) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter(FILTER));
    ASSERT_TRUE(server.start({"ACCESSLOG", "logs.txt"}));
    gopherFetch(server.port(), "before\r\n");
    // The line must be in the file before the rename, so that the moved file is known to hold it.
    ASSERT_TRUE(waitForLines(dir.file("logs.txt"), 1));
    std::filesystem::rename(dir.file("logs.txt"), dir.file("logs.txt.1"));
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    // The reopen happens on the main thread; the new file appears with it.
    for (int i = 0; i < 100 && !std::filesystem::exists(dir.file("logs.txt")); ++i) usleep(20 * 1000);
    // A renamed file keeps receiving what is written through a descriptor already open on it. This
    // request must wait for the new file, or its line could land in logs.txt.1.
    gopherFetch(server.port(), "after\r\n");
    ASSERT_TRUE(waitForLines(dir.file("logs.txt"), 1));
    EXPECT_EQ(server.stop(), 0);

    std::vector<std::string> moved = linesOf(readFile(dir.file("logs.txt.1")));
    std::vector<std::string> fresh = linesOf(readFile(dir.file("logs.txt")));
    ASSERT_EQ(moved.size(), 1u);
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(moved[0].find("\"GET before HTTP/1.0\""), std::string::npos) << moved[0];
    EXPECT_NE(fresh[0].find("\"GET after HTTP/1.0\""), std::string::npos) << fresh[0];
}

TEST(AccessLogServer, AFileThatCannotBeOpenedIsRefusedAtStart) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter(FILTER));
    // Nothing creates no-folder, so the open fails with ENOENT, whose text ends the message.
    ASSERT_TRUE(server.start({"ACCESSLOG", "no-folder/logs.txt"}, false));
    EXPECT_EQ(server.waitExit(), 2);
    EXPECT_EQ(server.errors(), "vellaro: ACCESSLOG 'no-folder/logs.txt' cannot be opened: No such file or directory\n");
}

}  // namespace
