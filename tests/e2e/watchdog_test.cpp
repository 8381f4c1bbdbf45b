// The watchdog in the real program, with limits of a few seconds set through the
// profile: silent clients, slow downloads and filters that never finish are
// halted, counted and recorded, and the server goes on serving.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <poll.h>

#include "answer_text.h"
#include "process_tree.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

const char *const FILTER =
    "parse arg info, selector, search\n"
    "select\n"
    "  when selector = 'spin' then do forever; nop; end\n"
    "  when selector = 'trap' then do\n"
    "    signal on halt\n"
    "    do forever; nop; end\n"
    "  end\n"
    "  when selector = 'command' then do\n"
    "    address system 'sleep 6'\n"
    "    call lineout 'after-command', 'the filter went on'\n"
    "    call lineout 'after-command'\n"
    "    return 'STRING the command ended'\n"
    "  end\n"
    "  otherwise return selector\n"
    "end\n"
    "halt:\n"
    "  call lineout 'trapped', 'halt seen'\n"
    "  call lineout 'trapped'\n"
    "  return 'STRING trapped'\n";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Reads everything the server sends until it closes, at most `pace` bytes every
// 10 ms when pace is given. The bytes received; *closed tells whether it closed.
size_t drain(int fd, std::chrono::seconds timeout, bool *closed, size_t pace = 0) {
    *closed = false;
    size_t total = 0;
    char buffer[65536];
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 100};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buffer, pace != 0 ? pace : sizeof buffer, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        total += static_cast<size_t>(n);
        if (pace != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return total;
}

bool fileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}


class Watchdog : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.writeFilter(FILTER)); }

    // Sends a request and waits for the server to close: how long that took and
    // what arrived.
    struct Outcome {
        std::string answer;
        bool closed = false;
        double seconds = 0;
    };
    Outcome request(const std::string &line) {
        Outcome o;
        auto start = Clock::now();
        o.answer = gopherFetch(server.port(), line, std::chrono::seconds(15), &o.closed);
        o.seconds = secondsSince(start);
        return o;
    }

    std::vector<std::string> statistics() {
        bool ended = false;
        std::vector<std::string> lines =
            splitCrLf(withoutStringEnd(gopherFetch(server.port(), "CONTROL STATISTICS\r\n"), &ended));
        EXPECT_TRUE(ended);
        EXPECT_EQ(lines.size(), 15u);
        lines.resize(14);
        return lines;
    }

    // The watchdog's E record for a transaction, after the server has stopped.
    std::string haltRecord(int number) {
        const std::string head = "E " + std::to_string(number) + " Watchdog: ";
        for (const std::string &e : server.auditRecords('E'))
            if (e.rfind(head, 0) == 0) return e;
        return "";
    }

    TempDir dir;
    ServerProcess server{dir};
};

// A client that connects and sends nothing: halted at the first check more than
// one second after registration. The checks come every second.
TEST_F(Watchdog, SilentClientIsHaltedAsInactive) {
    server.settings.inactiveTimeout = 1;
    server.settings.totalTimeout = 600;
    ASSERT_TRUE(server.start());
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    auto start = Clock::now();
    bool closed = false;
    EXPECT_EQ(drain(fd, std::chrono::seconds(10), &closed), 0u);
    double waited = secondsSince(start);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_GE(waited, 1.0);
    EXPECT_LE(waited, 4.0);

    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the count follows the shutdown
    std::vector<std::string> after = statistics();
    EXPECT_EQ(after[2], "One error");
    EXPECT_EQ(after[5], "One client [peak 1]");  // this request; the halted one is counted out
    // A halt is no return to idle, even when it leaves no client: the time of the
    // last return to idle is still the start time.
    EXPECT_NE(stampAt(after[13]), -1);
    EXPECT_EQ(stampAt(after[11]), stampAt(after[13]));
    ASSERT_TRUE(server.waitForAudit("Control STATISTICS successful"));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(std::regex_match(haltRecord(1), std::regex(R"(E 1 Watchdog: transaction halted after [23] seconds inactive)")))
        << haltRecord(1);
}

