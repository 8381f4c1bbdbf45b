// A program run by a test: started with its own arguments, environment
// additions and working folder; its stdout and stderr collected; stopped by
// signal; its exit awaited with a time limit. The destructor kills (SIGKILL)
// and reaps a child that is still running.
//
//   ChildProcess vldiag;
//   ASSERT_TRUE(vldiag.start(VLDIAG_BINARY, {"--queue", name}));
//   ASSERT_TRUE(vldiag.waitForOutput("hello"));
//   vldiag.sendSignal(SIGTERM);
//   EXPECT_EQ(vldiag.waitExit(), 0);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <vector>

// A resource limit the program starts with (set between fork and exec).
struct ResourceLimit {
    int resource;  // RLIMIT_NOFILE, ...
    rlim_t soft;
    rlim_t hard;
};

class ChildProcess {
public:
    std::vector<ResourceLimit> limits;  // applied by start
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts program with args (argv[0] is the program). environment holds
    // "NAME=value" entries that are added to, or replace, the test's own; dir is
    // the working folder (empty: the test's). False when it cannot be started.
    bool start(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &environment = {}, const std::string &dir = "");

    // The file size limit (RLIMIT_FSIZE, bytes) the program starts with; -1 keeps
    // the test's own. Set before start.
    long long fileSizeLimit = -1;

    pid_t pid() const { return child; }
    bool sendSignal(int signal) const;

    // Exit status once it has exited; -1 when ended by a signal; -2 when it was
    // still running at the timeout (it is then killed and reaped).
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // True once stdout (or stderr) contains the text; false after the timeout.
    bool waitForOutput(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool waitForErrors(const std::string &text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string output() const;
    std::string errors() const;

private:
    void collect(int outFd, int errFd);
    void stopCollecting();
    bool waitFor(const std::string &stream, const std::string &text, std::chrono::milliseconds timeout);

    pid_t child = -1;
    bool reaped = false;
    mutable std::mutex lock;
    std::condition_variable grew;
    std::string out, err;   // under lock
    bool finished = false;  // under lock: both pipes reached their end
    bool abandon = false;   // under lock: stop reading now
    std::thread collector;
};
