// Failures while serving, against the real program: filters that stop the server,
// a port already in use, and clients that go away in the middle.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "server_process.h"

namespace {

using namespace std::chrono_literals;

const char *const ECHO_FILTER =
    "parse arg info, selector, search\n"
    "if selector = 'stats' then return 'CONTROL STATISTICS'\n"
    "return selector\n";

// Ends the connection with a reset instead of an orderly close.
void resetConnection(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

std::string statisticsLine(int port, const std::string &start) {
    std::string answer = gopherFetch(port, "stats\r\n");
    size_t at = answer.find(start);
    if (at == std::string::npos) return "(none in: " + answer + ")";
    return answer.substr(at, answer.find("\r\n", at) - at);
}

// The Close record of a run, or an empty text.
std::string closeRecord(const ServerProcess &server) {
    for (const std::string &r : server.auditRecords('I'))
        if (r.find(" Close") != std::string::npos) return r;
    return "";
}

// Each filter stops the server at the first request: the client gets nothing,
// the F record names the cause, and the program (headless, as every test runs
// it) says so on stderr, followed by the interpreter's own report of a REXX
// error, closes with its Close record and exits with 1.
TEST(ServeFatal, FilterFailuresStopTheServer) {
    const struct {
        const char *filter;  // nullptr: no filter file
        const char *request;
        std::string fatal;   // '@' stands for the filter argument, '%' for the filter's name
        std::string detail = "";  // stderr lines after the fatal one; '#' stands for the filter's full name
    } cases[] = {
        {nullptr, "\r\n", "Could not find the macro file \"%\""},
        {"if then\n", "\r\n", "REXX error 64 running macro \"%\" with arg(1) '@'",
         "Error 64 running \"#\": [Syntax error while parsing]\nError 64.1: [Syntax error at line 1]\n"},
        {"say 'fine'\nx = 'abc' + 1\n", "\r\n", "REXX error 41 running macro \"%\" with arg(1) '@'",
         "     2 +++ x = 'abc' + 1\nError 41 running \"#\", line 2: Bad arithmetic conversion\n"},
        {"parse arg , s; return s\n", "FILES x\r\n", "Filter returned invalid verb 'FILES'"},
        {"parse arg , s; return s\n", "sendit now\r\n", "Filter returned invalid verb 'SENDIT'"},
        {"parse arg , s; return s\n", "FILE BINARY\r\n", "Filter returned invalid FILE option ''"},
        {"parse arg , s; return s\n", "FILE Binery NAME x\r\n", "Filter returned invalid FILE option 'Binery'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        TempDir dir;
        ServerProcess server(dir);
        if (c.filter != nullptr) ASSERT_TRUE(server.writeFilter(c.filter));
        ASSERT_TRUE(server.start());
        bool closed = false;
        EXPECT_EQ(gopherFetch(server.port(), c.request, 10s, &closed), "");
        EXPECT_TRUE(closed);
        EXPECT_EQ(server.waitExit(2s), 1) << server.errors();

        std::vector<std::string> p = server.auditRecords('P');
        ASSERT_EQ(p.size(), 1u);
        std::string host = p[0].substr(4, p[0].find(' ', 4) - 4);
        std::string expected = c.fatal;
        size_t at;
        if ((at = expected.find('%')) != std::string::npos) expected.replace(at, 1, server.filterName());
        if ((at = expected.find('@')) != std::string::npos)
            expected.replace(at, 1, "127.0.0.1 " + std::to_string(server.port()) + " 1 127.0.0.1");
        EXPECT_EQ(server.auditRecords('F'), (std::vector<std::string>{"F 1 " + expected}));
        EXPECT_EQ(closeRecord(server), "I 1 Close");
        EXPECT_TRUE(server.auditRecords('C').empty()) << server.auditText();
        // A missing filter is named once the server listens, and again by the fatal error.
        const std::string missing = c.filter != nullptr ? "" : "vellaro: the filter " + server.filterName() +
                                                                   " is not in " + dir.path() +
                                                                   ": requests fail until it is there\n";
        std::string detail;
        for (size_t from = 0, end; (end = c.detail.find('\n', from)) != std::string::npos; from = end + 1)
            detail += "vellaro: " + c.detail.substr(from, end + 1 - from);
        if ((at = detail.find('#')) != std::string::npos) detail.replace(at, 1, dir.file(server.filterName()));
        EXPECT_EQ(server.errors(), "vellaro: serving port " + std::to_string(server.port()) + " as " + host + " from " +
                                       dir.path() + " with filter " + server.filterName() + "\n" + missing +
                                       "vellaro: " + expected + "\n" + detail);
    }
}

// Fatal errors before the first client take the same way out: the port in use
// (at once, although the start-up wait would allow retries) and an audit file
// that cannot be opened (here a folder of that name), which leaves no record.
TEST(ServeFatal, StartUpFailuresEndTheProgram) {
    for (bool portTaken : {true, false}) {
        SCOPED_TRACE(portTaken ? "port in use" : "audit file");
        TempDir dir;
        int port = freePort();
        int holder = socket(AF_INET, SOCK_STREAM, 0);
        if (portTaken) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
            ASSERT_EQ(listen(holder, 1), 0);
        }
        ServerProcess server(dir, port);
        server.settings.startupWait = 600;
        ASSERT_TRUE(server.writeFilter("return 'STRING x'\n"));
        if (!portTaken) ASSERT_EQ(mkdir(dir.file(server.auditName()).c_str(), 0700), 0);
        ASSERT_TRUE(server.start({}, false));
        EXPECT_EQ(server.waitExit(5s), 1);
        close(holder);
        if (portTaken) {
            const std::string text = "Could not Bind [::]:" + std::to_string(port) + ": port already in use";
            EXPECT_EQ(server.errors(), "vellaro: " + text + "\n");
            EXPECT_EQ(server.auditRecords('F'), (std::vector<std::string>{"F 0 " + text}));
            EXPECT_EQ(closeRecord(server), "I 0 Close");
            EXPECT_TRUE(server.auditRecords('P').empty());
        } else {
            EXPECT_EQ(server.errors(), "vellaro: Unable to open audit file '" + server.auditName() + "' [rc=21]\n");
        }
    }
}

// A file size limit (ulimit -f) under the audit file: the write that meets it
// fails instead of ending the process by signal, and the write failure is fatal
// as any other: stderr, exit status 1. Either the file is already past the limit
// at start (the first record fails whole), or it reaches the limit while serving
// (that write may also be cut short).
TEST(ServeFatal, FileSizeLimitUnderTheAuditFile) {
    const struct {
        size_t existing;    // bytes in the audit file before the start
        long long limit;    // RLIMIT_FSIZE
        const char *error;  // the fatal text's error number
    } cases[] = {
        {8192, 4096, "27"},
        {0, 1024, "(0|27)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        TempDir dir;
        ServerProcess server(dir);
        server.fileSizeLimit = c.limit;
        ASSERT_TRUE(server.writeFilter("return 'STRING x'\n"));
        ASSERT_TRUE(server.writeFile(server.auditName(), std::string(c.existing, '.')));
        ASSERT_TRUE(server.start({}, c.existing == 0));
        for (int i = 0; i < 100 && server.running(); ++i) gopherFetch(server.port(), "\r\n");
        EXPECT_EQ(server.waitExit(), 1) << server.errors();
        const std::regex fatal("(vellaro: serving [^\n]*\n)?vellaro: Unable to write audit file '" +
                               server.auditName() + "' \\[rc=" + c.error + "\\]\n");
        EXPECT_TRUE(std::regex_match(server.errors(), fatal)) << server.errors();
        size_t size = server.auditText().size();
        EXPECT_LE(size, static_cast<size_t>(std::max<long long>(c.limit, static_cast<long long>(c.existing))));
        if (c.existing != 0) EXPECT_EQ(size, c.existing);
    }
}

class ServeBrokenClients : public ::testing::Test {
protected:
    TempDir dir;
    ServerProcess server{dir};

    void SetUp() override {
        ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
        // One client at a time: each request is accepted once the one before has
        // been counted out, so the statistics see every earlier transaction ended.
        server.settings.maxClients = 1;
        // Large enough that the transfer is still going when the client resets.
        ASSERT_TRUE(server.writeFile("big.bin", std::string(32u << 20, 'b')));
        ASSERT_TRUE(server.start());
    }
};

// A reset while the server waits for the request line.
TEST_F(ServeBrokenClients, ResetWhileReceiving) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.waitForAudit("A 1 127.0.0.1"));
    resetConnection(fd);
    EXPECT_TRUE(server.waitForAudit("E 1 Connection reset by client [receiving selector]")) << server.auditText();
    EXPECT_EQ(gopherFetch(server.port(), "STRING still here\r\n"), "still here\r\n.\r\n");
    EXPECT_EQ(statisticsLine(server.port(), "One error"), "One error");
    EXPECT_EQ(server.stop(), 0);
}

// A reset in the middle of a file: the send fails, the failure text cannot be
// sent either (two errors), and the file is erased all the same.
TEST_F(ServeBrokenClients, ResetDuringTransfer) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    const std::string request = "FILE ERASE BINARY NAME big.bin\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char buffer[65536];
    ASSERT_GT(recv(fd, buffer, sizeof buffer, MSG_WAITALL), 0);
    resetConnection(fd);

