// vlworker: runs the site's REXX filter for one Response thread of the server.
//
//   vlworker --serve SERVERPID     (started by the server, its socket on descriptor 3)
//   vlworker --try FILTER [ARG1 [SELECTOR [SEARCH]]]
//
// Serving, it takes calls from its socket one at a time and answers each with
// the filter's SAY and trace lines and then its result (request/worker_protocol.h).
// It ends when the socket reaches its end, and with the server (the parent's
// death signal); either way it kills its process group as it goes, so that no
// command its filter started outlives it (one started with setsid has left the
// group on purpose, and is left alone).
//
// It runs on the CPU of the server's thread that calls it (the call says which),
// so that a call and its answer are a switch on one CPU rather than a wake-up of
// another; every command its filter starts gets the worker's whole CPU set back.
//
// --try runs a filter once the way the server does (in storage, with the same
// exits) and prints its SAY and trace lines, then the return value and the
// result: a way to try a filter by hand.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mqueue.h>
#include <pthread.h>
#include <sched.h>
#include <csignal>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "request/worker/interpreter.h"
#include "request/worker_protocol.h"

namespace {

int serverSocket = WORKER_SOCKET_FD;

// The parent's death signal: caught, so that the group goes too.
constexpr int SERVER_GONE_SIGNAL = SIGUSR2;

// Ends this worker with every process of its group: the server's start made it
// the group's leader, and commands its filter started belong to the group
// (SIGKILL reaches this process as well, last of all to matter).
[[noreturn]] void workerEndGroup() {
    if (getpgrp() == getpid()) kill(0, SIGKILL);
    _exit(0);
}

void serverGone(int) { workerEndGroup(); }

// Sends one message; a failure means the server has gone.
void workerSend(uint32_t type, uint32_t number, int32_t value, uint32_t flags, const char *payload, size_t length) {
    char buffer[WORKER_MESSAGE_SIZE];
    size_t size = workerMessageBuild(buffer, type, number, value, flags, payload, length);
    while (send(serverSocket, buffer, size, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) workerEndGroup();
    }
}

// The CPUs this worker was started with, which its commands get back, and the
// one it has been moved to (-1: none).
cpu_set_t startCpus;
bool startCpusKnown = false;
int pinnedCpu = -1;

void restoreCpusInChild() {
    if (startCpusKnown && pinnedCpu >= 0) sched_setaffinity(0, sizeof startCpus, &startCpus);
}

// Follows the calling thread's CPU; a system call only when it has moved. A CPU
// this worker may not use is remembered all the same, so that it is not tried
// on every call.
void followCpu(int cpu) {
    if (cpu < 0 || cpu == pinnedCpu || !startCpusKnown || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &startCpus)) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
    pinnedCpu = cpu;
}

// The diagnostic viewer's queue, as the server names it in each call.
std::string viewerQueue;

// A line goes to the server only while a viewer runs: without one, the
// server's diagnostic call would drop it at once, and the message would only
// have cost the server a wake-up.
void workerSendLine(const char *line, size_t length) {
    mqd_t queue = mq_open(viewerQueue.c_str(), O_WRONLY | O_NONBLOCK);
    if (queue == static_cast<mqd_t>(-1) && errno == ENOENT) return;
    if (queue != static_cast<mqd_t>(-1)) mq_close(queue);
    workerSend(WORKER_LINE, 0, 0, 0, line, length);
}

