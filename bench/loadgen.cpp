// Gopher load generator: N concurrent clients, each connecting, sending one
// selector and reading the answer until the server closes, again and again
// until the request count or the time limit is reached. Loopback only.
//
//   loadgen --port P [--selector S] [--clients N] [--requests R] [--seconds T]
//           [--pid SERVERPID] [--label TEXT]
//   loadgen --baseline FILE [--clients N] [--requests R] [--seconds T]
//   loadgen --free-port        prints a loopback port that nothing listens on
//
// Reports requests/s, latency p50/p90/p99, bytes/s, and with --pid the server's
// CPU time (user + system, from /proc/<pid>/stat) per request over the run.
// --baseline serves FILE from a child process of its own (accept, sendfile,
// close, a thread per connection) and loads that instead: the loopback's best
// case to compare with.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long REQUEST_LIMIT = 1000000;  // no run goes beyond this many requests
constexpr double SECONDS_LIMIT = 120;   // nor beyond this time

struct Options {
    int port = 0;
    std::string selector;
    int clients = 8;
    long requests = 2000;
    double seconds = 20;
    int pid = 0;
    std::string label;
    std::string baseline;
};

struct Totals {
    std::mutex lock;
    std::vector<double> latencies;  // ms, under lock
    long bytes = 0;                 // under lock
    long failures = 0;              // under lock
};

bool parseOptions(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") o.port = atoi(value());
        else if (a == "--selector") o.selector = value();
        else if (a == "--clients") o.clients = atoi(value());
        else if (a == "--requests") o.requests = atol(value());
        else if (a == "--seconds") o.seconds = atof(value());
        else if (a == "--pid") o.pid = atoi(value());
        else if (a == "--label") o.label = value();
        else if (a == "--baseline") o.baseline = value();
        else return false;
    }
    o.requests = std::clamp(o.requests, 1L, REQUEST_LIMIT);
    o.seconds = std::clamp(o.seconds, 0.1, SECONDS_LIMIT);
    o.clients = std::clamp(o.clients, 1, 256);
    return o.port > 0 || !o.baseline.empty();
}

// User and system CPU time from a /proc stat file, in seconds; -1 when unreadable.
struct CpuTime {
    double user = -1;
    double system = -1;
};

CpuTime statCpu(const std::string &file) {
    std::ifstream stat(file);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return {};
    // Fields after the command name: state is field 3; utime and stime are 14 and 15.
    const char *p = text.c_str() + close + 2;
    unsigned long long utime = 0, stime = 0;
    int field = 3;
    while (*p != '\0' && field < 14) {
        if (*p++ == ' ') ++field;
    }
    if (sscanf(p, "%llu %llu", &utime, &stime) != 2) return {};
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(utime) / tick, static_cast<double>(stime) / tick};
}

// The server's CPU time: all of it, and that of its main thread, which runs the
// window (the Run, Watchdog and Response threads are the rest: "serving").
struct ServerCpu {
    CpuTime total;
    CpuTime main;
    bool valid() const { return total.user >= 0 && main.user >= 0; }
};

ServerCpu serverCpu(int pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    return {statCpu(base + "/stat"), statCpu(base + "/task/" + std::to_string(pid) + "/stat")};
}

// One request: the answer's length, or -1 on failure.
long fetchOnce(int port, const std::string &request) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    long got = -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        static thread_local char buffer[1 << 18];
        got = 0;
        for (;;) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                got = -1;
                break;
            }
            if (n == 0) break;
            got += n;
        }
    }
    close(fd);
    return got;
}

void runClients(const Options &o, int port, Totals &totals, double &elapsed) {
    const std::string request = o.selector + "\r\n";
    std::atomic<long> issued{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> clients;
    for (int c = 0; c < o.clients; ++c) {
        clients.emplace_back([&] {
            std::vector<double> mine;
            long bytes = 0, failures = 0;
            while (issued.fetch_add(1) < o.requests && Clock::now() < deadline) {
                auto t0 = Clock::now();
                long n = fetchOnce(port, request);
                auto t1 = Clock::now();
                if (n < 0) {
                    ++failures;
                    continue;
                }
                bytes += n;
                mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
            std::lock_guard<std::mutex> hold(totals.lock);
            totals.latencies.insert(totals.latencies.end(), mine.begin(), mine.end());
            totals.bytes += bytes;
            totals.failures += failures;
        });
    }
    for (std::thread &t : clients) t.join();
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
}

double percentile(std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// The baseline server, in a child process of its own as the real server is:
// every connection gets the whole file by sendfile, on a thread of its own.
// Returns the port, or -1; *child is the process to end afterwards.
int startBaseline(const std::string &file, pid_t *child) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    *child = fork();
    if (*child < 0) return -1;
    if (*child == 0) {
        for (;;) {
            int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::thread([c, file] {
                char line[512];
                ssize_t ignored = recv(c, line, sizeof line, 0);
                (void)ignored;
                int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    while (sendfile(c, fd, nullptr, 1 << 20) > 0) {
                    }
                    close(fd);
                }
                close(c);
            }).detach();
        }
    }
    close(listener);
    return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc == 2 && std::string(argv[1]) == "--free-port") {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return 1;
        printf("%d\n", ntohs(address.sin_port));
        close(fd);
        return 0;
    }
    Options o;
    if (!parseOptions(argc, argv, o)) {
        fprintf(stderr, "usage: loadgen --port P [--selector S] [--clients N] [--requests R] [--seconds T] "
                        "[--pid SERVERPID] [--label TEXT]\n       loadgen --baseline FILE [...]\n");
        return 2;
    }
    pid_t baselineServer = -1;
    int port = o.port;
    if (!o.baseline.empty()) {
        port = startBaseline(o.baseline, &baselineServer);
        if (port < 0) {
            perror("baseline");
            return 1;
        }
        if (o.label.empty()) o.label = "baseline sendfile";
    }

    ServerCpu before = o.pid > 0 ? serverCpu(o.pid) : ServerCpu{};
    Totals totals;
    double elapsed = 0;
    runClients(o, port, totals, elapsed);
    ServerCpu after = o.pid > 0 ? serverCpu(o.pid) : ServerCpu{};

    std::sort(totals.latencies.begin(), totals.latencies.end());
    const double done = static_cast<double>(totals.latencies.size());
    printf("%-28s requests %6.0f  failed %ld  %8.0f req/s  p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms  %9.1f MB/s",
           o.label.c_str(), done, totals.failures, done / elapsed, percentile(totals.latencies, 0.50),
           percentile(totals.latencies, 0.90), percentile(totals.latencies, 0.99),
           static_cast<double>(totals.bytes) / elapsed / 1e6);
    if (before.valid() && after.valid() && done > 0) {
        // Per request, in microseconds: serving user + system, then the window.
        auto per = [&](double a, double b) { return (a - b) / done * 1e6; };
        double servingUser = per(after.total.user - after.main.user, before.total.user - before.main.user);
        double servingSystem = per(after.total.system - after.main.system, before.total.system - before.main.system);
        double window = per(after.main.user + after.main.system, before.main.user + before.main.system);
        printf("  server CPU us/req: serving %6.1f user + %6.1f system, window %6.1f", servingUser, servingSystem,
               window);
    }
    printf("\n");

    if (baselineServer > 0) {
        kill(baselineServer, SIGTERM);
        waitpid(baselineServer, nullptr, 0);
    }
    return totals.failures == 0 ? 0 : 1;
}
