// The watchdog's checks against fake Response threads: real threads blocked in
// recv on real sockets (socketpairs), a calendar clock the test sets, and a
// poster that records what the window would be told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "audit_fixture.h"
#include "core/post.h"
#include "core/state.h"
#include "core/text.h"
#include "core/threads.h"
#include "net/transaction.h"
#include "request/answer.h"
#include "request/worker_protocol.h"
#include "watchdog/watchdog.h"

using namespace auditfixture;

namespace {

constexpr time_t START = 1700000000;

size_t postedCount(uint32_t message) {
    size_t n = 0;
    for (uint32_t m : postedMessages()) n += m == message;
    return n;
}

// The audit file's records without their time prefix and day records.
std::vector<std::string> auditRecords() {
    std::vector<std::string> out;
    for (const std::string &line : splitLines(readFile("vlaudit.70")))
        if (line.size() > AUDIT_PREFIX_LENGTH && line[AUDIT_PREFIX_LENGTH] != 'D')
            out.push_back(line.substr(AUDIT_PREFIX_LENGTH));
    return out;
}

// A Response thread reduced to its watchdog-facing path: take the record over,
// register, wait for the client (or an optional stand-in for the filter), end.
class FakeResponse {
public:
    enum class Wait { Receive, Filter };

    explicit FakeResponse(uint32_t number, Wait wait = Wait::Receive) : waitKind(wait) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        peer = pair[1];
        TRANSDATA record = {pair[0], number, 0x7f000001, 70, tickNow(), "127.0.0.1"};
        thread = std::thread([this, record] { body(record); });
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return registered; });
    }
    ~FakeResponse() {
        if (thread.joinable()) {
            shutdown(peer, SHUT_RDWR);  // a test that failed early: let the thread end
            thread.join();
        }
        close(peer);
    }

    // Waits until the thread has gone through endTransaction; false after 5 s.
    bool waitEnded() {
        std::unique_lock<std::mutex> hold(lock);
        bool ok = changed.wait_for(hold, std::chrono::seconds(5), [&] { return ended; });
        hold.unlock();
        if (ok) thread.join();
        return ok;
    }
    bool hasEnded() {
        std::lock_guard<std::mutex> hold(lock);
        return ended;
    }
    // Lets a thread waiting in recv go on to its normal end.
    void clientCloses() { shutdown(peer, SHUT_WR); }

    Transaction t;
    pid_t workerStandIn = -1;
    int workerSignal = 0;           // what ended the stand-in worker
    ssize_t received = 99;          // what recv returned
    bool socketOpenAtWake = false;  // the halt must not close the thread's descriptor

private:
    void body(const TRANSDATA &record) {
        t.threadNumber = currentThreadNumber();
        transactionBegin(t, record);
        if (waitKind == Wait::Filter) {
            // A call running in a worker: a child process stands in for the worker.
            int ready[2];
            EXPECT_EQ(pipe(ready), 0);
            workerStandIn = fork();
            if (workerStandIn == 0) {
                signal(WORKER_HALT_SIGNAL, SIG_DFL);  // as a fresh process has it
                close(ready[1]);  // the parent's read below returns now
                pause();
                _exit(0);
            }
            close(ready[1]);
            char c;
            EXPECT_EQ(read(ready[0], &c, 1), 0);
            close(ready[0]);
            std::lock_guard<std::mutex> hold(t.fenceLock);
            t.haltEvent = eventfd(0, EFD_CLOEXEC);
            t.workerPid = workerStandIn;
            t.callNumber = 7;
            t.inFilter = true;
        }
        watchdogAdd(t);
        {
            std::lock_guard<std::mutex> hold(lock);
            registered = true;
        }
        changed.notify_all();
        if (waitKind == Wait::Filter) {
            uint64_t count;
            EXPECT_EQ(read(t.haltEvent, &count, sizeof count), static_cast<ssize_t>(sizeof count));
            int status = 0;
            EXPECT_EQ(waitpid(workerStandIn, &status, 0), workerStandIn);
            workerSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            std::lock_guard<std::mutex> hold(t.fenceLock);
            t.inFilter = false;
        }
        char c;
        received = recv(t.socket, &c, 1, 0);
        socketOpenAtWake = fcntl(t.socket, F_GETFD) != -1;
        endTransaction(t);
        releaseThreadNumber();
        {
            std::lock_guard<std::mutex> hold(lock);
            ended = true;
        }
        changed.notify_all();
    }

    Wait waitKind;
    int peer = -1;
    std::thread thread;
    std::mutex lock;
    std::condition_variable changed;
    bool registered = false;
    bool ended = false;
};

