// The filter call through a real worker process: the result as the server sees
// it, the lines inside the fence, halts that reach the worker and are final, a
// worker that dies, and a filter edited or removed between calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "diag_reader.h"
#include "net/transaction.h"
#include "request/filter.h"
#include "request/filter_worker.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True once the process has ended (a zombie that nobody has reaped yet counts).
bool processEnded(pid_t pid) {
    auto deadline = Clock::now() + 2s;
    do {
        if (kill(pid, 0) != 0) return true;
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(10ms);
    } while (Clock::now() < deadline);
    return false;
}

class Filter : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VELLARO_WORKER", VLWORKER_BINARY, 0);
        stateResetForTest();
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        savedDir = here;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        snprintf(serverState.filterName, sizeof serverState.filterName, "vlfilter.70");
    }
    void TearDown() override {
        filterWorkerStop(worker);
        if (chdir(savedDir.c_str()) != 0) ADD_FAILURE() << "cannot go back";
        stateResetForTest();
    }

    int call(const char *selector, std::string &result) {
        char text[FILTER_RESULT_SIZE];
        int rc = filterRun(t, worker, "10.0.0.5 70 17 10.0.0.77", selector, "find", text, &failure);
        result = text;
        return rc;
    }
    // Writes the filter and runs it once.
    int run(const std::string &program, std::string &result, const char *selector = "sel") {
        EXPECT_TRUE(dir.write("vlfilter.70", program));
        return call(selector, result);
    }
    void setHalted(bool halted) {
        std::lock_guard<std::mutex> hold(t.fenceLock);
        t.halted = halted;
    }
    // Waits until a call is running in the worker and, when given, until the
    // filter has made the marker file; then halts it as the watchdog would.
    void haltWhenInFilter(const char *marker = nullptr) {
        auto deadline = Clock::now() + 10s;
        for (;;) {
            bool running;
            {
                std::lock_guard<std::mutex> hold(t.fenceLock);
                running = t.inFilter;
            }
            if (running && (marker == nullptr || access(dir.file(marker).c_str(), F_OK) == 0)) break;
            ASSERT_LT(Clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(transactionHalt(t), 0);
    }

    // Runs a filter that answers "STRING here", then kills its worker, which is
    // left waiting for its next call; pid is set to the killed worker's.
    void killWorkerBetweenCalls(pid_t &pid) {
        std::string result;
        ASSERT_EQ(run("return 'STRING here'\n", result), 0);
        pid = worker.pid;
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(processEnded(pid));
    }

    TempDir dir;
    std::string savedDir;
    Transaction t;
    FilterWorker worker;
    FilterFailure failure;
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
        {"parse source . how name; return how name\n", 0, "SUBROUTINE " + dir.path() + "/vlfilter.70"},
    };
    for (const auto &c : cases) {
        std::string result;
        EXPECT_EQ(run(c.program, result), c.rc) << c.program;
        EXPECT_EQ(result, c.result) << c.program;
    }
    std::string result;
    ASSERT_EQ(unlink("vlfilter.70"), 0);
    EXPECT_EQ(call("sel", result), FILTER_NOT_FOUND);
    EXPECT_EQ(result, "");
}

// The program is kept parsed between calls, so the file's identity decides when
// it is read again: an edit (even to the same size) and a removal are seen at the
// next call, by the same worker.
TEST_F(Filter, EditedAndRemovedFiltersAreSeenAtTheNextCall) {
    std::string result;
    ASSERT_EQ(run("return 'STRING one'\n", result), 0);
    EXPECT_EQ(result, "STRING one");
    pid_t pid = worker.pid;
    ASSERT_EQ(run("return 'STRING two'\n", result), 0);
    EXPECT_EQ(result, "STRING two");
    ASSERT_EQ(run("return 'STRING a longer answer'\n", result), 0);
    EXPECT_EQ(result, "STRING a longer answer");
    ASSERT_EQ(unlink("vlfilter.70"), 0);
    EXPECT_EQ(call("sel", result), FILTER_NOT_FOUND);
    ASSERT_EQ(run("return 'STRING back'\n", result), 0);
    EXPECT_EQ(result, "STRING back");
    // Replaced the way editors save: a new file renamed over the old one.
    ASSERT_TRUE(dir.write("vlfilter.new", "return 'STRING renamed'\n"));
    ASSERT_EQ(rename("vlfilter.new", "vlfilter.70"), 0);
    EXPECT_EQ(call("sel", result), 0);
    EXPECT_EQ(result, "STRING renamed");
    EXPECT_EQ(worker.pid, pid);
}

