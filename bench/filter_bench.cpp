// Cost of one filter call, side by side in one run:
//  - in-process: the interpreter on the calling thread reading the macro file by
//    name for every call, as the server did before its filter workers (RexxStart
//    with the output exit, on a thread that has run the interpreter before);
//  - worker: the server's call through its worker process (filterRun), end to
//    end: the request over the socket, the program kept parsed in the worker, the
//    open-stream guard, the answer back;
//  - and the cost of starting a worker, which a worker pays once per
//    filterWorkerRecycleCalls() calls.
//
//   filter_bench [calls, default 20000] [another filter file]
//
// Runs in a fresh folder under /tmp with a one-line filter, and then with the
// filter file given (bench/run_serving.sh gives the sample site's), asked for its
// top menu. Needs vlworker beside it in the build (or VELLARO_WORKER).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#define INCL_RXSYSEXIT
#include <rexxsaa.h>

#include "core/state.h"
#include "net/transaction.h"
#include "request/filter.h"
#include "request/filter_worker.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long CALL_LIMIT = 1000000;
constexpr int WORKER_STARTS = 50;

LONG APIENTRY quietExit(LONG, LONG, PEXIT) { return RXEXIT_HANDLED; }

// The call as the server made it in-process: by file name, read and parsed each time.
int inProcessCall(const char *selector) {
    RXSTRING args[3];
    MAKERXSTRING(args[0], const_cast<char *>("10.0.0.5 70 17 10.0.0.77"), 24);
    MAKERXSTRING(args[1], const_cast<char *>(selector), strlen(selector));
    MAKERXSTRING(args[2], const_cast<char *>(""), 0);
    RXSYSEXIT exits[2] = {{const_cast<char *>("BENCHSIO"), RXSIO}, {nullptr, RXENDLST}};
    SHORT returnCode = 0;
    RXSTRING answer;
    MAKERXSTRING(answer, nullptr, 0);
    long rc = RexxStart(3, args, "./vlfilter.70", nullptr, "VELLARO", RXSUBROUTINE, exits, &returnCode, &answer);
    if (answer.strptr != nullptr) RexxFreeMemory(answer.strptr);
    return static_cast<int>(rc);
}

double microsPerCall(Clock::duration d, long calls) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(calls);
}

void measure(const char *label, const char *selector, long calls) {
    int failures = 0;
    for (int i = 0; i < 100; ++i) failures += inProcessCall(selector) < 0;
    auto start = Clock::now();
    for (long i = 0; i < calls; ++i) failures += inProcessCall(selector) < 0;
    double inProcess = microsPerCall(Clock::now() - start, calls);

    Transaction t;
    FilterWorker w;
    FilterFailure failure;
    char result[FILTER_RESULT_SIZE];
    for (int i = 0; i < 100; ++i)
        failures += filterRun(t, w, "10.0.0.5 70 17 10.0.0.77", selector, "", result, &failure) < 0;
    start = Clock::now();
    for (long i = 0; i < calls; ++i) {
        // Replaced as the server replaces it, so the start's cost is included.
        if (w.calls >= filterWorkerRecycleCalls()) filterWorkerStop(w);
        failures += filterRun(t, w, "10.0.0.5 70 17 10.0.0.77", selector, "", result, &failure) < 0;
    }
    double throughWorker = microsPerCall(Clock::now() - start, calls);
    filterWorkerStop(w);

    // A start and a first call on a fresh worker.
    std::vector<double> starts;
    for (int i = 0; i < WORKER_STARTS; ++i) {
        auto s = Clock::now();
        failures += filterRun(t, w, "10.0.0.5 70 17 10.0.0.77", selector, "", result, &failure) < 0;
        starts.push_back(microsPerCall(Clock::now() - s, 1));
        filterWorkerStop(w);
    }
    std::sort(starts.begin(), starts.end());

    printf("%-22s in-process %7.1f us   worker %7.1f us   ratio %.2f   fresh worker's first call %6.0f us%s\n",
           label, inProcess, throughWorker, throughWorker / inProcess, starts[starts.size() / 2],
           failures ? "   (some calls FAILED)" : "");
}

}  // namespace

int main(int argc, char **argv) {
    long calls = argc > 1 ? std::clamp(atol(argv[1]), 100L, CALL_LIMIT) : 20000;
    std::string other;
    if (argc > 2) other = std::filesystem::absolute(argv[2]).string();
    if (getenv("VELLARO_WORKER") == nullptr) {
        std::string beside = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "vlworker";
        setenv("VELLARO_WORKER", beside.c_str(), 1);
    }

    char pattern[] = "/tmp/vlfilterbench-XXXXXX";
    if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) return 1;
    snprintf(serverState.filterName, sizeof serverState.filterName, "vlfilter.70");
    RexxRegisterExitExe("BENCHSIO", quietExit, nullptr);

    std::ofstream("vlfilter.70") << "return 'STRING hello'\n";
    measure("one-line filter", "", calls);
    if (!other.empty()) {
        std::filesystem::copy_file(other, "vlfilter.70", std::filesystem::copy_options::overwrite_existing);
        measure("given filter", "", calls / 4);
    }
    if (chdir("/") == 0) std::filesystem::remove_all(pattern);
    return 0;
}