// Each test runs in a folder of its own with the audit file open, so that the
// E records can be read back. The clock starts at START.
class Watchdog : public AuditFixture {
protected:
    void SetUp() override {
        AuditFixture::SetUp();
        clockNow = START;
        serverState.port = 70;
        ASSERT_EQ(openAudit(), 0);
        std::lock_guard<std::mutex> hold(stateLock);
        serverState.lastIdleTime = 777;
    }

    // What the Run thread does before a Response thread starts.
    void accepted(uint32_t n) {
        std::lock_guard<std::mutex> hold(stateLock);
        serverState.clientCount += n;
        serverState.transactionCount += n;
    }
    uint32_t clients() {
        std::lock_guard<std::mutex> hold(stateLock);
        return serverState.clientCount;
    }
    uint32_t errors() {
        std::lock_guard<std::mutex> hold(stateLock);
        return serverState.errorCount;
    }
    int checkAt(time_t secondsAfterStart) {
        clockNow = START + secondsAfterStart;
        return watchdogCheck(clockNow);
    }
    void limits(uint32_t inactive, uint32_t total) {
        serverState.inactiveTimeout = inactive;
        serverState.totalTimeout = total;
    }
};

TEST(WatchdogInterval, HalfTheLimitAtMostTwenty) {
    struct Case {
        uint32_t inactive, total, request, interval;
    } cases[] = {
        {60, 600, 0, 20}, {30, 600, 0, 15}, {30, 0, 0, 15}, {10, 5, 0, 5},    {3, 600, 0, 2},  {1, 0, 0, 1},
        {0, 600, 0, 20},  {0, 30, 0, 15},   {0, 0, 0, 20},  {41, 600, 0, 20}, {39, 600, 0, 20}, {0, 3, 0, 2},
        {4294967295u, 0, 0, 20},  // the largest limit must not wrap to a zero interval
        // A request-line limit is looked at as often as the smaller limit asks.
        {60, 600, 10, 5}, {0, 0, 7, 4}, {3, 600, 10, 2}, {0, 30, 40, 15}, {0, 0, 4294967295u, 20},
    };
    for (const Case &c : cases)
        EXPECT_EQ(watchdogCheckInterval(c.inactive, c.total, c.request), c.interval)
            << c.inactive << " / " << c.total << " / " << c.request;
}

TEST_F(Watchdog, SilentTransactionIsHaltedOnceWhenPastTheIdleLimit) {
    limits(2, 600);
    accepted(1);
    FakeResponse r(1);

    EXPECT_EQ(checkAt(1), 1);
    EXPECT_EQ(checkAt(2), 1);  // idle 2 is not more than the limit of 2
    EXPECT_FALSE(r.hasEnded());
    EXPECT_EQ(clients(), 1u);

    EXPECT_EQ(checkAt(3), 1);
    ASSERT_TRUE(r.waitEnded());
    EXPECT_EQ(r.received, 0);           // woken by the shutdown, not by the client
    EXPECT_TRUE(r.socketOpenAtWake);    // the descriptor stays the thread's to close
    EXPECT_TRUE(r.t.halted);
    EXPECT_EQ(clients(), 0u);           // counted out by the watchdog, not again by endTransaction
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(postedCount(UM_CLIENTS_CHANGED), 1u);
    EXPECT_EQ(auditRecords(),
              std::vector<std::string>{"E 1 Watchdog: transaction halted after 3 seconds inactive"});
    std::lock_guard<std::mutex> hold(stateLock);
    EXPECT_EQ(serverState.lastIdleTime, 777);  // a halt is not a return to idle
}

