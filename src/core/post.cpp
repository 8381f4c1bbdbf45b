#include "core/post.h"

#include <atomic>

namespace {
std::atomic<WindowPoster> windowPoster{nullptr};
std::atomic<bool> clientsChangedPending{false};  // a UM_CLIENTS_CHANGED is queued and not yet taken
}  // namespace

void setWindowPoster(WindowPoster poster) {
    windowPoster.store(poster);
    clientsChangedPending.store(false);
}

void postToWindow(uint32_t message, uintptr_t param1, uintptr_t param2) {
    WindowPoster poster = windowPoster.load();
    if (poster == nullptr) return;
    // The change that led here was made before the exchange; a pending message
    // is taken after it, so its handling sees that change.
    if (message == UM_CLIENTS_CHANGED && clientsChangedPending.exchange(true)) return;
    poster(message, param1, param2);
}

void clientsChangedTaken() { clientsChangedPending.store(false); }
