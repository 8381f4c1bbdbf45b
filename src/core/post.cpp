#include "core/post.h"

#include <atomic>
#include <thread>

namespace {
std::atomic<WindowPoster> windowPoster{nullptr};
// Posts under way. The window removes the poster before it destroys what the
// poster posts to, so removal waits for the posts that already hold the old one.
std::atomic<int> postsInFlight{0};
}  // namespace

void setWindowPoster(WindowPoster poster) {
    windowPoster.store(poster);
    while (postsInFlight.load() != 0) std::this_thread::yield();
}

void postToWindow(uint32_t message, uintptr_t param1, uintptr_t param2) {
    // Counted before the poster is read: a removal that finds no post under way
    // has stored nullptr before any later post reads it (both sequentially consistent).
    postsInFlight.fetch_add(1);
    WindowPoster poster = windowPoster.load();
    if (poster != nullptr) poster(message, param1, param2);
    postsInFlight.fetch_sub(1);
}
