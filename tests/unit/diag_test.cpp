// The diagnostic channel through real POSIX queues: line composition, the
// element format, results, per-thread lines, viewers that come and go, a full
// queue; and the window-message names.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fcntl.h>
#include <functional>
#include <mqueue.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/diag.h"
#include "core/text.h"
#include "core/threads.h"
#include "diag_reader.h"

namespace {

// Runs fn on a thread of its own, which hands its thread number back at the end.
void onOwnThread(const std::function<void()> &fn) {
    std::thread t([&] {
        fn();
        releaseThreadNumber();
    });
    t.join();
}

struct Expected {
    std::string text;
    int32_t length;
};

// Every test starts with an empty line table and ends pointing the channel back
// at its normal name.
class DiagChannel : public ::testing::Test {
protected:
    void SetUp() override { diagForgetLinesForTest(); }
    void TearDown() override {
        diagSetQueueNameForTest(nullptr);
        diagForgetLinesForTest();
    }

    // Sends a marker line and waits for it, so that everything sent before it has
    // been collected; returns what came before the marker.
    static std::vector<DiagEntry> settle(DiagReader &reader) {
        EXPECT_GT(diagPrintf("--end--\n"), 0);
        EXPECT_TRUE(reader.waitForLine("--end--"));
        std::vector<DiagEntry> got = reader.lines();
        if (!got.empty()) got.pop_back();
        return got;
    }
};

std::vector<std::string> textsOf(const std::vector<DiagEntry> &entries) {
    std::vector<std::string> out;
    for (const DiagEntry &e : entries) out.push_back(e.text);
    return out;
}

TEST_F(DiagChannel, ComposesLines) {
    const std::string a100(100, 'a');
    const struct {
        const char *name;
        std::vector<std::string> calls;
        std::vector<Expected> lines;
    } cases[] = {
        {"partial line waits for the next call", {"abc", "def\n"}, {{"abcdef", 7}}},
        {"long text wraps at 101 columns", {std::string(250, 'x') + "\n"},
         {{std::string(101, 'x'), 102}, {std::string(101, 'x'), 102}, {std::string(48, 'x'), 49}}},
        {"exactly 101 columns, then the newline ends an empty line", {std::string(101, 'w') + "\n"},
         {{std::string(101, 'w'), 102}, {"", 1}}},
        {"carriage return overwrites, length kept", {"abcd\rXY\n"}, {{"XYcd", 5}}},
        {"tab from column 0", {"\tX\n"}, {{"     X", 7}}},
        {"tab from column 5", {"abcde\tX\n"}, {{"abcde     X", 12}}},
        {"tab at column 100 writes one blank and ends the line", {a100 + "\tZ\n"},
         {{a100 + " ", 102}, {"Z", 2}}},
        {"tab after carriage return writes nothing", {"ab\tcd\rX\tY\n"}, {{"Xb   Yd", 8}}},
        {"bell makes only its own line negative", {"ri\ang\n", "next\n"}, {{"ring", -5}, {"next", 5}}},
        {"newline alone", {"\n"}, {{"", 1}}},
        {"form feed ends a line, vertical tab is ignored", {"a\fb\v\n"}, {{"a", 2}, {"b", 2}}},
        {"backspace", {"abc\b\bX\n"}, {{"aXc", 4}}},
        {"backspace from column 0 moves to column 1 over a blank", {"abc\n", "\b\bY\n"},
         {{"abc", 4}, {" Y", 3}}},
        {"tab after a backspace from column 0 leaves no hole", {"abc\n", "\b\tX\n"},
         {{"abc", 4}, {"     X", 7}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        diagForgetLinesForTest();
        DiagReader reader;
        ASSERT_TRUE(reader.ok());
        diagSetQueueNameForTest(reader.name().c_str());
        for (const std::string &call : c.calls)
            EXPECT_EQ(diagPrintf("%s", call.c_str()), static_cast<int>(call.size()));
        std::vector<DiagEntry> got = settle(reader);
        ASSERT_EQ(got.size(), c.lines.size()) << ::testing::PrintToString(textsOf(got));
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].text, c.lines[i].text) << "line " << i;
            EXPECT_EQ(got[i].length, c.lines[i].length) << "line " << i;
            // Only the header and the text with its NUL travel.
            EXPECT_EQ(got[i].bytes, static_cast<size_t>(DIAG_ELEMENT_HEADER + std::abs(c.lines[i].length)));
        }
    }
}

TEST_F(DiagChannel, ElementCarriesTheCalendarTime) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());
    setCalendarSourceForTest([] { return static_cast<time_t>(1234567890); });
    diagPrintf("timed\n");
    setCalendarSourceForTest(nullptr);
    ASSERT_TRUE(reader.waitForLine("timed"));
    EXPECT_EQ(reader.lines().at(0).requestCode, 1234567890u);
}

