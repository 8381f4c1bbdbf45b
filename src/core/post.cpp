#include "core/post.h"

#include <atomic>

namespace {
std::atomic<WindowPoster> windowPoster{nullptr};
std::atomic<bool> clientDonePending{false};  // a UM_CLIENT_DONE is queued and not yet taken
}  // namespace

void setWindowPoster(WindowPoster poster) {
    windowPoster.store(poster);
    clientDonePending.store(false);
}

void postToWindow(uint32_t message, uintptr_t param1, uintptr_t param2) {
    WindowPoster poster = windowPoster.load();
    if (poster == nullptr) return;
    // The change that led here was made before the exchange; a pending message
    // is taken after it, so its handling sees that change.
    if (message == UM_CLIENT_DONE && clientDonePending.exchange(true)) return;
    poster(message, param1, param2);
}

void clientDoneTaken() { clientDonePending.store(false); }
