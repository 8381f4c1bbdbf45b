/*
 * Starts detached threads and lends each thread a small number from a shared table. startThread
 * passes the body and its argument in a heap block to the trampoline, which takes a number, runs
 * the body and gives the number back. The table is guarded by numberLock, while each thread keeps
 * its own number in a thread-local variable.
 */
#include "core/threads.h"

#include <mutex>
#include <new>
#include <vector>

namespace {

// Never destroyed: detached threads may still hand their numbers back while the
// process is exiting.
std::mutex &numberLock = *new std::mutex;
std::vector<bool> &numberInUse = *new std::vector<bool>;  // index = number; 0 is never handed out
thread_local int ownNumber = 0;

int acquireNumber() {
    std::lock_guard<std::mutex> hold(numberLock);
    // Entry 0 is marked as taken, so that 0 in ownNumber can mean that the thread has no number
    // yet.
    if (numberInUse.empty()) numberInUse.push_back(true);
    // Returned numbers are reused before the table grows: with 1 and 3 in use, the next thread
    // gets 2.
    for (size_t i = 1; i < numberInUse.size(); ++i) {
        if (!numberInUse[i]) {
            numberInUse[i] = true;
            return static_cast<int>(i);
        }
    }
    numberInUse.push_back(true);
    return static_cast<int>(numberInUse.size() - 1);
}

struct ThreadStart {
    void (*body)(void *);
    void *arg;
};

void *threadTrampoline(void *p) {
    ThreadStart start = *static_cast<ThreadStart *>(p);
    // The block is copied and freed before the body runs, so it is not held for the thread's life.
    delete static_cast<ThreadStart *>(p);
    currentThreadNumber();
    start.body(start.arg);
    releaseThreadNumber();
    return nullptr;
}

}  // namespace

int currentThreadNumber() {
    if (ownNumber == 0) ownNumber = acquireNumber();
    return ownNumber;
}

void releaseThreadNumber() {
    if (ownNumber == 0) return;
    std::lock_guard<std::mutex> hold(numberLock);
    numberInUse[static_cast<size_t>(ownNumber)] = false;
    ownNumber = 0;
}

int startThread(void (*body)(void *), void *arg, size_t stackSize) {
    ThreadStart *start = new (std::nothrow) ThreadStart{body, arg};
    if (start == nullptr) return -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete start;
        return -1;
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_attr_setstacksize(&attr, stackSize);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, threadTrampoline, start);
    pthread_attr_destroy(&attr);
    // The new thread owns start only if it was created; otherwise it must be freed here.
    if (rc != 0) {
        delete start;
        return -1;
    }
    return 0;
}