TEST_F(Watchdog, ActivityKeepsTheIdleLimitAwayButNotTheTotal) {
    limits(2, 5);
    accepted(1);
    FakeResponse r(1);
    for (time_t at : {2, 4}) {
        r.t.transactionBytes += 1024;  // a chunk went out since the last look
        EXPECT_EQ(checkAt(at), 1);
        EXPECT_FALSE(r.hasEnded()) << at;
    }
    r.t.transactionBytes += 1024;
    EXPECT_EQ(checkAt(5), 1);  // age 5 is not more than 5
    EXPECT_FALSE(r.hasEnded());
    r.t.transactionBytes += 1024;
    EXPECT_EQ(checkAt(6), 1);
    ASSERT_TRUE(r.waitEnded());
    EXPECT_EQ(clients(), 0u);
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(auditRecords(),
              std::vector<std::string>{"E 1 Watchdog: transaction halted after 6 seconds total"});
}

TEST_F(Watchdog, RecordNamesTheIdleTimeWhenBothLimitsArePassed) {
    limits(2, 3);
    accepted(2);
    FakeResponse r(5);
    EXPECT_EQ(checkAt(4), 1);
    ASSERT_TRUE(r.waitEnded());
    serverState.auditErrors = false;  // no record then, but the same counts and post
    clockNow = START + 10;
    FakeResponse quiet(6);
    EXPECT_EQ(checkAt(20), 1);
    ASSERT_TRUE(quiet.waitEnded());
    EXPECT_EQ(auditRecords(),
              std::vector<std::string>{"E 5 Watchdog: transaction halted after 4 seconds inactive"});
    EXPECT_EQ(clients(), 0u);
    EXPECT_EQ(errors(), 2u);
    EXPECT_EQ(postedCount(UM_CLIENTS_CHANGED), 2u);
}

TEST_F(Watchdog, IdleTimeCountsFromTheLastCheckThatSawActivity) {
    limits(3, 0);
    accepted(1);
    FakeResponse r(1);
    r.t.transactionBytes += 10;
    EXPECT_EQ(checkAt(3), 1);  // activity seen at 3
    EXPECT_EQ(checkAt(6), 1);  // idle 3, not more than 3
    EXPECT_FALSE(r.hasEnded());
    EXPECT_EQ(checkAt(7), 1);
    ASSERT_TRUE(r.waitEnded());
}

TEST_F(Watchdog, AClockSetBackHaltsNothing) {
    limits(2, 5);
    accepted(1);
    FakeResponse r(1);
    EXPECT_EQ(checkAt(-3600), 1);  // the calendar clock went back an hour
    EXPECT_FALSE(r.hasEnded());
    EXPECT_EQ(clients(), 1u);
    EXPECT_EQ(checkAt(3), 1);      // and forward again: idle 3 is past the limit
    ASSERT_TRUE(r.waitEnded());
}

TEST_F(Watchdog, NothingIsExaminedWithBothLimitsZeroOrAnEmptyList) {
    limits(0, 0);
    EXPECT_EQ(checkAt(100), -1);
    accepted(1);
    FakeResponse r(1);
    EXPECT_EQ(checkAt(1000000), -1);
    EXPECT_FALSE(r.hasEnded());
    r.clientCloses();
    ASSERT_TRUE(r.waitEnded());
    EXPECT_EQ(r.received, 0);
    EXPECT_FALSE(r.t.halted);
    EXPECT_EQ(clients(), 0u);
    EXPECT_EQ(errors(), 0u);
    limits(1, 1);
    EXPECT_EQ(checkAt(1000001), -1);  // its entry left with endTransaction
}

