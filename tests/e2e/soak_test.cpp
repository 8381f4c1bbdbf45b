// A bounded soak: a few thousand requests from many clients at once, a mix of
// normal, slow, broken and runaway ones, against one server with short watchdog
// limits. Afterwards the accounting must add up: no client left, every accepted
// transaction ended with a C or E record, and the error count equals the E records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <poll.h>

#include "answer_text.h"
#include "server_process.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int REQUESTS = 3000;
constexpr int WORKERS = 24;
constexpr auto RUN_LIMIT = std::chrono::seconds(60);

const char *const FILTER =
    "parse arg info, selector, search\n"
    "select\n"
    "  when selector = 'spin' then do forever; nop; end\n"
    "  when selector = 'doze' then do forever; call sleep 1; end\n"
    "  when selector = 'nap' then do; call sleep 0.3; return 'STRING rested'; end\n"
    "  when word(selector, 1) = 'FILE' | word(selector, 1) = 'CONTROL' then return selector\n"
    "  otherwise return 'STRING' selector\n"
    "end\n";

enum class Kind { Plain, File, Say, Statistics, SlowReader, Reset, Hangup, Silent, Spin, Doze, Nap };

// Which kind request i is: mostly plain requests, a few of each kind of trouble.
Kind kindOf(int i) {
    if (i % 500 == 250) return Kind::Spin;  // burns a core until halted: only a few
    switch (i % 100) {
    case 20: case 60: return Kind::SlowReader;
    case 30: return Kind::Reset;
    case 40: return Kind::Hangup;
    case 50: return Kind::Silent;
    case 70: return Kind::Doze;
    case 80: return Kind::Nap;
    case 90: return Kind::Statistics;
    default: break;
    }
    if (i % 7 == 0) return Kind::File;
    if (i % 11 == 0) return Kind::Say;
    return Kind::Plain;
}

bool halted(Kind k) { return k == Kind::Silent || k == Kind::Spin || k == Kind::Doze; }

