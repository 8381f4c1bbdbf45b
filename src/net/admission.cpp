#include "net/admission.h"

#include <atomic>
#include <cerrno>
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

AcceptFailure acceptFailureKind(int error) {
    switch (error) {
    // Another thread took the connection; a peer that gave up while waiting in
    // the backlog; the network errors Linux passes on from a pending connection.
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return ACCEPT_AGAIN;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return ACCEPT_SHORTAGE;
    // A listening socket shut down because the server is closing.
    case EINVAL:
        return ACCEPT_AGAIN;
    default:
        return ACCEPT_FATAL;
    }
}
