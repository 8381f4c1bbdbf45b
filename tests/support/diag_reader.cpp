/*
 * Creates a POSIX message queue and drains it on a thread of its own into a list of entries. The
 * constructor starts the thread once the queue is open; the thread sleeps in poll, empties the
 * queue, and wakes the waiting callers after each entry. List and stop flag are shared under one
 * mutex, and callers get copies.
 */
#include "diag_reader.h"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/diag.h"

namespace {

// Atomic, so that readers made on several threads get different numbers; the pid in the name
// separates test processes.
std::atomic<int> nameCounter{0};

// How long the collector sleeps between looks at the stop request.
constexpr int COLLECT_POLL_MS = 20;

}  // namespace

std::string DiagReader::freshName() {
    return "/vltest-" + std::to_string(getpid()) + "-" + std::to_string(nameCounter.fetch_add(1));
}

DiagReader::DiagReader() : DiagReader(freshName()) {}

DiagReader::DiagReader(std::string name) : queueName(std::move(name)) {
    mq_attr attr{};
    attr.mq_maxmsg = DIAG_QUEUE_DEPTH;
    attr.mq_msgsize = sizeof(DiagElement);
    // O_EXCL refuses a name that exists already, so two readers cannot share a queue. O_NONBLOCK
    // lets the drain loop end when the queue is empty.
    queue = mq_open(queueName.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
    if (ok()) collector = std::thread([this] { collect(); });
}

DiagReader::~DiagReader() {
    if (!ok()) return;
    {
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    // The thread uses the descriptor, so it must be gone before the queue is closed.
    collector.join();
    mq_close(queue);
    mq_unlink(queueName.c_str());
}

void DiagReader::collect() {
    char buffer[sizeof(DiagElement)];
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (stopping) return;
        }
        pollfd ready{queue, POLLIN, 0};
        if (poll(&ready, 1, COLLECT_POLL_MS) <= 0) continue;
        for (;;) {
            ssize_t n = mq_receive(queue, buffer, sizeof buffer, nullptr);
            if (n < 0) break;  // EAGAIN: drained
            DiagEntry entry;
            entry.bytes = static_cast<size_t>(n);
            // A message shorter than the header is still recorded, with just its size set.
            if (n >= DIAG_ELEMENT_HEADER) {
                memcpy(&entry.requestCode, buffer, 4);
                memcpy(&entry.length, buffer + 4, 4);
                const char *text = buffer + DIAG_ELEMENT_HEADER;
                // The search for the NUL is bounded by the bytes received, so a text without one
                // ends with the message.
                entry.text.assign(text, strnlen(text, static_cast<size_t>(n - DIAG_ELEMENT_HEADER)));
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                received.push_back(std::move(entry));
            }
            arrived.notify_all();
        }
    }
}

bool DiagReader::waitForLine(const std::string &substring, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock);
    return arrived.wait_for(hold, timeout, [&] {
        // Looks through the whole list on each wake-up, so earlier lines count too.
        for (const DiagEntry &e : received)
            if (e.text.find(substring) != std::string::npos) return true;
        return false;
    });
}

bool DiagReader::waitForCount(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock);
    return arrived.wait_for(hold, timeout, [&] { return received.size() >= count; });
}

std::vector<DiagEntry> DiagReader::lines() const {
    std::lock_guard<std::mutex> hold(lock);
    return received;
}

std::vector<std::string> DiagReader::texts() const {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    for (const DiagEntry &e : received) out.push_back(e.text);
    return out;
}