    EXPECT_TRUE(server.waitForAudit("E 1 Send() string failed")) << server.auditText();
    std::vector<std::string> errors = server.auditRecords('E');
    ASSERT_EQ(errors.size(), 2u) << server.auditText();
    EXPECT_EQ(errors[0].rfind("E 1 Send() from file \"big.bin\" failed, tcperrno=", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1].rfind("E 1 Send() string failed, tcperrno=", 0), 0u) << errors[1];
    EXPECT_FALSE(std::filesystem::exists(dir.file("big.bin")));
    EXPECT_EQ(statisticsLine(server.port(), "2 errors"), "2 errors");
    EXPECT_EQ(server.stop(), 0);  // the close writes every record (the last C may follow its answer)
    EXPECT_TRUE(server.auditRecords('C').size() == 1) << server.auditText();  // the statistics request
}

// Clients that close at once, or after half a line: each is one transaction,
// and the server goes on.
TEST_F(ServeBrokenClients, EarlyClosesAreServedAndCounted) {
    for (int i = 0; i < 5; ++i) {
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        if (i % 2 == 1) send(fd, "STRING hal", 10, MSG_NOSIGNAL);
        close(fd);
    }
    // Once the five have ended (each with its C or E record), only the statistics
    // request itself is still a client.
    auto ended = [&] { return server.auditRecords('C').size() + server.auditRecords('E').size(); };
    for (auto end = std::chrono::steady_clock::now() + 10s; ended() < 5 && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ended(), 5u) << server.auditText();
    EXPECT_EQ(statisticsLine(server.port(), "One client").rfind("One client [peak ", 0), 0u);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('A').size(), 6u) << server.auditText();
    EXPECT_EQ(server.auditRecords('C').size() + server.auditRecords('E').size(), 6u) << server.auditText();
}

}  // namespace

