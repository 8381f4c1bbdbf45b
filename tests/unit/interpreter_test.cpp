// The interpreter as a worker runs it, in this process: the program is read and
// parsed once per version of its file, a syntax error still reaches the line
// sink as the interpreter's own trace lines, and the stream guard acts once per
// call, at the filter's own end (not at the end of an external routine).
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>
#include <vector>

#include "request/worker/interpreter.h"
#include "server_process.h"

namespace {

std::vector<std::string> sunk;
void sink(const char *line, size_t length) { sunk.emplace_back(line, length); }

class Interpreter : public ::testing::Test {
protected:
    void SetUp() override {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        savedDir = here;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        static bool started = false;
        if (!started) {
            InterpreterRegistrations registered = interpreterStart(sink);
            EXPECT_EQ(registered.outputExit, 0);
            EXPECT_EQ(registered.functions, 0);
        }
        started = true;
        sunk.clear();
    }
    void TearDown() override {
        if (chdir(savedDir.c_str()) != 0) ADD_FAILURE() << "cannot go back";
    }
    // Relative names are taken from the folder of the first start: the tests give
    // full ones.
    InterpreterResult run(const char *name) {
        std::string full = dir.file(name);
        const char *procedure = full.c_str();
        static uint32_t number = 1000;
        const char *args[3] = {"a", "b", "c"};
        const size_t lengths[3] = {1, 1, 1};
        InterpreterResult r;
        interpreterRun(++number, procedure, args, lengths, r);
        return r;
    }

    TempDir dir;
    std::string savedDir;
};

TEST_F(Interpreter, ProgramIsReadOncePerVersion) {
    ASSERT_TRUE(dir.write("f.rexx", "return 'one'\n"));
    long reads = interpreterCounts().programReads;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(run("f.rexx").text, "one");
    EXPECT_EQ(interpreterCounts().programReads, reads + 1);
    ASSERT_TRUE(dir.write("f.rexx", "return 'two'\n"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run("f.rexx").text, "two");
    EXPECT_EQ(interpreterCounts().programReads, reads + 2);
}

// A program that does not parse is run by name, so its error comes through the
// output exit like any other trace line, and none of its clauses runs. (After a
// program of this process has failed while running, the interpreter adds a
// trace line and a line number to the error: its lines are matched, not counted.)
TEST_F(Interpreter, SyntaxErrorsReachTheSink) {
    ASSERT_TRUE(dir.write("bad.rexx", "say 'never'\nif then\n"));
    const std::string error = "Error 64 running \"" + dir.path() + "/bad.rexx\"";
    for (int i = 0; i < 2; ++i) {
        sunk.clear();
        EXPECT_EQ(run("bad.rexx").rc, -64);
        std::string lines;
        bool reported = false;
        for (const std::string &line : sunk) {
            lines += line + "\n";
            reported |= line.rfind(error, 0) == 0 && line.ends_with(": [Syntax error while parsing]");
        }
        EXPECT_TRUE(reported) << lines;
        EXPECT_EQ(lines.find("never"), std::string::npos) << lines;
        ASSERT_FALSE(sunk.empty());
        EXPECT_EQ(sunk.back(), "Error 64.1: [Syntax error at line 2]");
    }
}

TEST_F(Interpreter, GuardActsOncePerCallAtTheFiltersEnd) {
    ASSERT_TRUE(dir.write("helper.rexx", "return 'helped'\n"));
    ASSERT_TRUE(dir.write("f.rexx", "x = '" + dir.file("helper.rexx") + "'()\n"
                                    "call lineout 'kept.txt', x\n"
                                    "return x\n"));
    long guards = interpreterCounts().guardRuns;
    EXPECT_EQ(run("f.rexx").text, "helped");
    EXPECT_EQ(run("f.rexx").text, "helped");
    EXPECT_EQ(interpreterCounts().guardRuns, guards + 2);
    // The stream the filter left open was swapped out, not lost: its line is there.
    EXPECT_EQ(readFile(dir.file("kept.txt")), "helped\nhelped\n");
}

}  // namespace
