// The filter call on the real interpreter: the result as the server sees it, the
// output exit inside the fence, and halting a running filter by its signal.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#define INCL_RXARI
#include <rexxsaa.h>

#include "core/diag.h"
#include "core/state.h"
#include "diag_reader.h"
#include "net/transaction.h"
#include "request/filter.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;

class Filter : public ::testing::Test {
protected:
    void SetUp() override {
        stateResetForTest();
        filterInstallHaltHandler();
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        savedDir = here;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        snprintf(serverState.filterName, sizeof serverState.filterName, "vlfilter.70");
    }
    void TearDown() override {
        if (chdir(savedDir.c_str()) != 0) ADD_FAILURE() << "cannot go back";
        stateResetForTest();
    }

    // Writes the filter and runs it once on the calling thread.
    int run(const std::string &program, std::string &result) {
        EXPECT_TRUE(dir.write("vlfilter.70", program));
        char text[FILTER_RESULT_SIZE];
        int rc = filterRun(t, "10.0.0.5 70 17 10.0.0.77", "sel", "find", text);
        result = text;
        return rc;
    }

    TempDir dir;
    std::string savedDir;
    Transaction t;
};

TEST_F(Filter, ResultAsTheServerSeesIt) {
    const struct {
        const char *program;
        int rc;
        std::string result;
    } cases[] = {
        {"parse arg a, s, f; return 'STRING' a '/' s '/' f\n", 0, "STRING 10.0.0.5 70 17 10.0.0.77 / sel / find"},
        {"return 'STRING' copies('y', 1500)\n", 0, "STRING " + std::string(993, 'y')},
        {"return 'ab' || '00'x || 'cd'\n", 0, "ab"},
        {"return\n", 0, ""},
        {"exit 3\n", 0, "3"},  // a value given to exit is the result
        {"if then\n", -64, ""},
    };
    for (const auto &c : cases) {
        std::string result;
        EXPECT_EQ(run(c.program, result), c.rc) << c.program;
        EXPECT_EQ(result, c.result) << c.program;
    }
    char text[FILTER_RESULT_SIZE];
    ASSERT_EQ(unlink("vlfilter.70"), 0);
    EXPECT_EQ(filterRun(t, "", "", "", text), FILTER_NOT_FOUND);
}

// A transaction halted before its filter starts (no signal could reach it then)
// must not run the filter at all: a runaway program would never be stopped.
TEST_F(Filter, AlreadyHaltedTransactionRunsNoFilter) {
    t.halted = true;
    std::string result;
    EXPECT_EQ(run("call lineout 'ran', 'yes'; return 'STRING x'\n", result), FILTER_HALTED);
    EXPECT_EQ(result, "");
    EXPECT_NE(access("ran", F_OK), 0);
    EXPECT_FALSE(t.inFilter);
}

// A halt request that reaches the thread after its program has finished stays
// pending and would halt the thread's next program; absorbing takes it up.
TEST_F(Filter, PendingHaltIsAbsorbed) {
    std::string result;
    RexxSetHalt(0, 0);  // as the signal handler would, outside any run
    EXPECT_EQ(run("return 'STRING ok'\n", result), FILTER_HALTED) << "the interpreter no longer keeps a pending halt";
    EXPECT_EQ(run("return 'STRING ok'\n", result), 0);

    RexxSetHalt(0, 0);
    EXPECT_EQ(filterAbsorbHalt(), FILTER_HALTED);
    EXPECT_EQ(run("return 'STRING ok'\n", result), 0);
    EXPECT_EQ(result, "STRING ok");
    EXPECT_EQ(filterAbsorbHalt(), 0);  // nothing pending: a plain run
}

// The watchdog's halt of a transaction whose filter never ends: the signal stops
// it, and the same thread runs its next filter normally. The loop sleeps: under
// the thread sanitizer a signal waits for the thread's next call into the C
// library, which a loop that only computes never makes (such a loop is halted
// end to end, in ServeHalted).
TEST_F(Filter, HaltSignalStopsARunningFilter) {
    ASSERT_TRUE(dir.write("vlfilter.70", "parse arg , s\n"
                                         "if s = 'loop' then do forever; call sleep 0.01; end\n"
                                         "return 'STRING fine'\n"));
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    int rcs[2] = {1, 1};
    std::string second;
    std::thread worker([&] {
        t.thread = pthread_self();
        t.socket = fds[0];
        char text[FILTER_RESULT_SIZE];
        rcs[0] = filterRun(t, "", "loop", "", text);
        {
            std::lock_guard<std::mutex> hold(t.fenceLock);
            t.halted = false;  // the thread's next transaction
            t.haltSignalled = false;
        }
        rcs[1] = filterRun(t, "", "once", "", text);
        second = text;
    });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(t.fenceLock);
            if (t.inFilter) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(transactionHalt(t), 0);
    worker.join();
    EXPECT_EQ(rcs[0], FILTER_HALTED);
    EXPECT_EQ(rcs[1], 0);
    EXPECT_EQ(second, "STRING fine");
    close(fds[0]);
    close(fds[1]);
}

// SAY lines of a halted transaction are dropped; a live one's arrive.
TEST_F(Filter, OutputExitKeepsToTheFence) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());
    std::string result;
    {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        t.halted = true;
    }
    run("say 'hidden line'; return ''\n", result);
    {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        t.halted = false;
    }
    run("say 'shown' || '00'x || 'line'; return ''\n", result);
    EXPECT_TRUE(reader.waitForLine("shown line"));  // a NUL becomes a blank
    diagSetQueueNameForTest(nullptr);
    for (const std::string &line : reader.texts()) EXPECT_EQ(line.find("hidden"), std::string::npos);
}

}  // namespace
