// The option words as the real program reads them: each word's echo on the
// diagnostic channel, seen by a test viewer, and a clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "diag_reader.h"
#include "server_process.h"

namespace {

// One run of the program in a folder of its own, with its profile store there too.
class ProgramRun {
public:
    ProgramRun() {
        char pattern[] = "/tmp/vloptions-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made != nullptr) dir = made;
    }
    ~ProgramRun() {
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }

    // Starts the program with the words, waits for count diagnostic lines, stops
    // it with SIGTERM and returns its exit status.
    int run(const std::vector<std::string> &words, size_t count) {
        if (dir.empty() || !reader.ok()) return -100;
        const std::vector<std::string> environment = {
            "VELLARO_DIAG_QUEUE=" + reader.name(), "HOME=" + dir, "XDG_CONFIG_HOME=" + dir + "/config",
            "QT_QPA_PLATFORM=offscreen"};
        if (!program.start(VELLARO_BINARY, words, environment, dir)) return -101;
        EXPECT_TRUE(reader.waitForCount(count)) << "lines so far: " << ::testing::PrintToString(reader.texts());
        EXPECT_TRUE(waitForBlockedSignal(program.pid(), SIGTERM, std::chrono::seconds(5)));
        program.sendSignal(SIGTERM);
        int status = program.waitExit();
        if (status != 0) ADD_FAILURE() << "output: " << program.output() << "\nerrors: " << program.errors();
        return status;
    }

    DiagReader reader;
    ChildProcess program;
    std::string dir;
};

TEST(Options, EachWordIsEchoed) {
    const struct {
        std::vector<std::string> words;
        std::vector<std::string> lines;
    } cases[] = {
        // A valid port: the number continues the line, and the closing newline
        // makes an empty one.
        {{"PORT", "80"}, {"Vellaro: 'PORT' requested-- 80", ""}},
        {{"port", "8080"}, {"Vellaro: 'port' requested-- 8080", ""}},
        {{"PORT", "65535"}, {"Vellaro: 'PORT' requested-- 65535", ""}},
        {{"PORT", "0"}, {"Vellaro: 'PORT' requested -- bad number '0'", ""}},
        {{"PORT", "65536"}, {"Vellaro: 'PORT' requested -- bad number '65536'", ""}},
        {{"PORT", "80x"}, {"Vellaro: 'PORT' requested -- bad number '80x'", ""}},
        {{"PORT", "-5"}, {"Vellaro: 'PORT' requested -- bad number '-5'", ""}},
        // The word after PORT is taken as its number even when it is an option.
        {{"PORT", "DIAG"}, {"Vellaro: 'PORT' requested -- bad number 'DIAG'", ""}},
        {{"PORT"}, {"Vellaro: 'PORT' requested -- without number", ""}},
        {{"PORT", "81", "PORT", "82"},
         {"Vellaro: 'PORT' requested-- 81", "", "Vellaro: 'PORT' requested-- 82", ""}},
        {{"requestlimit", "10"}, {"Vellaro: 'requestlimit' requested-- 10", ""}},
        {{"REQUESTLIMIT", "-1"}, {"Vellaro: 'REQUESTLIMIT' requested -- bad number '-1'", ""}},
        {{"REQUESTLIMIT"}, {"Vellaro: 'REQUESTLIMIT' requested -- without number", ""}},
        {{"hello"}, {"Vellaro: 'hello' requested -- ignored"}},
        {{"trace", "Test", "hello", "test"},
         {"Vellaro: 'trace' requested", "Vellaro: 'Test' requested", "Vellaro: 'hello' requested -- ignored",
          "Vellaro: 'test' requested"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        ProgramRun run;
        EXPECT_EQ(run.run(c.words, c.lines.size()), 0);
        std::vector<DiagEntry> got = run.reader.lines();
        ASSERT_GE(got.size(), c.lines.size());
        for (size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(got[i].text, c.lines[i]) << "line " << i;
            EXPECT_EQ(got[i].length, static_cast<int32_t>(c.lines[i].size() + 1)) << "line " << i;
        }
        // Nothing else echoes an option.
        for (size_t i = c.lines.size(); i < got.size(); ++i)
            EXPECT_EQ(got[i].text.find("requested"), std::string::npos) << got[i].text;
    }
}

TEST(Options, NoWordsNoEcho) {
    ProgramRun run;
    EXPECT_EQ(run.run({}, 0), 0);
    for (const std::string &text : run.reader.texts()) EXPECT_EQ(text.find("requested"), std::string::npos) << text;
}

// The diagnostic option words are echoed like any other, and the program with
// every diagnostic on still starts and stops cleanly.
TEST(Options, DiagnosticWords) {
    ProgramRun run;
    EXPECT_EQ(run.run({"DIAG", "diagmsg"}, 2), 0);
    std::vector<std::string> got = run.reader.texts();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], "Vellaro: 'DIAG' requested");
    EXPECT_EQ(got[1], "Vellaro: 'diagmsg' requested");
}

}  // namespace