// The server raises its descriptor limit as far as its clients need, which can
// be very far. The interpreter closes every descriptor number below the limit
// before each command a filter runs (about 1.6 ms a command at 1,024, 10 ms at
// 20,000): a worker keeps the usual limit of 1,024, which its filter's streams
// cannot come near.
void workerLimitDescriptors() {
    constexpr rlim_t WORKER_DESCRIPTORS = 1024;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur <= WORKER_DESCRIPTORS) return;
    limit.rlim_cur = WORKER_DESCRIPTORS;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int workerServe(const char *serverPid) {
    // A worker whose server has gone has nothing to do: end with it, even inside
    // a filter that never returns. The signal is caught so that the commands the
    // filter started go too; they do not inherit the death signal.
    struct sigaction gone = {};
    gone.sa_handler = serverGone;
    sigfillset(&gone.sa_mask);
    sigaction(SERVER_GONE_SIGNAL, &gone, nullptr);
    prctl(PR_SET_PDEATHSIG, SERVER_GONE_SIGNAL);
    if (getppid() != static_cast<pid_t>(atol(serverPid))) workerEndGroup();
    startCpusKnown = sched_getaffinity(0, sizeof startCpus, &startCpus) == 0;
    // The interpreter starts every command with fork (address system, with or
    // without output stems, alike).
    pthread_atfork(nullptr, nullptr, restoreCpusInChild);
    // Commands the filter runs must not inherit the server's line.
    fcntl(serverSocket, F_SETFD, FD_CLOEXEC);
    workerLimitDescriptors();

    InterpreterRegistrations registered = interpreterStart(workerSendLine);
    workerSend(WORKER_READY, static_cast<uint32_t>(registered.functions), static_cast<int32_t>(registered.outputExit), 0,
               nullptr, 0);

    char buffer[WORKER_MESSAGE_SIZE];
    std::string texts[WORKER_CALL_TEXTS];
    InterpreterResult result;
    for (;;) {
        ssize_t n = recv(serverSocket, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) workerEndGroup();  // the server closed its end: this worker is done
        WorkerMessage header;
        const char *payload;
        WorkerCallTexts call;
        if (!workerMessageRead(buffer, static_cast<size_t>(n), header, &payload) || header.type != WORKER_CALL ||
            !workerCallRead(payload, header.length, call))
            workerEndGroup();  // not the server speaking
        // NUL-terminated copies: the procedure is a path, the arguments counted.
        for (size_t i = 0; i < WORKER_CALL_TEXTS; ++i) texts[i].assign(call.text[i], call.length[i]);
        viewerQueue.swap(texts[4]);
        const char *args[3] = {texts[1].c_str(), texts[2].c_str(), texts[3].c_str()};
        const size_t lengths[3] = {texts[1].size(), texts[2].size(), texts[3].size()};
        followCpu(header.value);
        interpreterRun(header.number, texts[0].c_str(), args, lengths, result);
        if (result.rc < 0)
            workerSend(WORKER_RESULT, header.number, result.rc, WORKER_ERROR_LINES, result.errorLines.data(),
                       result.errorLines.size());
        else
            workerSend(WORKER_RESULT, header.number, result.rc, result.hasResult ? WORKER_HAS_RESULT : 0,
                       result.text.data(), result.text.size());
    }
}

void tryLine(const char *line, size_t length) { printf("%.*s\n", static_cast<int>(length), line); }

int workerTry(int argc, char **argv) {
    interpreterStart(tryLine);
    std::string procedure = argv[2];
    // The interpreter finds a program in the current folder only by a path.
    if (procedure.find('/') == std::string::npos) procedure = "./" + procedure;
    const char *args[3] = {argc > 3 ? argv[3] : "", argc > 4 ? argv[4] : "", argc > 5 ? argv[5] : ""};
    const size_t lengths[3] = {strlen(args[0]), strlen(args[1]), strlen(args[2])};
    InterpreterResult result;
    interpreterRun(1, procedure.c_str(), args, lengths, result);
    printf("rc %d\n", result.rc);
    if (result.hasResult) printf("result '%s'\n", result.text.c_str());
    return result.rc < 0 ? 1 : 0;
}

void usage(FILE *out) {
    fprintf(out,
            "usage: vlworker --try FILTER [ARG1 [SELECTOR [SEARCH]]]\n"
            "Runs a Vellaro filter once as the server would and prints its SAY and trace\n"
            "lines, the interpreter's return value and the filter's result.\n"
            "(The server starts vlworker itself, with --serve, to run its filter.)\n");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "--serve") == 0) return workerServe(argv[2]);
    if (argc >= 3 && argc <= 6 && strcmp(argv[1], "--try") == 0) return workerTry(argc, argv);
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return 2;
}
