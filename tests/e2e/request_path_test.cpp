// The way of a request through the real program: answers that reach the client
// whole whatever it sends after its line, connections that send nothing or
// trickle and still cannot lock others out, the bounds on waiting connections,
// the closing record on disk before the close, the close refusing new connects,
// and a failed filter call that ends only its transaction.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "process_tree.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char *const ECHO_FILTER =
    "parse arg a, s\n"
    "if s = 'big' | s = 'GET /big HTTP/1.1' then return 'FILE BINARY NAME big.bin'\n"
    "if s = 'slow' then do; call sleep 2; return 'STRING slept'; end\n"
    "if s = 'arg' then return 'STRING' word(a, 1)\n"
    "if s = 'bad' then return 'FILES x'\n"
    "if s = 'stats' then return 'CONTROL STATISTICS'\n"
    "return 'STRING' s\n";

bool sendText(int fd, const std::string &text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Connects from and to the given loopback address.
int connectToAddress(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, address, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        close(fd);
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The statistics line that tells how many connections wait.
std::string waitingLine(int port) {
    std::vector<std::string> lines = splitCrLf(gopherFetch(port, "stats\r\n"));
    return lines.size() >= 15 ? lines[14] : "";
}

class RequestPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.writeFilter(ECHO_FILTER));
        ASSERT_TRUE(server.writeFile("big.bin", std::string(1 << 20, 'b')));
    }
    TempDir dir;
    ServerProcess server{dir};
};

// Input the server never reads must not cut the answer short: the rest of a line
// end in a second packet, bytes after the line, a Gopher+ data block, an HTTP
// request's headers. Each client gets the whole 1 MiB file, and its C record.
TEST_F(RequestPath, UnreadInputNeverCutsTheAnswerShort) {
    ASSERT_TRUE(server.start());
    struct Case {
        const char *name;
        std::vector<std::string> pieces;  // sent one after another, a moment apart
    } cases[] = {
        {"split line end", {"big\r", "\n"}},
        {"bytes after the line", {"big\r\n" + std::string(400, 'z')}},
        {"Gopher+ data block", {"big\t+\t1\r\n", "+-1\r\n" + std::string(2000, 'd') + "\r\n.\r\n"}},
        {"HTTP request", {"GET /big HTTP/1.1\r\nHost: localhost\r\nUser-Agent: test\r\nAccept: */*\r\n" +
                          std::string(240, 'h') + "\r\n\r\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connectTo(server.port());
        ASSERT_GE(fd, 0);
        for (const std::string &piece : c.pieces) {
            ASSERT_TRUE(sendText(fd, piece));
            std::this_thread::sleep_for(50ms);
        }
        bool closed = false;
        // A slow reader: the answer is still in flight when the unread bytes are there.
        std::string answer = readUntilClose(fd, &closed, 16384, 1ms);
        close(fd);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.size(), size_t{1} << 20);
    }
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> completions = server.auditRecords('C');
    EXPECT_EQ(completions.size(), 4u) << server.auditText();
    EXPECT_TRUE(server.auditRecords('E').empty()) << server.auditText();
}

// Over the bound per client address, a connection is closed at once with an E
// record that says why; one from another address still waits.
TEST_F(RequestPath, WaitingConnectionsAreBoundedPerAddress) {
    ASSERT_TRUE(server.start({"PERCLIENT", "3"}));
    std::vector<int> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(connectTo(server.port()));
    int other = connectToAddress("127.0.0.2", server.port());
    ASSERT_GE(other, 0);
    ASSERT_TRUE(server.waitForAudit(" A 6 ", 10s)) << server.auditText();
    ASSERT_TRUE(server.waitForAudit("Too many connections from 127.0.0.1 waiting for their request line"));
    size_t refusedClosed = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, 300) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++refusedClosed;
    }
    EXPECT_EQ(refusedClosed, 2u);
    EXPECT_EQ(waitingLine(server.port()), "4 connections waiting for their request line");
    for (int fd : idle) close(fd);
    close(other);
    EXPECT_EQ(server.stop(), 0);
    std::vector<std::string> errors = server.auditRecords('E');
    size_t refusals = 0, closing = 0;
    for (const std::string &e : errors) {
        refusals += e.find("Too many connections from 127.0.0.1") != std::string::npos;
        closing += e.find("Server closing") != std::string::npos;
    }
    EXPECT_EQ(refusals, 2u) << server.auditText();
    EXPECT_LE(closing, 4u) << server.auditText();  // those still open when the close began
}

