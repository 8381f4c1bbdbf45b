// The viewer program: owns its queue, shows what this process writes through
// the diagnostic channel, and cleans up after itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mqueue.h>
#include <regex>
#include <string>
#include <thread>

#include "child_process.h"
#include "core/diag.h"
#include "diag_reader.h"

namespace {

bool queueExists(const std::string &name) {
    mqd_t q = mq_open(name.c_str(), O_WRONLY | O_NONBLOCK);
    if (q == static_cast<mqd_t>(-1)) return errno != ENOENT;
    mq_close(q);
    return true;
}

// Writes a line, waiting for room while the viewer drains the queue.
void writeLine(const char *text) {
    int rc = diagPrintf("%s\n", text);
    for (int tries = 0; rc < 0 && tries < 2000; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rc = diagPrintf("\n");
    }
    EXPECT_GE(rc, 0) << text;
}

class Viewer : public ::testing::Test {
protected:
    void TearDown() override { diagSetQueueNameForTest(nullptr); }
};

TEST_F(Viewer, ShowsLinesAndRemovesItsQueue) {
    const std::string name = DiagReader::freshName();
    ChildProcess viewer;
    // The name comes from the environment, as the server's does.
    ASSERT_TRUE(viewer.start(VLDIAG_BINARY, {}, {std::string(DIAG_QUEUE_ENV) + "=" + name}));
    ASSERT_TRUE(viewer.waitForErrors("reading " + name));
    ASSERT_TRUE(queueExists(name));
    diagSetQueueNameForTest(name.c_str());

    writeLine("hello viewer");
    writeLine("ring\a bell");
    writeLine("esc\x1b[2J clear");
    writeLine("csi\x9b" "2J c1 \xc2\x9b" "2J utf8 \xc3\xa9 kept");
    // A burst larger than the queue: the viewer drains it while it is written.
    for (int i = 0; i < 200; ++i) writeLine(("burst " + std::to_string(i)).c_str());
    ASSERT_TRUE(viewer.waitForOutput("burst 199\n"));

    const std::string out = viewer.output();
    EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-6][0-9]  hello viewer\n"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n[0-9:]{8}! ring bell\n"))) << out;
    EXPECT_NE(out.find("  esc\\x1b[2J clear\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  csi\\x9b2J c1 \\xc2\\x9b2J utf8 \xc3\xa9 kept\n"), std::string::npos) << out;
    size_t at = 0;
    for (int i = 0; i < 200; ++i) {
        at = out.find("  burst " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << "burst " << i << " missing or out of order";
    }

    ASSERT_TRUE(viewer.sendSignal(SIGTERM));
    EXPECT_EQ(viewer.waitExit(), 0);
    EXPECT_FALSE(queueExists(name));
}

TEST_F(Viewer, RefusesAnExistingQueueUnlessReplacing) {
    DiagReader stale;  // stands for a queue a dead viewer left behind
    ASSERT_TRUE(stale.ok());
    {
        ChildProcess second;
        ASSERT_TRUE(second.start(VLDIAG_BINARY, {"--queue", stale.name()}));
        EXPECT_EQ(second.waitExit(), 1);
        EXPECT_NE(second.errors().find("already exists"), std::string::npos) << second.errors();
        EXPECT_NE(second.errors().find("--replace"), std::string::npos) << second.errors();
    }
    ChildProcess replacing;
    ASSERT_TRUE(replacing.start(VLDIAG_BINARY, {"--queue", stale.name(), "--replace"}));
    ASSERT_TRUE(replacing.waitForErrors("reading " + stale.name()));
    diagSetQueueNameForTest(stale.name().c_str());
    writeLine("to the new viewer");
    EXPECT_TRUE(replacing.waitForOutput("  to the new viewer\n"));
    ASSERT_TRUE(replacing.sendSignal(SIGINT));
    EXPECT_EQ(replacing.waitExit(), 0);
    EXPECT_FALSE(queueExists(stale.name()));
}

TEST_F(Viewer, HelpAndBadOptions) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{"--help"}, 0, "Usage: vldiag"},
        {{"--version"}, 0, "vldiag 1.00\n"},
        {{"--queue"}, 2, "incomplete option"},
        {{"--bogus"}, 2, "unknown"},
        {{"--queue", "no-slash"}, 2, "a queue name is"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        ChildProcess viewer;
        ASSERT_TRUE(viewer.start(VLDIAG_BINARY, c.args));
        EXPECT_EQ(viewer.waitExit(), c.status);
        EXPECT_NE((viewer.output() + viewer.errors()).find(c.text), std::string::npos)
            << viewer.output() << viewer.errors();
    }
}

}  // namespace
