// Gopher load generator and the reference servers it is compared with.
//
//   loadgen --port P [--selector S] [--clients N] [--requests R] [--seconds T]
//           [--pid SERVERPID] [--label TEXT] [--tsv]
//       N concurrent clients, each connecting, sending one selector and reading
//       the answer until the server closes, again and again until the request
//       count or the time limit is reached. Loopback only. Reports requests/s,
//       latency p50/p90/p99, bytes/s, failed requests and, of those, the ones the
//       server reset; with --pid the server's CPU time per request over the run.
//       --tsv prints one tab-separated row instead (for bench/run_serving.sh).
//   loadgen --serve-floor [--threads N]
//       The floor for small answers: accept, read the request line, write a fixed
//       answer (that of a 7-byte text file), close, on N threads (default 8) that
//       share the listening socket. Prints its port, serves until killed.
//   loadgen --serve-sendfile FILE
//       The floor for large files: every connection gets the whole FILE by
//       sendfile, on a thread of its own. Prints its port, serves until killed.
//   loadgen --free-port
//       Prints a loopback port that nothing listens on.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr long REQUEST_LIMIT = 1000000;  // no run goes beyond this many requests
constexpr double SECONDS_LIMIT = 120;   // nor beyond this time
// What the server answers for a 7-byte text file: its bytes and the end line.
constexpr char FLOOR_ANSWER[] = "hello\r\n.\r\n";

struct Options {
    int port = 0;
    std::string selector;
    int clients = 8;
    long requests = 2000;
    double seconds = 20;
    int pid = 0;
    std::string label;
    bool tsv = false;
    std::string serve;  // "floor" or "sendfile"
    std::string file;   // for sendfile
    int threads = 8;
};

struct Totals {
    std::mutex lock;
    std::vector<double> latencies;  // ms, under lock
    long bytes = 0;                 // under lock
    long failures = 0;              // under lock
    long resets = 0;                // under lock: failures that were a reset by the server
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
        else if (a == "--tsv") o.tsv = true;
        else if (a == "--serve-floor") o.serve = "floor";
        else if (a == "--serve-sendfile") o.serve = "sendfile", o.file = value();
        else if (a == "--threads") o.threads = atoi(value());
        else return false;
    }
    o.requests = std::clamp(o.requests, 1L, REQUEST_LIMIT);
    o.seconds = std::clamp(o.seconds, 0.1, SECONDS_LIMIT);
    o.clients = std::clamp(o.clients, 1, 1024);
    o.threads = std::clamp(o.threads, 1, 256);
    return o.port > 0 || !o.serve.empty();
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

// One request: the answer's length, or -1 on failure (*reset tells whether the
// server reset the connection).
long fetchOnce(int port, const std::string &request, bool *reset) {
    *reset = false;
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
    if (got < 0) *reset = errno == ECONNRESET || errno == EPIPE || errno == ECONNREFUSED;
    close(fd);
    return got;
}

void runClients(const Options &o, Totals &totals, double &elapsed) {
    const std::string request = o.selector + "\r\n";
    std::atomic<long> issued{0};
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<std::thread> clients;
    for (int c = 0; c < o.clients; ++c) {
        clients.emplace_back([&] {
            std::vector<double> mine;
            long bytes = 0, failures = 0, resets = 0;
            while (issued.fetch_add(1) < o.requests && Clock::now() < deadline) {
                auto t0 = Clock::now();
                bool reset = false;
                long n = fetchOnce(o.port, request, &reset);
                auto t1 = Clock::now();
                if (n < 0) {
                    ++failures;
                    resets += reset;
                    continue;
                }
                bytes += n;
                mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            }
            std::lock_guard<std::mutex> hold(totals.lock);
            totals.latencies.insert(totals.latencies.end(), mine.begin(), mine.end());
            totals.bytes += bytes;
            totals.failures += failures;
            totals.resets += resets;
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

// A listening socket on a free loopback port; prints the port. -1 on failure.
int listenAndPrintPort() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);
    return listener;
}

// Reads until the request line's LF or the client's close.
void readRequestLine(int c) {
    char line[512];
    for (;;) {
        ssize_t n = recv(c, line, sizeof line, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || memchr(line, '\n', static_cast<size_t>(n)) != nullptr) return;
    }
}

[[noreturn]] void serveFloor(int listener, int threads) {
    for (int t = 0; t < threads; ++t) {
        std::thread([listener] {
            for (;;) {
                int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                readRequestLine(c);
                ssize_t ignored = send(c, FLOOR_ANSWER, sizeof FLOOR_ANSWER - 1, MSG_NOSIGNAL);
                (void)ignored;
                close(c);
            }
        }).detach();
    }
    for (;;) pause();
}

[[noreturn]] void serveSendfile(int listener, const std::string &file) {
    for (;;) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c, file] {
            readRequestLine(c);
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
                        "[--pid SERVERPID] [--label TEXT] [--tsv]\n"
                        "       loadgen --serve-floor [--threads N]\n"
                        "       loadgen --serve-sendfile FILE\n"
                        "       loadgen --free-port\n");
        return 2;
    }
    if (!o.serve.empty()) {
        int listener = listenAndPrintPort();
        if (listener < 0) {
            perror("loadgen");
            return 1;
        }
        if (o.serve == "floor") serveFloor(listener, o.threads);
        serveSendfile(listener, o.file);
    }

    ServerCpu before = o.pid > 0 ? serverCpu(o.pid) : ServerCpu{};
    Totals totals;
    double elapsed = 0;
    runClients(o, totals, elapsed);
    ServerCpu after = o.pid > 0 ? serverCpu(o.pid) : ServerCpu{};

    std::sort(totals.latencies.begin(), totals.latencies.end());
    const double done = static_cast<double>(totals.latencies.size());
    // Per request, in microseconds: serving user + system, then the window.
    double servingUser = -1, servingSystem = -1, window = -1;
    if (before.valid() && after.valid() && done > 0) {
        auto per = [&](double a, double b) { return (a - b) / done * 1e6; };
        servingUser = per(after.total.user - after.main.user, before.total.user - before.main.user);
        servingSystem = per(after.total.system - after.main.system, before.total.system - before.main.system);
        window = per(after.main.user + after.main.system, before.main.user + before.main.system);
    }
    const double rate = done / elapsed, p50 = percentile(totals.latencies, 0.50),
                 p90 = percentile(totals.latencies, 0.90), p99 = percentile(totals.latencies, 0.99),
                 mbps = static_cast<double>(totals.bytes) / elapsed / 1e6;
    if (o.tsv) {
        printf("%s\t%d\t%.0f\t%ld\t%ld\t%.0f\t%.3f\t%.3f\t%.3f\t%.1f\t%.1f\t%.1f\t%.1f\n", o.label.c_str(), o.clients,
               done, totals.failures, totals.resets, rate, p50, p90, p99, mbps, servingUser, servingSystem, window);
        return 0;
    }
    printf("%-28s requests %6.0f  failed %ld (reset %ld)  %8.0f req/s  p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms"
           "  %9.1f MB/s",
           o.label.c_str(), done, totals.failures, totals.resets, rate, p50, p90, p99, mbps);
    if (servingUser >= 0)
        printf("  server CPU us/req: serving %6.1f user + %6.1f system, window %6.1f", servingUser, servingSystem,
               window);
    printf("\n");
    return totals.failures == 0 ? 0 : 1;
}
