#include "net/admission.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// Never destroyed: Response threads may still end clients while the process exits.
std::mutex &admissionLock = *new std::mutex;
std::condition_variable &clientEnded = *new std::condition_variable;
std::atomic<uint64_t> endCount{0};  // changed under admissionLock

}  // namespace

uint64_t admissionMark() { return endCount.load(); }

void admissionWait(uint64_t mark, uint32_t ms) {
    std::unique_lock<std::mutex> hold(admissionLock);
    clientEnded.wait_for(hold, std::chrono::milliseconds(ms), [mark] { return endCount.load() != mark; });
}

void admissionWake() {
    {
        std::lock_guard<std::mutex> hold(admissionLock);
        endCount.fetch_add(1);
    }
    clientEnded.notify_one();
}