namespace {

// Filters the watchdog halts: one that loops, one that traps the halt and still
// answers. Neither answer reaches its client, neither is a fatal error, and the
// threads serve the next requests normally.
TEST(ServeHalted, HaltedFiltersAreFencedAndTheirThreadsGoOn) {
    TempDir dir;
    ServerProcess server(dir);
    server.settings.inactiveTimeout = 1;
    server.settings.totalTimeout = 0;
    ASSERT_TRUE(server.writeFilter("parse arg , selector\n"
                                   "if selector == 'loop' then do forever; nop; end\n"
                                   "if selector == 'trap' then do\n"
                                   "  signal on halt\n"
                                   "  do forever; nop; end\n"
                                   "end\n"
                                   "return 'STRING fine'\n"
                                   "halt: return 'STRING trapped'\n"));
    ASSERT_TRUE(server.start());
    std::string answers[2];
    bool closed[2] = {false, false};
    std::thread loop([&] { answers[0] = gopherFetch(server.port(), "loop\r\n", 20s, &closed[0]); });
    std::thread trap([&] { answers[1] = gopherFetch(server.port(), "trap\r\n", 20s, &closed[1]); });
    loop.join();
    trap.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(answers[i], "") << i;
        EXPECT_TRUE(closed[i]) << i;
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "fine\r\n.\r\n") << i;
    EXPECT_EQ(server.stop(), 0);

    std::vector<std::string> errors = server.auditRecords('E');
    ASSERT_EQ(errors.size(), 2u) << server.auditText();
    for (const std::string &e : errors)
        EXPECT_NE(e.find(" Watchdog: transaction halted after "), std::string::npos) << e;
    EXPECT_TRUE(server.auditRecords('F').empty()) << server.auditText();
    EXPECT_EQ(server.auditRecords('C').size(), 4u) << server.auditText();
    EXPECT_EQ(server.errors().find("interrupted"), std::string::npos) << server.errors();
}

}  // namespace