// A connection still without its line after the request-line limit ends as an
// inactive transaction does; a close ends the others with their records.
TEST_F(RequestPath, WaitingConnectionsEndAtTheLimitAndAtTheClose) {
    server.settings.inactiveTimeout = 1;  // the limit without REQUESTLIMIT
    ASSERT_TRUE(server.start());
    int silent = connectTo(server.port());
    ASSERT_TRUE(server.waitForAudit("E 1 Watchdog: transaction halted after 2 seconds inactive", 8s))
        << server.auditText();
    close(silent);
    server.settings.inactiveTimeout = 60;
    EXPECT_EQ(server.stop(), 0);

    TempDir dir2;
    ServerProcess second(dir2);
    ASSERT_TRUE(second.writeFilter(ECHO_FILTER));
    ASSERT_TRUE(second.start());
    int waiting = connectTo(second.port());
    ASSERT_TRUE(sendText(waiting, "half"));
    ASSERT_TRUE(second.waitForAudit(" A 1 "));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(second.auditRecords('E'), std::vector<std::string>{"E 1 Server closing: request line not received"});
    close(waiting);
}

// Once a close has begun, new connects are refused at once, while the client
// being served gets its answer.
TEST_F(RequestPath, ConnectAfterTheCloseBeganIsRefused) {
    ASSERT_TRUE(server.start());
    std::string slow;
    std::thread fetch([&] { slow = gopherFetch(server.port(), "slow\r\n"); });
    ASSERT_TRUE(server.waitForAudit(" A 1 "));
    std::this_thread::sleep_for(300ms);  // in the filter's sleep
    ASSERT_EQ(kill(server.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(300ms);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to);
    int error = errno;
    close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, ECONNREFUSED);
    fetch.join();
    EXPECT_EQ(slow, "slept\r\n.\r\n");
    EXPECT_EQ(server.waitExit(5s), 0);
    EXPECT_EQ(server.auditRecords('A').size(), 1u) << server.auditText();
}

// With the defaults, the C record is on disk before the client sees the close:
// the server killed the moment the answer has ended has written it every time.
TEST(RequestPathRecords, CompletionIsOnDiskBeforeTheClose) {
    constexpr int TRIES = 50;
    int lost = 0;
    for (int i = 0; i < TRIES; ++i) {
        TempDir dir;
        ServerProcess server(dir);
        ASSERT_TRUE(server.writeFilter("return 'STRING done'\n"));
        ASSERT_TRUE(server.start());
        bool closed = false;
        ASSERT_EQ(gopherFetch(server.port(), "\r\n", 5s, &closed), "done\r\n.\r\n");
        ASSERT_TRUE(closed);
        kill(server.pid(), SIGKILL);
        server.waitExit(5s);
        lost += server.auditRecords('C').size() != 1;
    }
    EXPECT_EQ(lost, 0);
}

// LAZYCLOSE trades that order for speed; every record is still written.
TEST_F(RequestPath, LazyCloseStillWritesEveryRecord) {
    ASSERT_TRUE(server.start({"LAZYCLOSE"}));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(gopherFetch(server.port(), "x\r\n"), "x\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('C').size(), 5u) << server.auditText();
}

// KEEPSERVING: a failed filter call ends its own transaction with one Gopher
// error line and an E record holding the fatal text; the server serves on.
// Without it the same call is fatal.
TEST_F(RequestPath, KeepServingEndsOnlyTheFailedCall) {
    ASSERT_TRUE(server.start({"KEEPSERVING"}));
    std::string answer = gopherFetch(server.port(), "bad\r\n");
    EXPECT_EQ(answer.rfind("3", 0), 0u) << answer;
    EXPECT_EQ(splitCrLf(answer).size(), 2u) << answer;  // one line and its CR LF
    EXPECT_EQ(gopherFetch(server.port(), "still\r\n"), "still\r\n.\r\n");
    std::vector<std::string> lines = splitCrLf(gopherFetch(server.port(), "stats\r\n"));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], "One error");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('E'), std::vector<std::string>{"E 1 Filter returned invalid verb 'FILES'"});
    EXPECT_TRUE(server.auditRecords('F').empty());
}

// Without HOST, arg(1) begins with the address the client reached.
TEST_F(RequestPath, FilterSeesTheAddressTheClientReached) {
    ASSERT_TRUE(server.start());
    int fd = connectToAddress("127.0.0.3", server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendText(fd, "arg\r\n"));
    bool closed = false;
    EXPECT_EQ(readUntilClose(fd, &closed), "127.0.0.3\r\n.\r\n");
    close(fd);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