// Other files of the filter's folder coming and going reach neither the filter
// nor what it waits for: a SLEEP runs its full time.
TEST_F(Filter, OtherFilesOfTheFolderDoNotDisturbTheFilter) {
    std::string result;
    ASSERT_EQ(run("call sleep 1\nreturn 'STRING slept'\n", result), 0);
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int i = 0; !done; ++i) {
            std::string name = "other." + std::to_string(i % 4);
            if (!dir.write(name, "x") || unlink(name.c_str()) != 0) ADD_FAILURE() << name;
            std::this_thread::sleep_for(5ms);
        }
    });
    auto start = Clock::now();
    EXPECT_EQ(call("sel", result), 0);
    auto took = Clock::now() - start;
    done = true;
    churn.join();
    EXPECT_EQ(result, "STRING slept");
    EXPECT_GE(took, 950ms);
}

// The worker follows its caller to one CPU; the commands its filter starts, by
// either form, run on every CPU the server may use.
TEST_F(Filter, WorkerOnTheCallersCpuCommandsOnAll) {
    auto cpusOf = [](const std::string &status) {
        size_t at = status.find("Cpus_allowed_list:");
        return at == std::string::npos ? std::string() : status.substr(at, status.find('\n', at) - at);
    };
    const std::string all = cpusOf(readFile("/proc/self/status"));
    ASSERT_FALSE(all.empty());
    std::string result;
    ASSERT_EQ(run("address system 'grep Cpus_allowed_list /proc/self/status > plain.txt'\n"
                  "address system 'grep Cpus_allowed_list /proc/self/status' with output stem o.\n"
                  "return 'STRING' o.1\n",
                  result),
              0);
    EXPECT_EQ(result, "STRING " + all);
    EXPECT_EQ(cpusOf(readFile(dir.file("plain.txt"))), all);
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    if (CPU_COUNT(&mine) > 1) {
        cpu_set_t pinned;
        ASSERT_EQ(sched_getaffinity(worker.pid, sizeof pinned, &pinned), 0);
        EXPECT_EQ(CPU_COUNT(&pinned), 1);
    }
}

