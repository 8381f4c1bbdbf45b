// Audit records per second with 1, 4 and 16 writer threads: one write-through
// write per line against grouped writes. Every record is on disk when its
// auditRecord returns in both. Runs in a fresh folder under the working directory
// (the disk the server would write to).
//
//   audit_bench [seconds per run, default 1] [runs per figure, default 3]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "audit/audit.h"
#include "core/state.h"

namespace {

constexpr long RECORDS_PER_THREAD_LIMIT = 200000;  // bounds a run on a very fast disk

long countLines(const char *name) {
    std::ifstream in(name, std::ios::binary);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

// Records per second for one run; -1 when the file does not hold what was written.
double measure(AuditWriteMode mode, int threads, double seconds) {
    stateResetForTest();
    auditResetForTest();
    auditSetWriteMode(mode);
    unlink("vlaudit.70");
    if (openAudit() != 0) return -1;

    std::atomic<long> records{0};
    std::atomic<int> ready{0};
    std::atomic<bool> failed{false};
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            ++ready;
            while (ready.load() < threads) std::this_thread::yield();
            for (long r = 0; r < RECORDS_PER_THREAD_LIMIT && std::chrono::steady_clock::now() < deadline; ++r) {
                if (auditRecord("S %d /1/software/archive/selector-%d-%ld.txt", t + 1, t, r) != 0) {
                    failed = true;
                    return;
                }
                ++records;
            }
        });
    }
    for (std::thread &w : writers) w.join();
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    closeAudit();
    bool whole = !failed && countLines("vlaudit.70") == records + 1;  // and the day record
    unlink("vlaudit.70");
    return whole ? records / elapsed : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
    if (seconds <= 0 || seconds > 30 || runs < 1 || runs > 9) {
        fprintf(stderr, "usage: audit_bench [seconds 0..30] [runs 1..9]\n");
        return 2;
    }
    char folder[] = "audit-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr || chdir(folder) != 0) {
        perror("audit_bench");
        return 1;
    }

    printf("Audit records per second, median of %d runs of %.1f s (%u cores)\n\n", runs, seconds,
           std::thread::hardware_concurrency());
    printf("| threads | one write per line | grouped writes | ratio |\n");
    printf("|--------:|-------------------:|---------------:|------:|\n");
    int status = 0;
    for (int threads : {1, 4, 16}) {
        std::vector<double> each, grouped;
        for (int i = 0; i < runs; ++i) {
            each.push_back(measure(AUDIT_WRITE_EACH, threads, seconds));
            grouped.push_back(measure(AUDIT_WRITE_GROUPED, threads, seconds));
        }
        double e = median(each), g = median(grouped);
        if (e <= 0 || g <= 0) status = 1;
        printf("| %7d | %18.0f | %14.0f | %5.2f |\n", threads, e, g, e > 0 ? g / e : 0.0);
        fflush(stdout);
    }
    if (chdir("..") == 0) std::filesystem::remove_all(folder);
    if (status != 0) fprintf(stderr, "audit_bench: a run lost or failed records\n");
    return status;
}