TEST_F(Watchdog, OnlyTheTransactionsOverALimitLeaveTheList) {
    limits(2, 0);
    accepted(3);
    std::vector<std::unique_ptr<FakeResponse>> r;
    for (uint32_t n = 1; n <= 3; ++n) r.push_back(std::make_unique<FakeResponse>(n));
    // The list is newest first: 3, 2, 1. Halting the middle one and then the head
    // relinks around them.
    r[0]->t.transactionBytes += 1;
    r[2]->t.transactionBytes += 1;
    EXPECT_EQ(checkAt(3), 3);
    ASSERT_TRUE(r[1]->waitEnded());
    EXPECT_FALSE(r[0]->hasEnded());
    EXPECT_FALSE(r[2]->hasEnded());
    r[0]->t.transactionBytes += 1;
    EXPECT_EQ(checkAt(6), 2);
    ASSERT_TRUE(r[2]->waitEnded());
    EXPECT_FALSE(r[0]->hasEnded());
    EXPECT_EQ(clients(), 1u);
    EXPECT_EQ(errors(), 2u);

    r[0]->clientCloses();
    ASSERT_TRUE(r[0]->waitEnded());
    EXPECT_FALSE(r[0]->t.halted);
    EXPECT_EQ(clients(), 0u);
    EXPECT_EQ(errors(), 2u);
    EXPECT_EQ(postedCount(UM_CLIENTS_CHANGED), 3u);
    EXPECT_EQ(checkAt(100), -1);
    EXPECT_EQ(auditRecords(), (std::vector<std::string>{
                                  "E 2 Watchdog: transaction halted after 3 seconds inactive",
                                  "E 3 Watchdog: transaction halted after 3 seconds inactive"}));
}

// A client that trickles its request line is active but never done: past the
// request-line limit it is halted as an inactive transaction, counted and
// recorded as one. A transaction whose line is in is not affected.
TEST_F(Watchdog, ARequestLinePastItsLimitIsHaltedAsInactive) {
    limits(60, 600);
    serverState.requestLimit = 3;
    accepted(2);
    FakeResponse trickling(1);
    FakeResponse answering(2);
    answering.t.requestReceived = true;
    for (time_t at : {2, 3}) {
        trickling.t.transactionBytes += 1;  // one more byte of the line
        EXPECT_EQ(checkAt(at), 2);
        EXPECT_FALSE(trickling.hasEnded()) << at;
    }
    trickling.t.transactionBytes += 1;
    EXPECT_EQ(checkAt(4), 2);
    ASSERT_TRUE(trickling.waitEnded());
    EXPECT_TRUE(trickling.t.halted);
    EXPECT_EQ(checkAt(30), 1);  // the answering one stays, far past the line limit
    EXPECT_FALSE(answering.hasEnded());
    EXPECT_EQ(clients(), 1u);
    EXPECT_EQ(errors(), 1u);
    EXPECT_EQ(postedCount(UM_CLIENTS_CHANGED), 1u);
    EXPECT_EQ(auditRecords(),
              std::vector<std::string>{"E 1 Watchdog: transaction halted after 4 seconds inactive"});
    answering.clientCloses();
    ASSERT_TRUE(answering.waitEnded());
    EXPECT_FALSE(answering.t.halted);
    EXPECT_EQ(clients(), 0u);
}

TEST_F(Watchdog, ATransactionInsideTheFilterIsSignalled) {
    limits(1, 0);
    accepted(1);
    FakeResponse r(1, FakeResponse::Wait::Filter);
    EXPECT_EQ(checkAt(2), 1);
    ASSERT_TRUE(r.waitEnded());  // the halt event ended the wait, the shutdown the recv
    EXPECT_TRUE(r.t.haltSignalled);
    EXPECT_EQ(r.workerSignal, WORKER_HALT_SIGNAL);
    EXPECT_EQ(r.received, 0);
    EXPECT_EQ(clients(), 0u);
    EXPECT_EQ(errors(), 1u);
}

