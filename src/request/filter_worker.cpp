#include "request/filter_worker.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/text.h"
#include "request/worker_protocol.h"

extern char **environ;

#ifndef VELLARO_WORKER_INSTALL_PATH
#define VELLARO_WORKER_INSTALL_PATH "/usr/libexec/vellaro/vlworker"
#endif

namespace {

// Chosen from measurements (docs/performance.md, "Filter workers"): the
// interpreter keeps 170 to 750 bytes of every call (more for longer filters and
// for streams left open) until its process ends, and a start costs about 2 ms.
// Replaced after this many calls, a worker stays within about 0.2 to 0.8 MB of
// its start, and its start costs about 2 us a call.
constexpr uint32_t RECYCLE_CALLS = 1000;
// An idle Response thread and its worker end after this long unused (beyond the
// few kept warm: see request/response.cpp).
constexpr uint32_t IDLE_SECONDS = 60;

uint32_t numberFromEnvironment(const char *name, uint32_t fallback) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char *end;
    unsigned long value = strtoul(text, &end, 10);
    if (*end != '\0' || value == 0 || value > UINT32_MAX) return fallback;
    return static_cast<uint32_t>(value);
}

void sleepMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void recordEnd(int status, FilterWorkerEnd *end) {
    if (end == nullptr) return;
    *end = FilterWorkerEnd{};
    if (WIFSIGNALED(status))
        end->signal = WTERMSIG(status);
    else if (WIFEXITED(status))
        end->exitStatus = WEXITSTATUS(status);
}

// Waits for the worker to end, for at most ms milliseconds (-1: as long as it
// takes). True once reaped (or when there is nothing to reap).
bool waitWorker(pid_t pid, long ms, FilterWorkerEnd *end) {
    long deadline = monotonicMs() + (ms < 0 ? 0 : ms);
    long pause = 1;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, ms < 0 ? 0 : WNOHANG);
        if (r == pid) {
            recordEnd(status, end);
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return true;  // not our child any more: nothing to wait for
        if (monotonicMs() >= deadline) return false;
        sleepMs(pause);
        if (pause < 10) pause *= 2;
    }
}

// Every worker running, by pid, for the end of the process: a worker and its
// group are killed there whatever its thread is doing. A pid is entered before
// its thread can see it and taken out before it is reaped, so that no pid in
// here can belong to another process.
std::mutex registryLock;
std::vector<pid_t> registry;  // under registryLock
bool processEnding = false;  // under registryLock: no start from now on

// False when the process is ending (the worker is then not kept).
bool registryAdd(pid_t pid) {
    std::lock_guard<std::mutex> hold(registryLock);
    if (processEnding) return false;
    registry.push_back(pid);
    return true;
}

void registryRemove(pid_t pid) {
    std::lock_guard<std::mutex> hold(registryLock);
    for (pid_t &entry : registry) {
        if (entry == pid) {
            entry = registry.back();
            registry.pop_back();
            return;
        }
    }
}

// Reaps a worker whose group has been killed, or that has ended by itself.
void reapGone(pid_t pid, FilterWorkerEnd *end) {
    // The group's leader is reaped only now, so its pid (the group's number)
    // still names this group and nothing else.
    killpg(pid, SIGKILL);
    kill(pid, SIGKILL);
    registryRemove(pid);
    waitWorker(pid, -1, end);
}

}  // namespace

bool filterWorkerShortage(int error) {
    return error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE || error == ENOBUFS;
}

void filterWorkersEndAll() {
    std::lock_guard<std::mutex> hold(registryLock);
    processEnding = true;
    for (pid_t pid : registry) {
        killpg(pid, SIGKILL);
        kill(pid, SIGKILL);
    }
}

const char *filterWorkerPath() {
    static const std::string path = [] {
        const char *fromEnvironment = getenv("VELLARO_WORKER");
        if (fromEnvironment != nullptr && *fromEnvironment != '\0') return std::string(fromEnvironment);
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            std::string beside(self);
            beside.erase(beside.rfind('/') + 1);
            beside += "vlworker";
            if (access(beside.c_str(), X_OK) == 0) return beside;
        }
        return std::string(VELLARO_WORKER_INSTALL_PATH);
    }();
    return path.c_str();
}

uint32_t filterWorkerRecycleCalls() {
    static const uint32_t calls = numberFromEnvironment("VELLARO_WORKER_CALLS", RECYCLE_CALLS);
    return calls;
}

uint32_t filterWorkerIdleSeconds() {
    static const uint32_t seconds = numberFromEnvironment("VELLARO_IDLE_SECONDS", IDLE_SECONDS);
    return seconds;
}

int filterWorkerStart(FilterWorker &w) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return errno;
    // A dup2 onto the same number would leave close-on-exec set.
    if (fds[1] == WORKER_SOCKET_FD) {
        int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, WORKER_SOCKET_FD + 1);
        close(fds[1]);
        if (moved < 0) {
            int error = errno;
            close(fds[0]);
            return error;
        }
        fds[1] = moved;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], WORKER_SOCKET_FD);
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);

    char serverPid[24];
    snprintf(serverPid, sizeof serverPid, "%ld", static_cast<long>(getpid()));
    char *argv[] = {const_cast<char *>(filterWorkerPath()), const_cast<char *>("--serve"), serverPid, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rc;
    }
    if (!registryAdd(pid)) {
        close(fds[0]);
        killpg(pid, SIGKILL);
        kill(pid, SIGKILL);
        waitWorker(pid, -1, nullptr);
        return EAGAIN;
    }
    w.pid = pid;
    w.socket = fds[0];
    w.calls = 0;
    w.ready = false;
    w.registration = 0;
    w.registrationReported = false;
    return 0;
}

// The worker ends itself with its group once its socket has reached its end;
// one that has not done so within the grace is killed with it. Its pid is not
// reaped before its group is gone (see reapGone).
void filterWorkerReap(FilterWorker &w, FilterWorkerEnd *end) {
    if (w.socket >= 0) close(w.socket);
    w.socket = -1;
    if (w.pid > 0) {
        long deadline = monotonicMs() + FILTER_HALT_GRACE_MS;
        long pause = 1;
        siginfo_t info;
        bool ours = true;
        // Waits for its end without reaping it.
        for (;;) {
            info.si_pid = 0;
            int r = waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) ours = false;  // not our child any more: its pid may be someone else's
            if (r < 0 || info.si_pid == w.pid || monotonicMs() >= deadline) break;
            sleepMs(pause);
            if (pause < 10) pause *= 2;
        }
        if (ours)
            reapGone(w.pid, end);
        else
            registryRemove(w.pid);
    }
    w.pid = -1;
}

void filterWorkerStop(FilterWorker &w) { filterWorkerReap(w, nullptr); }

void filterWorkerKill(FilterWorker &w, FilterWorkerEnd *end) {
    // The group first: commands the filter started die with it.
    if (w.pid > 0) reapGone(w.pid, end);
    if (w.socket >= 0) close(w.socket);
    w.socket = -1;
    w.pid = -1;
}
