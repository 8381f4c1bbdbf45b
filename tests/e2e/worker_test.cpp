// Filter worker processes in the real program: no filter can take the server
// down (streams left open, a recursion without end, a worker killed from
// outside), halts are final, workers are replaced and idle ones end, and a
// filter edited or removed while serving is seen at the next request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "answer_text.h"
#include "process_tree.h"
#include "server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<pid_t> workers(pid_t server) {
    std::vector<pid_t> found;
    for (pid_t p : descendantProcesses(server))
        if (commandLine(p).find("vlworker --serve") != std::string::npos) found.push_back(p);
    return found;
}

// Waits until the server has `wanted` workers or fewer; false after the timeout.
bool waitForWorkersAtMost(pid_t server, size_t wanted, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (workers(server).size() > wanted) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string stringAnswer(const std::string &text) { return text + "\r\n.\r\n"; }

// Processes anywhere on the machine whose command line is exactly `command`
// (orphans of an ended server are no one's descendants).
std::vector<pid_t> processesRunning(const std::string &command) {
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return found;
    while (struct dirent *entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid > 0 && commandLine(pid) == command) found.push_back(pid);
    }
    closedir(proc);
    return found;
}

// Waits until processesRunning(command) has `count` entries; false at the timeout.
bool waitForProcesses(const std::string &command, size_t count, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (processesRunning(command).size() != count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A fatal error ends the headless program by itself, with status 1 (not a signal).
int endOf(ServerProcess &server) { return server.waitExit(std::chrono::seconds(10)); }

// A filter that leaves a read stream and a per-request write stream open: pairs
// of them make the interpreter's own clean-up fail, which without the guard ends
// the process that runs it. Every answer arrives, and the server is never hurt.
TEST(Workers, StreamsLeftOpenCostNothing) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFile("data.txt", "hello\n"));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    ASSERT_TRUE(server.writeFilter("parse arg , sel\n"
                                   "l = linein('data.txt')\n"
                                   "call lineout 'out/'sel, 'x'\n"
                                   "return 'STRING' l sel\n"));
    server.settings.auditFlags = "000000";
    ASSERT_TRUE(server.start());
    constexpr int CLIENTS = 8, EACH = 250;
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < EACH; ++i) {
                std::string selector = std::to_string(1800 + c * EACH + i);
                if (gopherFetch(server.port(), selector + "\r\n") != stringAnswer("hello " + selector)) ++wrong;
            }
        });
    for (auto &t : clients) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(), 0);
}

// A filter that traps the halt and loops: once its total time-out and the grace
// have passed, nothing of the server spins, its socket is closed and its slot
// is free.
TEST(Workers, AHaltThatIsTrappedIsFinal) {
    TempDir dir;
    ServerProcess server(dir);
    server.settings.inactiveTimeout = 0;
    server.settings.totalTimeout = 2;
    ASSERT_TRUE(server.writeFilter("parse arg , s\n"
                                   "if s = 'trap' then signal trap\n"
                                   "if s = 'stats' then return 'CONTROL STATISTICS'\n"
                                   "return 'STRING' s\n"
                                   "trap: signal on halt name trap\n"
                                   "do forever; nop; end\n"));
    ASSERT_TRUE(server.start());
    auto start = Clock::now();
    bool closed = false;
    EXPECT_EQ(gopherFetch(server.port(), "trap\r\n", 15s, &closed), "");
    EXPECT_TRUE(closed);  // the socket is closed at the halt
    // Halted at the first check past two seconds (checks every second), and its
    // worker killed a second later at the most: once it is gone, nothing of the
    // server computes.
    ASSERT_TRUE(server.waitForAudit("Watchdog: transaction halted", 10s));
    std::vector<pid_t> before = workers(server.pid());
    auto deadline = Clock::now() + 5s;
    auto allAlive = [&] {
        for (pid_t w : before)
            if (cpuSeconds(w) < 0) return false;
        return true;
    };
    while (allAlive() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(allAlive()) << "no worker was killed";
    std::vector<pid_t> processes = descendantProcesses(server.pid());
    processes.push_back(server.pid());
    std::vector<double> first;
    for (pid_t p : processes) first.push_back(cpuSeconds(p));
    std::this_thread::sleep_for(500ms);
    double used = 0;
    for (size_t i = 0; i < processes.size(); ++i) {
        double now = cpuSeconds(processes[i]);
        if (first[i] >= 0 && now >= 0) used += now - first[i];
    }
    EXPECT_LT(used, 0.1) << "a process of the server still computes";
    EXPECT_LT(Clock::now() - start, 10s);

    bool ended = false;
    std::vector<std::string> lines = splitCrLf(withoutStringEnd(gopherFetch(server.port(), "stats\r\n"), &ended));
    ASSERT_TRUE(ended);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[5], "One client [peak 1]");  // the statistics request itself
    EXPECT_EQ(gopherFetch(server.port(), "next\r\n"), stringAnswer("next"));
    EXPECT_EQ(server.stop(), 0);
}

