// Cost of one filter call (filterRun, the interpreter reading and running the
// macro file) on a thread that has run the interpreter before, and of the first
// call on a fresh thread: why Response threads are kept for the next connection.
//
//   filter_bench [calls, default 20000] [another filter file]
//
// Runs in a fresh folder under /tmp with a one-line filter, and then with the
// filter file given (bench/run_serving.sh gives the sample site's), asked for
// its top menu.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/state.h"
#include "net/transaction.h"
#include "request/filter.h"

namespace {

constexpr long CALL_LIMIT = 1000000;
constexpr int FRESH_THREADS = 20;

double threadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int callOnce(Transaction &t, const char *selector) {
    char result[FILTER_RESULT_SIZE];
    return filterRun(t, "10.0.0.5 70 17 10.0.0.77", selector, "", result);
}

void measure(const char *label, const char *selector, long calls) {
    double warmCpu = 0, warmWall = 0, freshWall = 0;
    int failures = 0;
    std::thread warm([&] {
        Transaction t;
        failures += callOnce(t, selector) < 0;
        auto start = std::chrono::steady_clock::now();
        double cpu0 = threadCpuSeconds();
        for (long i = 0; i < calls; ++i) failures += callOnce(t, selector) < 0;
        warmCpu = (threadCpuSeconds() - cpu0) / static_cast<double>(calls);
        warmWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(calls);
    });
    warm.join();
    for (int i = 0; i < FRESH_THREADS; ++i) {
        std::thread fresh([&] {
            Transaction t;
            auto start = std::chrono::steady_clock::now();
            failures += callOnce(t, selector) < 0;
            freshWall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
        fresh.join();
    }
    printf("%-28s warm thread %6.1f us/call (CPU %6.1f us)   first call on a fresh thread %6.1f us%s\n", label,
           warmWall * 1e6, warmCpu * 1e6, freshWall / FRESH_THREADS * 1e6, failures ? "  FAILURES" : "");
}

}  // namespace

int main(int argc, char **argv) {
    long calls = argc > 1 ? std::clamp(atol(argv[1]), 1L, CALL_LIMIT) : 20000;
    const std::filesystem::path given = argc > 2 ? std::filesystem::absolute(argv[2]) : std::filesystem::path();
    char pattern[] = "/tmp/vlfilter-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) return 1;
    std::ofstream("vlfilter.70") << "parse arg info, selector, search\n"
                                 << "return 'STRING Hello from the filter benchmark'\n";
    snprintf(serverState.filterName, sizeof serverState.filterName, "vlfilter.70");
    measure("one-line filter", "", calls);

    std::error_code failed;
    if (argc > 2) {
        std::filesystem::copy_file(given, "vlfilter.71", failed);
        snprintf(serverState.filterName, sizeof serverState.filterName, "vlfilter.71");
        if (!failed) measure("given filter, top menu", "", calls / 4 + 1);
    }
    std::filesystem::remove_all(pattern, failed);
    return 0;
}
