// A big file over TLS against the same file by plain sendfile, on loopback.
//
// Each round sends the file once each way, in turn, from a server thread to a
// client on the main thread: plain (a blocking sendfile loop), TLS through
// tlsSendFile (the kernel's TLS where it is on), and, where the kernel's TLS is
// on, TLS through the buffered path as well. The client reads into a buffer (and,
// over TLS, decrypts) and drops the bytes. Prints every round, then the median
// rates and the median of the per-round ratios TLS / plain.
//
//   tls_bench [MiB, default 100] [rounds, default 9]
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/tls.h"

namespace {

// CPU seconds of the calling thread so far.
double threadCpu() {
    rusage u;
    // RUSAGE_THREAD keeps server and client apart although both run in this process. User and
    // system time are added, so 1 s and 250000 us give 1.25.
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// Each is written by its own thread, serverCpu by benchServe and clientCpu by benchRound. No lock
// is needed because they are read only after the join, and the next round overwrites them.
double serverCpu, clientCpu;  // of the last round

enum Mode { PLAIN, TLS, TLS_BUFFERED };

struct Listener {
    int fd = -1;
    int port = 0;
};

// Binds port 0, so the kernel picks a free port, which getsockname then reads back for the client
// to connect to.
Listener benchListen() {
    Listener l;
    l.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l.fd, 4) != 0) {
        perror("listen");
        exit(1);
    }
    socklen_t size = sizeof a;
    getsockname(l.fd, reinterpret_cast<sockaddr *>(&a), &size);
    l.port = ntohs(a.sin_port);
    return l;
}

// Gives up after 10 s with false. benchServe ignores the result and simply tries its step again.
bool benchWait(int fd, short events) {
    pollfd p = {fd, events, 0};
    return poll(&p, 1, 10000) == 1;
}

// The server's side of one transfer. *kernel tells whether the kernel's TLS
// took the file.
void benchServe(int listener, Mode mode, const char *path, size_t size, bool *kernel) {
    double cpu = threadCpu();
    int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int file = open(path, O_RDONLY | O_CLOEXEC);
    off_t offset = 0;
    if (mode == PLAIN) {
        // sendfile advances offset by what it sent, so a short send resumes where it stopped.
        // Leaving early shows up in benchRound as a short byte count.
        while (static_cast<size_t>(offset) < size)
            if (sendfile(s, file, &offset, size - static_cast<size_t>(offset)) <= 0 && errno != EINTR) break;
    } else {
        // Only the TLS modes go non-blocking: their steps report what they wait for, and benchWait
        // does the waiting.
        fcntl(s, F_SETFL, O_NONBLOCK);
        char error[TLS_ERROR_SIZE];
        TlsConnection *c = tlsOpen(s, nullptr, 0, error, sizeof error);
        TlsStep step;
        while ((step = tlsHandshake(c, error, sizeof error)) != TLS_DONE) {
            if (step == TLS_FAILED) {
                fprintf(stderr, "handshake: %s\n", error);
                exit(1);
            }
            benchWait(s, step == TLS_WANT_READ ? POLLIN : POLLOUT);
        }
        *kernel = tlsKernelSend(c);
        while (static_cast<size_t>(offset) < size) {
            int err = 0;
            size_t rest = size - static_cast<size_t>(offset);
            // Both calls move offset forward themselves, so after a positive result the loop only
            // works out the new rest.
            ssize_t n = mode == TLS ? tlsSendFile(c, file, &offset, rest, &err)
                                    : tlsSendFileBuffered(c, file, &offset, rest, &err);
            if (n > 0) continue;
            // The direction to wait for comes from the connection, since TLS may have to read
            // before it can send more.
            if (n < 0 && err == EAGAIN) {
                benchWait(s, tlsWants(c));
                continue;
            }
            fprintf(stderr, "send failed: %s\n", n == 0 ? "end of file" : strerror(err));
            exit(1);
        }
        tlsClose(c);
    }
    close(file);
    close(s);
    serverCpu = threadCpu() - cpu;
}

// One transfer; the rate in MiB/s as the client sees it.
double benchRound(Mode mode, const Listener &l, const char *path, size_t size, bool *kernel) {
    // The listening socket is already open, so a connect that comes before the thread's accept
    // waits in the backlog.
    std::thread server(benchServe, l.fd, mode, path, size, kernel);
    // The clock covers connecting and, over TLS, the handshake too, which weighs more the smaller
    // the file is.
    auto start = std::chrono::steady_clock::now();
    double cpu = threadCpu();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(l.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        perror("connect");
        exit(1);
    }
    // Static, so the 1 MiB is allocated and first touched in the warm-up round and not in a
    // measured one.
    static std::vector<char> buffer(1 << 20);
    size_t got = 0;
    if (mode == PLAIN) {
        ssize_t n;
        while ((n = recv(fd, buffer.data(), buffer.size(), 0)) > 0) got += static_cast<size_t>(n);
    } else {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            fprintf(stderr, "client handshake failed\n");
            exit(1);
        }
        // SSL_read hands back at most one record (16 KiB) per call, however large the buffer is.
        int n;
        while ((n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()))) > 0) got += static_cast<size_t>(n);
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    clientCpu = threadCpu() - cpu;
    // Only after this join are serverCpu and *kernel settled for the caller to read.
    server.join();
    // A transfer cut short ends the program, so it can't pass for a fast one.
    if (got != size) {
        fprintf(stderr, "received %zu of %zu bytes\n", got, size);
        exit(1);
    }
    return static_cast<double>(size) / (1 << 20) / seconds;
}