// A filter whose worker dies, of a recursion without end or killed from outside
// (as the kernel kills a process that is out of memory): the filter has failed,
// the fatal path is taken with a text in the form of the interpreter's errors, and
// the server itself does not die of a signal.
TEST(Workers, AWorkerThatDiesIsAFatalFilterError) {
    const struct {
        const char *selector;
        const char *fatal;  // the start of the F record's text
    } cases[] = {
        {"deep", "REXX interpreter ended "},
        {"wait", "REXX interpreter ended by signal 9 (Killed) running macro "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.selector);
        TempDir dir;
        ServerProcess server(dir);
        ASSERT_TRUE(server.writeFilter("parse arg , s\n"
                                       "if s = 'deep' then call deeper\n"
                                       "if s = 'wait' then call sleep 30\n"
                                       "return 'STRING fine'\n"
                                       "deeper: procedure; call deeper; return\n"));
        ASSERT_TRUE(server.start());
        EXPECT_EQ(gopherFetch(server.port(), "ok\r\n"), stringAnswer("fine"));
        std::thread killer;
        if (std::string(c.selector) == "wait")
            killer = std::thread([&] {
                std::this_thread::sleep_for(500ms);
                for (pid_t w : workers(server.pid())) kill(w, SIGKILL);
            });
        bool closed = false;
        EXPECT_EQ(gopherFetch(server.port(), std::string(c.selector) + "\r\n", 15s, &closed), "");
        EXPECT_TRUE(closed);
        if (killer.joinable()) killer.join();
        ASSERT_TRUE(server.waitForAudit(" F ", 10s)) << server.auditText();
        std::vector<std::string> f = server.auditRecords('F');
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].rfind("F 2 " + std::string(c.fatal), 0), 0u) << f[0];
        EXPECT_NE(f[0].find("\"" + server.filterName() + "\" with arg(1) '"), std::string::npos) << f[0];
        EXPECT_EQ(endOf(server), 1);
        EXPECT_FALSE(server.auditRecords('I').empty()) << "no close record";
    }
}

// The filter is read again when it changes, and a filter removed while serving
// is the missing filter's fatal error, as at the first request.
TEST(Workers, FilterEditedOrRemovedWhileServing) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter("return 'STRING first'\n"));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), stringAnswer("first"));
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), stringAnswer("first"));
    ASSERT_TRUE(server.writeFilter("return 'STRING again'\n"));  // the same size
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), stringAnswer("again"));
    ASSERT_TRUE(server.writeFilter("parse arg , s; return 'STRING edited' s\n"));
    EXPECT_EQ(gopherFetch(server.port(), "x\r\n"), stringAnswer("edited x"));
    ASSERT_EQ(unlink(dir.file(server.filterName()).c_str()), 0);
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "");
    ASSERT_TRUE(server.waitForAudit(" F "));
    EXPECT_EQ(server.auditRecords('F'),
              (std::vector<std::string>{"F 5 Could not find the macro file \"" + server.filterName() + "\""}));
    EXPECT_EQ(endOf(server), 1);
}