void sendAll(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

// Reads until the server closes (or 15 s pass), at most `pace` bytes a read when given.
std::string readAll(int fd, bool *closed, size_t pace = 65536) {
    using namespace std::chrono_literals;
    return readUntilClose(fd, closed, pace, pace < 65536 ? 2ms : 0ms, 15s);
}

class Soak : public ::testing::Test {
protected:
    TempDir dir;
    ServerProcess server{dir};
    std::string smallFile, mediumFile;

    // One request of the given kind. Empty when the answer was as expected,
    // otherwise what went wrong.
    std::string run(int i, Kind kind) {
        const std::string tag = "r" + std::to_string(i);
        const std::string end = "\r\n.\r\n";
        std::string request, expected;
        switch (kind) {
        case Kind::Plain: case Kind::Reset: request = tag; expected = tag + end; break;
        case Kind::File: request = "FILE NAME small.txt"; expected = smallFile + ".\r\n"; break;
        case Kind::SlowReader: request = "FILE BINARY NAME medium.bin"; expected = mediumFile; break;
        case Kind::Say: request = "CONTROL SAY " + tag; expected = tag + end; break;
        case Kind::Statistics: request = "CONTROL STATISTICS"; break;
        case Kind::Nap: request = "nap"; expected = "rested" + end; break;
        case Kind::Spin: request = "spin"; break;
        case Kind::Doze: request = "doze"; break;
        case Kind::Silent: case Kind::Hangup: break;
        }
        int fd = connectTo(server.port());
        if (fd < 0) return "cannot connect";
        bool closed = false;
        std::string answer;
        if (kind == Kind::Reset) {
            sendAll(fd, request + "\r\n");
            linger reset{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(fd);
            return "";
        } else if (kind == Kind::Hangup) {
            close(fd);
            return "";
        } else {
            if (kind != Kind::Silent) sendAll(fd, request + "\r\n");
            answer = readAll(fd, &closed, kind == Kind::SlowReader ? 4096 : 65536);
        }
        close(fd);
        if (!closed) return "no close after " + request;
        if (halted(kind)) return answer.empty() ? "" : "halted '" + request + "' sent " + answer;
        if (kind == Kind::Statistics) {
            bool ended = false;
            std::vector<std::string> lines = splitCrLf(withoutStringEnd(answer, &ended));
            return ended && lines.size() == 15 ? "" : "statistics: " + answer;
        }
        return answer == expected ? "" : "'" + request + "' answered '" + answer.substr(0, 200) + "'";
    }
};

TEST_F(Soak, AccountingAddsUpAfterThousandsOfMixedRequests) {
    server.settings.maxClients = 40;
    server.settings.inactiveTimeout = 1;
    server.settings.totalTimeout = 3;
    for (int i = 0; i < 40; ++i) smallFile += "line " + std::to_string(i) + " of a small text file\r\n";
    mediumFile.assign(1024 * 1024, 'm');
    ASSERT_TRUE(server.writeFilter(FILTER));
    ASSERT_TRUE(server.writeFile("small.txt", smallFile));
    ASSERT_TRUE(server.writeFile("medium.bin", mediumFile));
    ASSERT_TRUE(server.start());

    auto start = Clock::now();
    std::atomic<int> next{0};
    std::mutex problemsLock;
    std::vector<std::string> problems;
    std::vector<std::thread> workers;
    int expectedHalts = 0;
    for (int i = 0; i < REQUESTS; ++i) expectedHalts += halted(kindOf(i)) ? 1 : 0;
    for (int w = 0; w < WORKERS; ++w) {
        workers.emplace_back([&] {
            for (int i; (i = next.fetch_add(1)) < REQUESTS;) {
                if (Clock::now() - start > RUN_LIMIT) return;
                std::string problem = run(i, kindOf(i));
                if (problem.empty()) continue;
                std::lock_guard<std::mutex> hold(problemsLock);
                problems.push_back(problem);
            }
        });
    }
    for (std::thread &t : workers) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_GE(next.load(), REQUESTS) << "ran out of time after " << seconds << " s";
    std::printf("%d requests in %.1f s\n", REQUESTS, seconds);
    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();

    // Wait for the server to count every transaction out (only the asking one left).
    std::vector<std::string> final;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
        bool ended = false;
        final = splitCrLf(withoutStringEnd(gopherFetch(server.port(), "CONTROL STATISTICS\r\n"), &ended));
        if (final.size() == 15 && final[5].rfind("One client", 0) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (Clock::now() < deadline);
    ASSERT_EQ(final.size(), 15u);
    EXPECT_EQ(final[5].rfind("One client [peak ", 0), 0u) << final[5];
    ASSERT_TRUE(server.waitForAudit("Control STATISTICS successful"));
    EXPECT_EQ(server.stop(), 0);

    std::set<std::string> accepted, ended;
    std::map<std::string, int> haltsOf;
    size_t errors = 0;
    const std::regex numbered(R"([ACE] (\d+) .*)");
    std::smatch m;
    for (char letter : {'A', 'C', 'E'}) {
        for (const std::string &r : server.auditRecords(letter)) {
            ASSERT_TRUE(std::regex_match(r, m, numbered)) << r;
            if (letter == 'A') {
                accepted.insert(m[1]);
                continue;
            }
            ended.insert(m[1]);
            if (letter == 'E') {
                ++errors;
                if (r.find(" Watchdog: ") != std::string::npos) ++haltsOf[m[1]];
            }
        }
    }
    EXPECT_GE(accepted.size(), static_cast<size_t>(REQUESTS));
    for (const std::string &n : accepted) EXPECT_TRUE(ended.count(n)) << "transaction " << n << " has no C or E record";
    for (const auto &[n, count] : haltsOf) EXPECT_EQ(count, 1) << "transaction " << n << " halted twice";
    EXPECT_GE(haltsOf.size(), static_cast<size_t>(expectedHalts));
    const std::string errorLine = errors == 0 ? "No errors" : errors == 1 ? "One error" : std::to_string(errors) + " errors";
    EXPECT_EQ(final[2], errorLine);
}

}  // namespace