// The normal end and the halt meet: whichever takes the entry out counts the
// transaction out, and the other does nothing.
TEST_F(Watchdog, EndAndHaltTogetherCountOnce) {
    limits(1, 0);
    constexpr int ROUNDS = 300;
    int halts = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        accepted(1);
        FakeResponse r(static_cast<uint32_t>(i + 1));
        clockNow = START + 10;  // far past the limit
        std::atomic<bool> go{false};
        std::thread watchdog([&] {
            while (!go) {
            }
            watchdogCheck(clockNow);
        });
        go = true;
        r.clientCloses();
        ASSERT_TRUE(r.waitEnded());
        watchdog.join();
        halts += r.t.halted ? 1 : 0;
        ASSERT_EQ(clients(), 0u) << "round " << i;
        ASSERT_EQ(errors(), static_cast<uint32_t>(halts)) << "round " << i;
        ASSERT_EQ(postedCount(UM_CLIENTS_CHANGED), static_cast<size_t>(i + 1)) << "round " << i;
        clockNow = START;
    }
    EXPECT_EQ(auditRecords().size(), static_cast<size_t>(halts));
    // Both outcomes should have happened for the race to mean anything.
    std::printf("halted %d of %d\n", halts, ROUNDS);
}

// An answer that completes while the watchdog halts the transaction: the halt
// comes at many points of the answer (before, during and after the send and the
// C record), and each transaction ends with exactly one closing record, the C or
// the watchdog's E, counted once.
TEST_F(Watchdog, AnAnswerAndAHaltLeaveOneClosingRecord) {
    limits(0, 1);  // the total limit: the answer's own bytes do not hold the halt off
    constexpr int ROUNDS = 200;
    // Busy waits of 0 to 200 µs, about as long as an answer with its record takes.
    auto pause = [](int i) {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((i / 2 % 50) * 4);
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    int halts = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        accepted(1);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        TRANSDATA record = {pair[0], static_cast<uint32_t>(i + 1), 0x7f000001, 70, tickNow(), "127.0.0.1"};
        shutdown(pair[1], SHUT_WR);  // the client has sent all it will: the close need not linger
        Transaction t;
        std::atomic<bool> registered{false}, go{false};
        std::thread response([&] {
            t.threadNumber = currentThreadNumber();
            transactionBegin(t, record);
            watchdogAdd(t);
            registered = true;
            while (!go) {
            }
            if (i % 2 == 1) pause(i);  // the halt comes first, or at the answer's start
            Outcome outcome;
            serveString(t, "hello", outcome);
            LingerSet linger;
            transactionFinish(t, outcome, linger);
            releaseThreadNumber();
        });
        while (!registered) {
        }
        clockNow = START + 10;  // far past the limit
        std::thread watchdog([&, i] {
            while (!go) {
            }
            if (i % 2 == 0) pause(i);  // the halt comes during or after the answer
            watchdogCheck(clockNow);
        });
        go = true;
        response.join();
        watchdog.join();
        close(pair[1]);
        halts += t.halted ? 1 : 0;
        clockNow = START;
        ASSERT_EQ(clients(), 0u) << "round " << i;
    }
    std::vector<int> closing(ROUNDS + 1, 0);
    int records = 0;
    for (const std::string &r : auditRecords()) {
        int number = 0;
        char letter = 0;
        ASSERT_EQ(sscanf(r.c_str(), "%c %d", &letter, &number), 2) << r;
        ASSERT_TRUE(letter == 'C' || letter == 'E') << r;
        ASSERT_TRUE(number >= 1 && number <= ROUNDS) << r;
        ++closing[number];
        ++records;
    }
    for (int n = 1; n <= ROUNDS; ++n) EXPECT_EQ(closing[n], 1) << "transaction " << n;
    EXPECT_EQ(records, ROUNDS);
    EXPECT_EQ(errors(), static_cast<uint32_t>(halts));
    std::printf("halted %d of %d\n", halts, ROUNDS);
}

}  // namespace