// Workers are replaced after their number of calls, and the threads and workers
// that a burst needed end once they have been idle long enough, all but a few.
TEST(Workers, WorkersAreReplacedAndIdleOnesEnd) {
    TempDir dir;
    ServerProcess server(dir);
    server.environment = {"VELLARO_WORKER_CALLS=5", "VELLARO_IDLE_SECONDS=1"};
    server.settings.maxClients = 30;
    ASSERT_TRUE(server.writeFilter("parse arg , s; return 'STRING' s\n"));
    ASSERT_TRUE(server.start());
    std::vector<pid_t> seen;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(gopherFetch(server.port(), std::to_string(i) + "\r\n"), stringAnswer(std::to_string(i)));
        for (pid_t w : workers(server.pid()))
            if (std::find(seen.begin(), seen.end(), w) == seen.end()) seen.push_back(w);
    }
    EXPECT_GE(seen.size(), 3u) << "a worker served more than its calls";

    std::vector<int> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(connectTo(server.port()));
    auto deadline = Clock::now() + 10s;
    while (workers(server.pid()).size() < 20 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_GE(workers(server.pid()).size(), 20u);
    for (int fd : idle) close(fd);
    EXPECT_TRUE(waitForWorkersAtMost(server.pid(), 2, 15s)) << workers(server.pid()).size() << " workers left";
    EXPECT_EQ(gopherFetch(server.port(), "after\r\n"), stringAnswer("after"));
    EXPECT_EQ(server.stop(), 0);
}

// Commands a filter starts end with their worker's process group: when the
// server ends (a close while the filter waits for its command, kill -9), and
// when a worker is recycled or stopped after a call that answered and left a
// command running in the background.
TEST(Workers, CommandsAFilterStartsDoNotOutliveTheServer) {
    enum class End { TwoTerms, Kill, Recycle, Close };
    const struct {
        const char *name;
        End end;
        bool background;  // the command runs on after the filter has answered
    } cases[] = {
        {"two SIGTERMs", End::TwoTerms, false},
        {"kill -9", End::Kill, false},
        {"a recycle", End::Recycle, true},
        {"a close after a normal answer", End::Close, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A command line no other process on the machine has.
        std::string sleep = "sleep 41." + std::to_string(getpid()) + std::to_string(++n);
        TempDir dir;
        ServerProcess server(dir);
        if (c.end == End::Recycle) server.environment = {"VELLARO_WORKER_CALLS=1"};
        // In the background, the command leaves its pid behind: a recycle may end
        // it before anyone outside has seen it.
        ASSERT_TRUE(server.writeFilter("address system '" + sleep + (c.background ? " & echo $! > bg.pid'" : "'") +
                                       "\nreturn 'STRING done'\n"));
        ASSERT_TRUE(server.start());
        int client = -1;
        if (c.background) {
            EXPECT_EQ(gopherFetch(server.port(), "\r\n"), stringAnswer("done"));
        } else {
            client = connectTo(server.port());
            ASSERT_GE(client, 0);
            ASSERT_EQ(send(client, "\r\n", 2, MSG_NOSIGNAL), 2);
        }
        if (c.end == End::Recycle)
            EXPECT_GT(atoi(readFile(dir.file("bg.pid")).c_str()), 0) << "the filter's command never ran";
        else
            ASSERT_TRUE(waitForProcesses(sleep, 1, 10s)) << "the filter's command never ran";
        switch (c.end) {
        case End::TwoTerms:
            ASSERT_TRUE(server.running());
            EXPECT_NE(server.stop(), -2);  // SIGTERM, and a second one when the first is held
            break;
        case End::Kill:
            ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
            EXPECT_EQ(server.waitExit(5s), -1);
            break;
        case End::Recycle: break;  // the worker is replaced after its one call; the server serves on
        case End::Close: EXPECT_EQ(server.stop(), 0); break;
        }
        EXPECT_TRUE(waitForProcesses(sleep, 0, 5s)) << "the filter's command outlived its worker";
        if (c.end == End::Recycle) {
            EXPECT_TRUE(server.running());
            EXPECT_EQ(server.stop(), 0);
        }
        if (client >= 0) close(client);
        for (pid_t left : processesRunning(sleep)) kill(left, SIGKILL);
    }
}

}  // namespace