TEST_F(DiagChannel, ResultsCountTheFormattedText) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());

    // 600 characters are cut to 500: four full lines go out, 96 wait.
    EXPECT_EQ(diagPrintf("%s", std::string(600, 'c').c_str()), 500);
    EXPECT_EQ(diagPrintf("%d\n", 42), 3);
    // A NUL ends the text, but the result still counts what was formatted.
    EXPECT_EQ(diagPrintf("ab%ccd\n", 0), 6);
    EXPECT_EQ(diagPrintf("\n"), 1);
    // A conversion the formatter cannot do: its result minus 1000.
    const wchar_t unconvertible[] = {static_cast<wchar_t>(0xD800), 0};
    EXPECT_EQ(diagPrintf("%ls", unconvertible), -1 - 1000);

    std::vector<DiagEntry> got = settle(reader);
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].text, std::string(101, 'c'));
    EXPECT_EQ(got[4].text, std::string(96, 'c') + "42");
    EXPECT_EQ(got[5].text, "ab");
}

TEST_F(DiagChannel, NoViewerCostsNothingAndALateViewerIsNoticed) {
    const std::string name = DiagReader::freshName();
    diagSetQueueNameForTest(name.c_str());

    // No queue: nothing is formatted and no line comes into being, on any thread.
    EXPECT_EQ(diagPrintf("early\n"), 0);
    EXPECT_EQ(diagPrintf("partial"), 0);
    for (int i = 0; i < 3; ++i) onOwnThread([] { EXPECT_EQ(diagPrintf("thread %d\n", 1), 0); });
    EXPECT_EQ(diagForgetLinesForTest(), 0);

    {
        DiagReader viewer(name);
        ASSERT_TRUE(viewer.ok());
        EXPECT_EQ(diagPrintf("late\n"), 5);
        EXPECT_EQ(textsOf(settle(viewer)), std::vector<std::string>{"late"});
        EXPECT_EQ(diagPrintf("kept"), 4);
    }

    // The viewer went away: the partial line stays, calls do nothing meanwhile,
    // and the next viewer receives the completed line.
    EXPECT_EQ(diagPrintf("lost\n"), 0);
    DiagReader again(name);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(diagPrintf(" line\n"), 6);
    EXPECT_EQ(textsOf(settle(again)), std::vector<std::string>{"kept line"});
    EXPECT_EQ(diagForgetLinesForTest(), 1);
}

TEST_F(DiagChannel, QueueThatCannotBeOpened) {
    const std::string tooLong = "/" + std::string(300, 'q');
    diagSetQueueNameForTest(tooLong.c_str());
    EXPECT_EQ(diagPrintf("x\n"), DIAG_OPEN_FAILED);
    EXPECT_EQ(diagForgetLinesForTest(), 0);
}

// Each thread composes in its own line; a later thread with the same number
// carries on with what an ended one left.
TEST_F(DiagChannel, LinesArePerThreadAndOutliveTheirThread) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());

    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    auto waitStep = [&](int s) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return step == s; });
    };
    auto nextStep = [&] {
        std::lock_guard<std::mutex> hold(m);
        ++step;
        cv.notify_all();
    };
    std::thread a([&] {
        diagPrintf("A1 ");
        nextStep();
        waitStep(2);
        diagPrintf("A2\n");
        releaseThreadNumber();
    });
    std::thread b([&] {
        waitStep(1);
        diagPrintf("B1 ");
        diagPrintf("B2\n");
        nextStep();
        releaseThreadNumber();
    });
    a.join();
    b.join();

    int firstNumber = 0, secondNumber = -1;
    onOwnThread([&] {
        firstNumber = currentThreadNumber();
        diagPrintf("left ");
    });
    onOwnThread([&] {
        secondNumber = currentThreadNumber();
        diagPrintf("over\n");
    });
    ASSERT_EQ(firstNumber, secondNumber);  // the lowest free number is handed out again

    EXPECT_EQ(textsOf(settle(reader)), (std::vector<std::string>{"B1 B2", "A1 A2", "left over"}));
}

TEST_F(DiagChannel, ThreadsNumberedBeyondTheTableWriteNothing) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());

    // Hold thread numbers until one of 55 or more is reached.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread> holders;
    std::atomic<int> highest{0};
    int result = -99;
    for (int i = 0; i < 120 && highest.load() < DIAG_LINE_SLOTS; ++i) {
        std::atomic<bool> numbered{false};
        holders.emplace_back([&] {
            int n = currentThreadNumber();
            if (n >= DIAG_LINE_SLOTS) result = diagPrintf("beyond %d\n", n);
            highest.store(n);
            numbered.store(true);
            std::unique_lock<std::mutex> hold(m);
            cv.wait(hold, [&] { return release; });
            hold.unlock();
            releaseThreadNumber();
        });
        while (!numbered.load()) std::this_thread::yield();
    }
    {
        std::lock_guard<std::mutex> hold(m);
        release = true;
    }
    cv.notify_all();
    for (std::thread &t : holders) t.join();

    ASSERT_GE(highest.load(), DIAG_LINE_SLOTS);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(settle(reader).empty());
}