// Takes a copy, so the caller's round order survives the sort. Needs at least one value; an even
// count averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Tells only what the kernel lists. A file that can't be opened or read leaves line empty and
// counts as no.
bool kernelOffersTls() {
    FILE *f = fopen("/proc/sys/net/ipv4/tcp_available_ulp", "r");
    char line[256] = "";
    if (f != nullptr) {
        if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
        fclose(f);
    }
    return strstr(line, "tls") != nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100;
    int rounds = argc > 2 ? atoi(argv[2]) : 9;
    // 100 MiB becomes 104857600 bytes.
    size_t size = mib << 20;

    char folder[] = "/tmp/vltlsbench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    std::string dir = folder;
    std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                       "-subj /CN=bench.test -keyout " + dir + "/k.pem -out " + dir + "/c.pem 2>/dev/null";
    if (system(make.c_str()) != 0) return 1;
    std::string path = dir + "/big.bin";
    {
        // One random block is written mib times, so memory use stays at 1 MiB; the fixed seed
        // gives the same content in every run.
        std::vector<char> block(1 << 20);
        std::mt19937 random(1);
        for (char &c : block) c = static_cast<char>(random());
        FILE *f = fopen(path.c_str(), "wb");
        for (size_t i = 0; i < mib; ++i) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    char error[TLS_ERROR_SIZE];
    if (tlsStart({{{"", dir + "/c.pem", dir + "/k.pem"}}}, error, sizeof error) != 0) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }

    Listener l = benchListen();
    bool kernel = false;
    benchRound(PLAIN, l, path.c_str(), size, &kernel);  // warms the page cache
    // An unmeasured TLS round, which also sets kernel for the line printed next.
    benchRound(TLS, l, path.c_str(), size, &kernel);
    printf("kernel TLS: ulp %s, in use %s\n", kernelOffersTls() ? "offered" : "not offered", kernel ? "yes" : "no");

    std::vector<double> plain, tls, buffered, ratio, bufferedRatio;
    std::vector<double> plainServer, plainClient, tlsServer, tlsClient;
    // The modes alternate within a round, so a change in the machine's load tends to touch both
    // sides of a ratio.
    for (int r = 0; r < rounds; ++r) {
        plain.push_back(benchRound(PLAIN, l, path.c_str(), size, &kernel));
        plainServer.push_back(serverCpu);
        plainClient.push_back(clientCpu);
        tls.push_back(benchRound(TLS, l, path.c_str(), size, &kernel));
        tlsServer.push_back(serverCpu);
        tlsClient.push_back(clientCpu);
        ratio.push_back(tls.back() / plain.back());
        printf("round %d: plain %.0f MiB/s, TLS %.0f MiB/s (%s)", r + 1, plain.back(), tls.back(),
               kernel ? "kernel" : "buffered");
        // kernel was set by the TLS round just above; the buffered round sets it again, as does
        // the next TLS round.
        if (kernel) {
            buffered.push_back(benchRound(TLS_BUFFERED, l, path.c_str(), size, &kernel));
            bufferedRatio.push_back(buffered.back() / plain.back());
            printf(", TLS buffered %.0f MiB/s", buffered.back());
        }
        printf("\n");
    }
    // The ratio is the median of the rounds' own ratios, not the quotient of the two medians.
    // Plain 1000, 2000, 3000 and TLS 900, 1000, 2400 give 80%, where the medians would give 50%.
    printf("median of %d rounds, %zu MiB: plain %.0f MiB/s, TLS %.0f MiB/s, TLS / plain %.0f%%\n", rounds, mib,
           median(plain), median(tls), 100 * median(ratio));
    // Scaled to 100 MiB whatever the file size: 0.05 s for 200 MiB prints as 25 ms.
    printf("CPU ms per 100 MiB, server / client: plain %.0f / %.0f, TLS %.0f / %.0f\n",
           1000 * median(plainServer) * 100 / mib, 1000 * median(plainClient) * 100 / mib,
           1000 * median(tlsServer) * 100 / mib, 1000 * median(tlsClient) * 100 / mib);
    // Empty when no round used the kernel's TLS, and median can't take an empty list.
    if (!buffered.empty())
        printf("buffered TLS %.0f MiB/s, buffered / plain %.0f%%\n", median(buffered), 100 * median(bufferedRatio));
    close(l.fd);
    std::string clean = "rm -rf " + dir;
    return system(clean.c_str()) == 0 ? 0 : 1;
}
