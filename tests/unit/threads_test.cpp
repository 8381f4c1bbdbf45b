// Small thread numbers: the lowest free number at a thread's start, freed at its end.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/threads.h"

namespace {

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int started = 0;
    bool release = false;
    std::vector<int> numbers;
};

void holdNumber(void *p) {
    Gate &g = *static_cast<Gate *>(p);
    std::unique_lock<std::mutex> hold(g.lock);
    g.numbers.push_back(currentThreadNumber());
    ++g.started;
    g.changed.notify_all();
    g.changed.wait(hold, [&] { return g.release; });
    releaseThreadNumber();  // hand it back now, so the test need not guess when the thread ends
    --g.started;
    g.changed.notify_all();
}

void startAndWait(Gate &g, int count) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(startThread(holdNumber, &g, SERVICE_STACK_SIZE), 0);
    std::unique_lock<std::mutex> hold(g.lock);
    g.changed.wait(hold, [&] { return g.started == count; });
}

void releaseAll(Gate &g) {
    std::unique_lock<std::mutex> hold(g.lock);
    g.release = true;
    g.changed.notify_all();
    g.changed.wait(hold, [&] { return g.started == 0; });
}

}  // namespace

TEST(ThreadNumbers, DistinctWhileAliveAndReusedAfterwards) {
    int own = currentThreadNumber();
    EXPECT_EQ(currentThreadNumber(), own);  // stable for the thread's life

    Gate first;
    startAndWait(first, 8);
    std::set<int> distinct(first.numbers.begin(), first.numbers.end());
    EXPECT_EQ(distinct.size(), 8u);
    EXPECT_EQ(distinct.count(own), 0u);
    releaseAll(first);

    Gate second;
    startAndWait(second, 8);
    std::set<int> again(second.numbers.begin(), second.numbers.end());
    EXPECT_EQ(again, distinct);  // the lowest free numbers are the ones just freed
    releaseAll(second);
}

TEST(ThreadNumbers, StackSizeIsHonoured) {
    // The thread must get at least the stack it asked for. Asked, not touched: under the
    // thread sanitizer the runtime's own thread-local block lives at the top of each stack,
    // so how much of it a body can use differs from build to build.
    static std::atomic<size_t> seen{0};
    auto measure = [](void *) {
        pthread_attr_t attr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &size);
            pthread_attr_destroy(&attr);
        }
        seen = size == 0 ? 1 : size;
    };
    ASSERT_EQ(startThread(measure, nullptr, RESPONSE_STACK_SIZE), 0);
    for (int i = 0; i < 200 && seen == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(seen.load(), RESPONSE_STACK_SIZE);

    pthread_attr_t plain;  // and not the default, which is far larger
    size_t defaultSize = 0;
    ASSERT_EQ(pthread_attr_init(&plain), 0);
    pthread_attr_getstacksize(&plain, &defaultSize);
    pthread_attr_destroy(&plain);
    EXPECT_LT(seen.load(), defaultSize);
}