// A full queue fails the send; the line is kept (growing with what follows) and
// goes out with the next send that succeeds, never past its last column.
TEST_F(DiagChannel, FullQueueKeepsTheLine) {
    const std::string name = DiagReader::freshName();
    mq_attr attr{};
    attr.mq_maxmsg = 1;
    attr.mq_msgsize = sizeof(DiagElement);
    mqd_t q = mq_open(name.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600, &attr);
    ASSERT_NE(q, static_cast<mqd_t>(-1)) << strerror(errno);
    diagSetQueueNameForTest(name.c_str());
    auto receive = [&] {
        DiagElement e{};
        ssize_t n = mq_receive(q, reinterpret_cast<char *>(&e), sizeof e, nullptr);
        return n > 0 ? std::string(e.text) : std::string("<none>");
    };

    EXPECT_EQ(diagPrintf("one\n"), 4);
    EXPECT_EQ(diagPrintf("two\n"), DIAG_SEND_FAILED);
    EXPECT_EQ(diagPrintf("more\n"), DIAG_SEND_FAILED);
    EXPECT_EQ(receive(), "one");
    EXPECT_EQ(diagPrintf(" three\n"), 7);
    EXPECT_EQ(receive(), "twomore three");

    // A line that filled all 101 columns while the queue was full.
    EXPECT_EQ(diagPrintf("block\n"), 6);
    EXPECT_EQ(diagPrintf("%s", std::string(150, 'f').c_str()), DIAG_SEND_FAILED);
    EXPECT_EQ(diagPrintf("xy\n"), DIAG_SEND_FAILED);
    EXPECT_EQ(receive(), "block");
    EXPECT_EQ(diagPrintf("xy\n"), DIAG_SEND_FAILED);  // the waiting line went, "xy" found the queue full
    EXPECT_EQ(receive(), std::string(101, 'f'));
    EXPECT_EQ(diagPrintf("\n"), 1);
    EXPECT_EQ(receive(), "xy");

    mq_close(q);
    mq_unlink(name.c_str());
}

// Many threads at once: every line arrives whole and in its thread's order.
TEST_F(DiagChannel, ConcurrentThreadsNeverMixLines) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());
    constexpr int THREADS = 8;
    constexpr int LINES = 40;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) {
                diagPrintf("writer %d ", t);
                // The queue holds only ten elements: a failed send keeps the line,
                // and a bare newline sends it again.
                int rc = diagPrintf("line %d\n", i);
                for (int tries = 0; rc < 0 && tries < 2000; ++tries) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    rc = diagPrintf("\n");
                }
                EXPECT_GE(rc, 0);
            }
            releaseThreadNumber();
        });
    }
    for (std::thread &w : writers) w.join();
    std::vector<DiagEntry> got = settle(reader);
    ASSERT_EQ(got.size(), static_cast<size_t>(THREADS * LINES));
    std::vector<int> nextLine(THREADS, 0);
    for (const DiagEntry &e : got) {
        int t = -1, i = -1;
        char tail = 0;
        ASSERT_EQ(sscanf(e.text.c_str(), "writer %d line %d%c", &t, &i, &tail), 2) << e.text;
        ASSERT_TRUE(t >= 0 && t < THREADS) << e.text;
        EXPECT_EQ(i, nextLine[t]++) << e.text;
    }
}

TEST(WindowMessageName, NamesAndRanges) {
    const struct {
        uint32_t message;
        const char *name;
    } cases[] = {
        {0x0000, "WM_NULL"},
        {0x0003, "WM_OTHERWINDOWDESTROYED"},
        {0x000E, "WM_?000e"},
        {0x0023, "WM_PAINT"},
        {0x0029, "WM_CLOSE"},
        {0x0054, "WM_?0054 Reserved"},
        {0x005A, "WM_?005a Reserved"},
        {0x0074, "WM_BUTTON2DOWN"},
        {0x007C, "WM_JOURNALNOTIFY"},
        {0x007D, "?? Unknown message 7d"},
        {0x009F, "?? Unknown message 9f"},
        {0x00A0, "DDE message a0"},
        {0x00A3, "DDE message a3"},
        {0x00AF, "DDE message af"},
        {0x00B0, "?? Unknown message b0"},
        {0x0EFF, "?? Unknown message eff"},
        {0x0F00, "Help manager message f00"},
        {0x0F12, "Help manager message f12"},
        {0x0FFF, "Help manager message fff"},
        {0x1000, "User message 0"},
        {0x100A, "User message 10"},
        {0x100D, "User message 13"},
        {0x1000 + 516, "User message 516"},
    };
    for (const auto &c : cases) EXPECT_STREQ(windowMessageName(c.message), c.name) << std::hex << c.message;
}

// The table is positional: an unnamed entry carries its own number, so a
// missing or extra entry anywhere shows up as a wrong number.
TEST(WindowMessageName, UnnamedEntriesCarryTheirNumber) {
    for (uint32_t n = 0; n <= 0x7C; ++n) {
        const char *name = windowMessageName(n);
        ASSERT_LT(strlen(name), 24u);
        ASSERT_EQ(strncmp(name, "WM_", 3), 0) << name;
        if (name[3] == '?') {
            char expected[16];
            snprintf(expected, sizeof expected, "WM_?%04x", n);
            EXPECT_EQ(strncmp(name, expected, 8), 0) << name;
        }
    }
}

}  // namespace
