// The poster the window installs, and its removal at the end of the program.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/post.h"

namespace {

std::atomic<bool> posterEntered{false};
std::atomic<bool> posterReleased{false};
std::atomic<int> delivered{0};

void slowPoster(uint32_t, uintptr_t, uintptr_t) {
    posterEntered = true;
    while (!posterReleased) std::this_thread::yield();
    ++delivered;
}

}  // namespace

// The window removes its poster and then destroys the window: the removal must
// not return while another thread is still inside the old poster.
TEST(PostToWindow, RemovalWaitsForPostsUnderWay) {
    setWindowPoster(slowPoster);
    std::thread sender([] { postToWindow(UM_REFRESH); });
    while (!posterEntered) std::this_thread::yield();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        setWindowPoster(nullptr);
        removed = true;
    });
    // Only a removal that does not wait can be done by now; a slow machine can
    // make this pass wrongly, never fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(removed);
    posterReleased = true;
    remover.join();
    sender.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(delivered, 1);

    postToWindow(UM_REFRESH);  // nothing installed: dropped
    EXPECT_EQ(delivered, 1);
}