// A client that sends its line in pieces, each within the idle limit of the
// last: active at every check, so not halted, though it takes longer than the
// idle limit several times over.
TEST_F(Watchdog, SlowButSteadyClientIsNotHalted) {
    server.settings.inactiveTimeout = 1;
    ASSERT_TRUE(server.start());
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    for (const char *piece : {"STRI", "NG s", "teady", "\r\n"}) {
        ASSERT_EQ(send(fd, piece, strlen(piece), 0), static_cast<ssize_t>(strlen(piece)));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    bool closed = false;
    char answer[64] = {};
    EXPECT_EQ(recv(fd, answer, sizeof answer - 1, MSG_WAITALL), 11);
    EXPECT_STREQ(answer, "steady\r\n.\r\n");
    drain(fd, std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    close(fd);
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(server.auditRecords('E').empty());
}

// A download that goes on moving data, too slowly to finish: halted for its age.
TEST_F(Watchdog, SlowDownloadIsHaltedForItsAge) {
    server.settings.inactiveTimeout = 2;
    server.settings.totalTimeout = 2;
    const size_t size = 32u << 20;
    ASSERT_TRUE(server.writeFile("big.bin", std::string(size, 'b')));
    ASSERT_TRUE(server.start());
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    const std::string line = "FILE BINARY NAME big.bin\r\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
    auto start = Clock::now();
    bool closed = false;
    size_t got = drain(fd, std::chrono::seconds(15), &closed, 16384);  // about 1.6 MB a second
    double waited = secondsSince(start);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_LT(got, size);
    EXPECT_GE(waited, 2.0);
    EXPECT_LE(waited, 9.0);  // halted at about 3 to 5 s; sanitizer builds on a busy machine are slower
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(std::regex_match(haltRecord(1), std::regex(R"(E 1 Watchdog: transaction halted after [345] seconds total)")))
        << haltRecord(1);
    for (const std::string &e : server.auditRecords('E')) EXPECT_EQ(e.find("Send()"), std::string::npos) << e;
    EXPECT_TRUE(server.auditRecords('C').empty());
}

// A filter that never ends is halted inside the interpreter; the thread and its
// worker are free again and the server answers the next requests.
TEST_F(Watchdog, RunawayFilterIsHaltedAndTheServerServesOn) {
    server.settings.inactiveTimeout = 1;
    ASSERT_TRUE(server.start());
    Outcome spin = request("spin\r\n");
    EXPECT_TRUE(spin.closed);
    EXPECT_EQ(spin.answer, "");
    EXPECT_LE(spin.seconds, 5.0);

    // The loop has stopped: neither the server nor its workers spin on a core.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpuBefore = treeCpuSeconds(server.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(treeCpuSeconds(server.pid()) - cpuBefore, 0.25);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(request("STRING alive\r\n").answer, "alive\r\n.\r\n");
    Outcome again = request("spin\r\n");  // the same thread, halted a second time
    EXPECT_EQ(again.answer, "");
    EXPECT_EQ(request("STRING still alive\r\n").answer, "still alive\r\n.\r\n");
    EXPECT_EQ(statistics()[2], "2 errors");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(std::regex_match(haltRecord(1), std::regex(R"(E 1 Watchdog: transaction halted after \d seconds inactive)")));
    EXPECT_TRUE(std::regex_match(haltRecord(5), std::regex(R"(E 5 Watchdog: transaction halted after \d seconds inactive)")));
}

// A filter that catches the halt and returns a result still sends nothing.
TEST_F(Watchdog, FilterThatTrapsTheHaltSendsNothing) {
    server.settings.inactiveTimeout = 1;
    ASSERT_TRUE(server.start());
    Outcome trap = request("trap\r\n");
    EXPECT_TRUE(trap.closed);
    EXPECT_EQ(trap.answer, "");
    EXPECT_EQ(request("STRING next\r\n").answer, "next\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(fileExists(dir.file("trapped")));  // the halt reached the filter
    EXPECT_NE(haltRecord(1), "");
    std::vector<std::string> completions = server.auditRecords('C');
    ASSERT_EQ(completions.size(), 1u);  // only the next request's
    EXPECT_EQ(completions[0].rfind("C 2 ", 0), 0u);
}

// A filter waiting on a command cannot be interrupted there: the client is let go
// at the halt, and a second later the worker is killed with its command.
TEST_F(Watchdog, FilterInACommandIsKilledWithItsCommand) {
    server.settings.inactiveTimeout = 1;
    ASSERT_TRUE(server.start());
    Outcome command = request("command\r\n");
    EXPECT_TRUE(command.closed);
    EXPECT_EQ(command.answer, "");
    // The halt comes within about three seconds (an idle limit of 1 s in whole
    // calendar seconds, checked every second); the command takes six.
    EXPECT_LT(command.seconds, 5.0);  // the client did not wait for the command
    auto sleeping = [&] {
        for (pid_t p : descendantProcesses(server.pid()))
            if (commandLine(p).find("sleep 6") != std::string::npos) return true;
        return false;
    };
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while (sleeping() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(sleeping());
    EXPECT_FALSE(fileExists(dir.file("after-command")));  // and no clause ran after the command
    EXPECT_EQ(request("STRING next\r\n").answer, "next\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(haltRecord(1), "");
    EXPECT_EQ(server.auditRecords('C').size(), 1u);
}

}  // namespace
