// Many clients at once against the real program: the client limit holds, every
// connection is counted once, and the counts come back to rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"

namespace {

using namespace std::chrono_literals;

// Each 'slow' transaction writes its start and end time (seconds of the day,
// to the microsecond) into a file named after its number.
const char *const SLOW_FILTER =
    "parse arg . . number ., selector\n"
    "if selector = 'stats' then return 'CONTROL STATISTICS'\n"
    "file = 'run.'number\n"
    "call lineout file, seconds()\n"
    "call sleep 0.3\n"
    "call lineout file, seconds()\n"
    "call lineout file\n"
    "return 'STRING slow' number\n"
    "seconds: procedure\n"
    "  parse value time('L') with h ':' m ':' s\n"
    "  return h * 3600 + m * 60 + s\n";

// The most intervals that share one moment.
int mostAtOnce(std::vector<std::pair<double, double>> spans) {
    std::vector<std::pair<double, int>> edges;
    for (const auto &s : spans) {
        edges.push_back({s.first, +1});
        edges.push_back({s.second, -1});
    }
    std::sort(edges.begin(), edges.end());  // at a tie the end (-1) comes first
    int now = 0, most = 0;
    for (const auto &e : edges) most = std::max(most, now += e.second);
    return most;
}

TEST(ServeLoad, ClientLimitHoldsAndEveryConnectionCountsOnce) {
    constexpr int CLIENTS = 8;
    TempDir dir;
    ServerProcess server(dir);
    server.settings.maxClients = 3;
    ASSERT_TRUE(server.writeFilter(SLOW_FILTER));
    ASSERT_TRUE(server.start());

    std::vector<std::string> answers(CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i)
        clients.emplace_back([&, i] { answers[i] = gopherFetch(server.port(), "slow\r\n", 30s); });
    for (std::thread &c : clients) c.join();

    std::set<std::string> distinct(answers.begin(), answers.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(CLIENTS));
    for (int n = 1; n <= CLIENTS; ++n) EXPECT_EQ(distinct.count("slow " + std::to_string(n) + "\r\n.\r\n"), 1u) << n;

    std::vector<std::pair<double, double>> spans;
    for (int n = 1; n <= CLIENTS; ++n) {
        double start = 0, end = 0;
        ASSERT_EQ(sscanf(readFile(dir.file("run." + std::to_string(n))).c_str(), "%lf %lf", &start, &end), 2) << n;
        spans.push_back({start, end});
    }
    // Never more than the limit at once. (That the limit is reached shows in the
    // peak below: how far the filter runs overlap depends on the machine's load.)
    EXPECT_LE(mostAtOnce(spans), 3);

    std::string statistics = gopherFetch(server.port(), "stats\r\n");
    EXPECT_NE(statistics.find("\r\n9 transactions\r\nNo errors\r\n"), std::string::npos) << statistics;
    EXPECT_NE(statistics.find("\r\nOne client [peak 3]\r\nClient limit: 3\r\n"), std::string::npos) << statistics;
    EXPECT_EQ(server.stop(), 0);

    std::vector<std::string> accepts = server.auditRecords('A');
    EXPECT_EQ(accepts.size(), static_cast<size_t>(CLIENTS + 1));
    for (size_t i = 0; i < accepts.size(); ++i) EXPECT_EQ(accepts[i], "A " + std::to_string(i + 1) + " 127.0.0.1");
    EXPECT_EQ(server.auditRecords('C').size(), static_cast<size_t>(CLIENTS + 1));
}

// Each filter looks for its own A record in the audit file: the record is on
// disk before the transaction does anything, while the Run thread accepts on
// without waiting for it.
TEST(ServeLoad, EveryFilterFindsItsAcceptRecordOnDisk) {
    constexpr int CLIENTS = 8, ROUNDS = 40;
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter("parse arg . port number .\n"
                                   "file = 'vlaudit.'port\n"
                                   "text = charin(file, 1, chars(file))\n"
                                   "call stream file, 'c', 'close'\n"
                                   "if pos(' A' number '', text) > 0 then return 'STRING found'\n"
                                   "return 'STRING missing' number\n"));
    ASSERT_TRUE(server.start());
    std::vector<std::vector<std::string>> answers(CLIENTS);
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            for (int r = 0; r < ROUNDS; ++r) answers[c].push_back(gopherFetch(server.port(), "\r\n"));
        });
    for (std::thread &c : clients) c.join();
    for (const auto &mine : answers)
        for (const std::string &answer : mine) EXPECT_EQ(answer, "found\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.auditRecords('C').size(), static_cast<size_t>(CLIENTS * ROUNDS));
}

}  // namespace