// A failure that ends only its transaction: its text is given back for the
// record every time, but stderr gets it, with the interpreter's lines, once a
// minute for each distinct failure, whatever client and transaction it names.
TEST_F(Filter, FailuresReachStderrOnceAMinuteEach) {
    serverState.headless = true;
    std::string result;
    ASSERT_EQ(run("x = 'abc' + 1\n", result), -41);
    const std::string path = dir.file("vlfilter.70");
    EXPECT_EQ(std::string(failure.lines),
              "     1 +++ x = 'abc' + 1\nError 41 running \"" + path + "\", line 1: Bad arithmetic conversion\n");
    FilterFailure same = failure;
    FilterFailure other = failure;
    snprintf(other.lines, sizeof other.lines, "Error 64 running \"%s\": [Syntax error while parsing]\n", path.c_str());

    TempDir out;
    int saved = dup(STDERR_FILENO);
    int file = open(out.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    dup2(file, STDERR_FILENO);
    close(file);
    char texts[4][FATAL_TEXT_SIZE];
    filterReportFailure(-41, failure, "10.0.0.5 70 17 10.0.0.77", texts[0], sizeof texts[0]);
    filterReportFailure(-41, same, "10.0.0.5 70 18 10.0.0.78", texts[1], sizeof texts[1]);
    filterReportFailure(-64, other, "10.0.0.5 70 19 10.0.0.77", texts[2], sizeof texts[2]);
    filterReportFailure(-41, same, "10.0.0.5 70 20 10.0.0.77", texts[3], sizeof texts[3]);
    dup2(saved, STDERR_FILENO);
    close(saved);

    EXPECT_STREQ(texts[1], "REXX error 41 running macro \"vlfilter.70\" with arg(1) '10.0.0.5 70 18 10.0.0.78'");
    EXPECT_STREQ(texts[3], "REXX error 41 running macro \"vlfilter.70\" with arg(1) '10.0.0.5 70 20 10.0.0.77'");
    EXPECT_EQ(readFile(out.file("stderr")),
              "vellaro: REXX error 41 running macro \"vlfilter.70\" with arg(1) '10.0.0.5 70 17 10.0.0.77'\n"
              "vellaro:      1 +++ x = 'abc' + 1\n"
              "vellaro: Error 41 running \"" + path + "\", line 1: Bad arithmetic conversion\n"
              "vellaro: REXX error 64 running macro \"vlfilter.70\" with arg(1) '10.0.0.5 70 19 10.0.0.77'\n"
              "vellaro: Error 64 running \"" + path + "\": [Syntax error while parsing]\n");
}

// A transaction halted before its filter starts (no signal could reach it then)
// must not run the filter at all: a runaway program would never be stopped.
TEST_F(Filter, AlreadyHaltedTransactionRunsNoFilter) {
    setHalted(true);
    std::string result;
    EXPECT_EQ(run("call lineout 'ran', 'yes'; call lineout 'ran'; return 'STRING x'\n", result), FILTER_HALTED);
    EXPECT_EQ(result, "");
    EXPECT_NE(access("ran", F_OK), 0);
    EXPECT_FALSE(t.inFilter);
}

// A filter that lets itself be halted stops at once; its worker stays and runs
// the next call normally. The loop sleeps: under the thread sanitizer a signal
// waits for the process's next call into the C library, which a loop that only
// computes never makes (the grace's kill then ends it, tested below).
TEST_F(Filter, HaltStopsARunningFilterAndTheWorkerServesOn) {
    ASSERT_TRUE(dir.write("vlfilter.70", "parse arg , s\n"
                                         "if s = 'loop' then do\n"
                                         "  call lineout 'running', 'yes'; call lineout 'running'\n"
                                         "  do forever; call sleep 0.01; end\n"
                                         "end\n"
                                         "return 'STRING fine'\n"));
    std::string result;
    ASSERT_EQ(call("once", result), 0);
    pid_t pid = worker.pid;
    std::thread halter([&] { haltWhenInFilter("running"); });
    EXPECT_EQ(call("loop", result), FILTER_HALTED);
    halter.join();
    EXPECT_EQ(worker.pid, pid);
    setHalted(false);
    EXPECT_EQ(call("once", result), 0);
    EXPECT_EQ(result, "STRING fine");
}

// Halting is final: a filter that traps the halt and goes on, or waits in a
// command, is killed with the commands it started once the grace is over, and a
// fresh worker takes the next call.
TEST_F(Filter, HaltIsFinalAfterTheGrace) {
    ASSERT_TRUE(dir.write("vlfilter.70", "parse arg , s\n"
                                         "if s = 'trap' then signal trap\n"
                                         "if s = 'command' then address system 'echo $$ > sleeper; exec sleep 60'\n"
                                         "return 'STRING fine'\n"
                                         "trap: signal on halt name trap\n"
                                         "call lineout 'trapping', 'yes'; call lineout 'trapping'\n"
                                         "do forever; nop; end\n"));
    for (const char *selector : {"trap", "command"}) {
        std::string result;
        ASSERT_EQ(call("once", result), 0);
        pid_t pid = worker.pid;
        setHalted(false);
        auto start = Clock::now();
        const char *marker = std::string(selector) == "trap" ? "trapping" : "sleeper";
        unlink(dir.file(marker).c_str());
        std::thread halter([&] { haltWhenInFilter(marker); });
        EXPECT_EQ(call(selector, result), FILTER_HALTED) << selector;
        halter.join();
        auto took = Clock::now() - start;
        EXPECT_LT(took, 10s) << selector;
        EXPECT_EQ(worker.pid, -1) << selector;  // killed; the Response thread replaces it
        EXPECT_TRUE(processEnded(pid)) << selector;
        setHalted(false);
        EXPECT_EQ(call("once", result), 0);
        EXPECT_EQ(result, "STRING fine");
        EXPECT_NE(worker.pid, pid);
    }
    pid_t sleeper = static_cast<pid_t>(atol(readFile(dir.file("sleeper")).c_str()));
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(processEnded(sleeper)) << "the filter's command outlived the halt";
}

// A worker that dies during a call (here of a recursion without end) is the
// filter failing; the next call gets a new worker.
TEST_F(Filter, AWorkerThatDiesFailsTheCall) {
    std::string result;
    ASSERT_EQ(run("parse arg , s\n"
                  "if s = 'die' then call deeper\n"
                  "return 'STRING alive'\n"
                  "deeper: procedure; call deeper; return\n",
                  result, "live"),
              0);
    EXPECT_EQ(call("die", result), FILTER_WORKER_ENDED);
    // A sanitizer build reports the overflow itself and exits instead.
    EXPECT_TRUE(failure.end.signal == SIGSEGV || failure.end.exitStatus != 0)
        << failure.end.signal << " " << failure.end.exitStatus;
    EXPECT_EQ(result, "");
    EXPECT_EQ(call("live", result), 0);
    EXPECT_EQ(result, "STRING alive");
}

// A halt that reaches the worker before it has even read the call (here it is
// stopped meanwhile) keeps the filter from starting; the worker serves on.
TEST_F(Filter, AHaltBeforeTheCallIsReadStopsItBeforeItStarts) {
    std::string result;
    ASSERT_EQ(run("parse arg , s\n"
                  "if s = 'trap' then signal trap\n"
                  "return 'STRING fine'\n"
                  "trap: signal on halt name trap\n"
                  "call lineout 'started', 'yes'; call lineout 'started'\n"
                  "do forever; nop; end\n",
                  result, "once"),
              0);
    pid_t pid = worker.pid;
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    std::thread halter([&] {
        haltWhenInFilter();
        kill(pid, SIGCONT);
    });
    EXPECT_EQ(call("trap", result), FILTER_HALTED);
    halter.join();
    EXPECT_EQ(worker.pid, pid) << "killed: the halt did not reach the call";
    EXPECT_NE(access(dir.file("started").c_str(), F_OK), 0);
    setHalted(false);
    EXPECT_EQ(call("once", result), 0);
}

// A worker killed while it waits between calls is no failure of the filter: the
// call goes to a fresh worker.
TEST_F(Filter, AWorkerKilledBetweenCallsIsReplaced) {
    std::string result;
    pid_t pid;
    ASSERT_NO_FATAL_FAILURE(killWorkerBetweenCalls(pid));
    EXPECT_EQ(call("sel", result), 0);
    EXPECT_EQ(result, "STRING here");
    EXPECT_NE(worker.pid, pid);
}

// When the worker that replaces one killed between calls cannot start (here no
// descriptor is left for its socket pair), the call fails as a start, with the
// start's error; once it can, the next call starts a worker again.
// A shortage of descriptors is waited out: the start is tried again until it
// works, or until the transaction is halted.
TEST_F(Filter, AReplacementShortOfDescriptorsWaitsForThem) {
    std::string result;
    pid_t pid;
    ASSERT_NO_FATAL_FAILURE(killWorkerBetweenCalls(pid));
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    // Every descriptor below the limit is taken; the old worker's socket, closed
    // on the way, frees only one.
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    for (bool halt : {true, false}) {
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        std::atomic<int> rc{1};
        std::thread caller([&] { rc = call("sel", result); });
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(rc, 1) << "the call did not wait";
        if (halt) transactionHalt(t);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        caller.join();
        if (halt) {
            EXPECT_EQ(rc, FILTER_HALTED);
            setHalted(false);
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(result, "STRING here");
        }
    }
}

// Two streams left open that are neighbours in the interpreter's file table end
// the interpreter's process without the guard; with it the worker serves on.
TEST_F(Filter, StreamsLeftOpenDoNotCostTheWorker) {
    ASSERT_TRUE(dir.write("data.txt", "hello\n"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    ASSERT_TRUE(dir.write("vlfilter.70", "parse arg , sel\n"
                                         "l = linein('data.txt')\n"
                                         "call lineout 'out/'sel, 'x'\n"
                                         "return 'STRING' l\n"));
    std::string result;
    ASSERT_EQ(call("1807", result), 0);  // the first pair that collides
    pid_t pid = worker.pid;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(call(std::to_string(i).c_str(), result), 0) << i;
        ASSERT_EQ(result, "STRING hello") << i;
    }
    EXPECT_EQ(worker.pid, pid);
}

// SAY lines of a halted transaction are dropped; a live one's arrive.
TEST_F(Filter, LinesKeepToTheFence) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());
    std::string result;
    ASSERT_TRUE(dir.write("vlfilter.70", "parse arg , s\n"
                                         "say s 'line'\n"
                                         "if s = 'wait' then do\n"
                                         "  call lineout 'waiting', 'yes'; call lineout 'waiting'\n"
                                         "  call sleep 1\n"
                                         "end\n"
                                         "say s || '00'x || 'end'\n"
                                         "return ''\n"));
    // The halt waits for the first line to be through: one still unread when the
    // halt comes belongs to a halted transaction and is rightly dropped.
    std::thread halter([&] {
        EXPECT_TRUE(reader.waitForLine("wait line", 10s));
        haltWhenInFilter("waiting");
    });
    call("wait", result);  // halted while it sleeps, after its first line
    halter.join();
    setHalted(false);
    call("shown", result);
    EXPECT_TRUE(reader.waitForLine("shown end"));  // a NUL becomes a blank
    diagSetQueueNameForTest(nullptr);
    for (const std::string &line : reader.texts()) EXPECT_EQ(line.find("wait end"), std::string::npos);
}

}  // namespace
