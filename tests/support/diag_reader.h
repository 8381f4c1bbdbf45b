// A diagnostic viewer for tests: owns a uniquely named queue for its lifetime and
// collects every element that arrives, on a thread of its own.
//
//   DiagReader reader;                                   // creates "/vltest-<pid>-<n>"
//   diagSetQueueNameForTest(reader.name().c_str());      // in-process, or
//   env: VELLARO_DIAG_QUEUE=<reader.name()>              // for a child process
//   ASSERT_TRUE(reader.waitForLine("requested"));
//   for (const DiagEntry &e : reader.lines()) ...        // e.length keeps its sign
//
// It sets nothing globally: pointing the server at the queue is the test's job.
// The queue is removed when the reader is destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mqueue.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One element as received.
struct DiagEntry {
    uint32_t requestCode = 0;  // calendar seconds when sent
    int32_t length = 0;        // as sent: text length + 1, negative for a bell line
    std::string text;          // the characters before the first NUL
    size_t bytes = 0;          // size of the message as received
};

class DiagReader {
public:
    // Creates a queue with a fresh name. ok() is false when it cannot be created.
    DiagReader();
    // Creates the queue under a given name (for a viewer that starts late).
    explicit DiagReader(std::string name);
    ~DiagReader();
    DiagReader(const DiagReader &) = delete;
    DiagReader &operator=(const DiagReader &) = delete;

    // A name no queue of this process has used yet ("/vltest-<pid>-<n>").
    static std::string freshName();

    bool ok() const { return queue != static_cast<mqd_t>(-1); }
    const std::string &name() const { return queueName; }

    // True once a line containing the text has arrived (at any time since the
    // start), false after the timeout.
    bool waitForLine(const std::string &substring,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once at least count elements have arrived, false after the timeout.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Everything received so far, in order of arrival.
    std::vector<DiagEntry> lines() const;
    std::vector<std::string> texts() const;

private:
    void collect();

    std::string queueName;
    mqd_t queue = static_cast<mqd_t>(-1);
    mutable std::mutex lock;
    std::condition_variable arrived;
    std::vector<DiagEntry> received;  // under lock
    bool stopping = false;            // under lock
    std::thread collector;
};
