#include "core/post.h"

#include <atomic>

namespace {
std::atomic<WindowPoster> windowPoster{nullptr};
}

void setWindowPoster(WindowPoster poster) { windowPoster.store(poster); }

void postToWindow(uint32_t message, uintptr_t param1, uintptr_t param2) {
    WindowPoster poster = windowPoster.load();
    if (poster != nullptr) poster(message, param1, param2);
}
