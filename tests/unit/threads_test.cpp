// Small thread numbers: the lowest free number at a thread's start, freed at its end.
#include <gtest/gtest.h>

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
    // A body that touches most of a large stack must run on a Response-sized stack.
    static std::atomic<bool> done{false};
    auto deep = [](void *) {
        volatile char block[RESPONSE_STACK_SIZE * 3 / 4];
        block[0] = 1;
        block[sizeof block - 1] = 1;
        done = block[0] == 1;
    };
    ASSERT_EQ(startThread(deep, nullptr, RESPONSE_STACK_SIZE), 0);
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
}
