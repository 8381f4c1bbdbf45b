/*
 * Forks and execs a program and gathers its stdout and stderr through two pipes. The start call
 * hands the read ends to a collector thread, which appends what it reads to two strings under the
 * mutex and wakes the callers waiting for a text. Exit is found by polling waitpid; after that the
 * pid is marked as reaped and is not signalled again, since the system may give it to another
 * process. Both the exit wait and the destructor then wind down the collector. An object serves
 * one successful start, as the reaped mark and the thread are not reset.
 */
#include "child_process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// Bounds how long the collector can sleep in poll before it sees that it should give up.
constexpr int COLLECT_POLL_MS = 50;

// The test's environment with the given entries added or replaced.
std::vector<std::string> mergedEnvironment(const std::vector<std::string> &extra) {
    std::vector<std::string> merged;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Whole names are compared: an extra "HOME=/tmp/x" drops the test's own HOME entry but
        // leaves HOMEDIR alone. An entry without '=' counts as a name in full.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &x : extra)
            if (x.substr(0, x.find('=')) == name) replaced = true;
        if (!replaced) merged.push_back(entry);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The pointers lead into the strings themselves, so the vector must outlive the result and stay
// unchanged. The closing null is what execve needs to find the end.
std::vector<char *> pointersTo(std::vector<std::string> &texts) {
    std::vector<char *> p;
    for (std::string &t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

ChildProcess::~ChildProcess() {
    // Without the test for a positive pid, an object that never started would pass -1 to kill,
    // which addresses every process the user may signal.
    if (child > 0 && !reaped) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    stopCollecting();
}

// Lets the collector read to the end of the pipes, but gives up after a grace
// time: a grandchild of the program may still hold them open.
void ChildProcess::stopCollecting() {
    // Not joinable when no program was started or an earlier call has joined already, so waitExit
    // and the destructor may both come here.
    if (!collector.joinable()) return;
    {
        std::unique_lock<std::mutex> hold(lock);
        // The wait releases the lock while it sleeps, and the block ends before the join: the
        // collector needs the same lock to finish.
        grew.wait_for(hold, std::chrono::seconds(2), [&] { return finished; });
        abandon = true;
    }
    collector.join();
}

bool ChildProcess::start(const std::string &program, const std::vector<std::string> &args,
                         const std::vector<std::string> &environment, const std::string &dir) {
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    // All strings and pointer arrays are built before the fork, because allocating memory in the
    // child could hang on a lock that another thread held at that moment.
    std::vector<std::string> envText = mergedEnvironment(environment);
    std::vector<char *> argv = pointersTo(argvText);
    std::vector<char *> envp = pointersTo(envText);

    // Close-on-exec, so that children started at the same time by other threads
    // do not hold these pipes open.
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return false;
    }
    child = fork();
    if (child == 0) {
        // Only async-signal-safe calls from here to exec.
        dup2(outPipe[1], STDOUT_FILENO);
        // The copies dup2 makes do not carry close-on-exec, so they survive the exec while the
        // original pipe ends close.
        dup2(errPipe[1], STDERR_FILENO);
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        // The test runner may block signals; the program must start as from a shell.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (fileSizeLimit >= 0) {
            // The hard limit is read first and kept; just the soft one changes. An RLIMIT_FSIZE
            // entry in limits is applied later and wins.
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        for (const ResourceLimit &l : limits) {
            struct rlimit value = {l.soft, l.hard};
            if (setrlimit(l.resource, &value) != 0) _exit(125);
        }
        execve(argv[0], argv.data(), envp.data());
        // Failures in the child cannot reach start's result; they appear as exit status 125
        // (limit), 126 (folder) or 127 (exec) from waitExit. _exit skips the exit handlers and
        // stdio buffers copied from the test.
        _exit(127);
    }
    // The parent must give up its write ends, or the collector would never see the end of the
    // pipes.
    close(outPipe[1]);
    close(errPipe[1]);
    if (child < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return false;
    }
    // From here the collector owns both read ends and closes them.
    collector = std::thread([this, o = outPipe[0], e = errPipe[0]] { collect(o, e); });
    return true;
}

void ChildProcess::collect(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (abandon) break;
        }
        if (poll(fds, 2, COLLECT_POLL_MS) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up sets revents without POLLIN; it must still lead to the read, whose 0 marks
            // the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                // poll skips entries with a negative descriptor, so the other pipe can go on
                // alone.
                fds[i].fd = -1;
                --open;
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
            }
            grew.notify_all();
        }
    }
    for (pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    {
        std::lock_guard<std::mutex> hold(lock);
        finished = true;
    }
    grew.notify_all();
}

bool ChildProcess::sendSignal(int signal) const { return child > 0 && !reaped && kill(child, signal) == 0; }

int ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (child <= 0 || reaped) return -2;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Returns 0 while the program runs. The deadline is tested after this, so even a zero
        // timeout looks once.
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) break;
        if (r < 0 && errno != EINTR) return -2;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            reaped = true;
            stopCollecting();
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped = true;
    // Winding down the collector first means output() and errors() hold the full text when this
    // returns, unless another process kept the pipes open beyond the grace time.
    stopCollecting();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ChildProcess::waitFor(const std::string &stream, const std::string &text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock);
    const std::string &s = stream == "out" ? out : err;
    // Searches all the text so far, so it finds what came before the call and what was split over
    // two reads.
    return grew.wait_for(hold, timeout, [&] { return s.find(text) != std::string::npos; });
}

bool ChildProcess::waitForOutput(const std::string &text, std::chrono::milliseconds timeout) {
    return waitFor("out", text, timeout);
}

bool ChildProcess::waitForErrors(const std::string &text, std::chrono::milliseconds timeout) {
    return waitFor("err", text, timeout);
}

std::string ChildProcess::output() const {
    std::lock_guard<std::mutex> hold(lock);
    return out;
}

std::string ChildProcess::errors() const {
    std::lock_guard<std::mutex> hold(lock);
    return err;
}
