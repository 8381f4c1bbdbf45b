// The option words as the real program reads them: each word's echo on the
// diagnostic channel, seen by a test viewer, and a clean exit on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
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
        if (!ended()) {
            EXPECT_TRUE(waitForBlockedSignal(program.pid(), SIGTERM, std::chrono::seconds(5)));
            program.sendSignal(SIGTERM);
        }
        int status = program.waitExit();
        // The words name real ports (70 by default, 80, 8080), which another server
        // on the machine may hold: the program then ends at once with that fatal
        // error, and the echo has been checked all the same.
        const std::string errors = program.errors();
        if (status == 1 && errors.rfind("vellaro: Could not Bind ", 0) == 0 &&
            errors.find(": port already in use\n") != std::string::npos)
            return 0;
        if (status != 0) ADD_FAILURE() << "output: " << program.output() << "\nerrors: " << program.errors();
        return status;
    }

    // True once the program has ended by itself (not yet reaped).
    bool ended() const {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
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
        // Qt's own options are words like any other: ignored, not acted on.
        {{"-platform", "nosuch"},
         {"Vellaro: '-platform' requested -- ignored", "Vellaro: 'nosuch' requested -- ignored"}},
        {{"host", "gopher.example.org"}, {"Vellaro: 'host' requested-- gopher.example.org", ""}},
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

// Words that end the program before anything starts: the answer on stdout and
// exit status 0, or a refused HOST value on stderr and exit status 2. No audit
// file is created and no port is taken.
TEST(Options, WordsThatEndTheProgram) {
    const std::string refused =
        " refused: a host name or address is 1 to 253 characters, without blanks or control characters\n";
    const std::string badAddress =
        " refused: an IPv4 address (127.0.0.1) or an IPv6 address (::1 or [::1]) is expected\n";
    std::vector<std::string> seventeenAddresses = {"LISTEN", "127.0.0.1", "LISTEN", "127.0.0.1"};  // a repeat counts once
    for (int n = 2; n <= 17; ++n) seventeenAddresses.insert(seventeenAddresses.end(), {"LISTEN", "127.0.0." + std::to_string(n)});
    const struct {
        std::vector<std::string> words;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "Usage: vellaro [PORT n] [HOST name] [LISTEN address]... [REQUESTLIMIT n]\n", ""},
        {{"DIAG", "--Version", "--help"}, 0, "vellaro 1.00\n", ""},
        {{"HOST", ""}, 2, "", "vellaro: HOST ''" + refused},
        {{"HOST", "a b"}, 2, "", "vellaro: HOST 'a b'" + refused},
        {{"HOST", "tab\there"}, 2, "", "vellaro: HOST 'tab?here'" + refused},
        {{"HOST", std::string(254, 'h')}, 2, "", "vellaro: HOST '" + std::string(60, 'h') + "...'" + refused},
        {{"HOST", "ok.example", "--help"}, 0, "Usage: vellaro", ""},
        {{"HOST", "a b", "--help"}, 2, "", "vellaro: HOST 'a b'" + refused},
        {{"HOST"}, 2, "", "vellaro: HOST needs a host name or address after it\n"},
        {{"LISTEN"}, 2, "", "vellaro: LISTEN needs an IPv4 or IPv6 address after it\n"},
        {{"LISTEN", "::1", "LISTEN", "localhost"}, 2, "", "vellaro: LISTEN 'localhost'" + badAddress},
        {{"LISTEN", "[::1"}, 2, "", "vellaro: LISTEN '[::1'" + badAddress},
        {{"LISTEN", "127.0.0.256"}, 2, "", "vellaro: LISTEN '127.0.0.256'" + badAddress},
        {seventeenAddresses, 2, "", "vellaro: LISTEN '127.0.0.17' refused: at most 16 addresses\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        TempDir dir;
        int port = freePort();
        std::vector<std::string> words = {"PORT", std::to_string(port)};
        words.insert(words.end(), c.words.begin(), c.words.end());
        ChildProcess program;
        ASSERT_TRUE(program.start(VELLARO_BINARY, words,
                                  {"QT_QPA_PLATFORM=offscreen", "HOME=" + dir.path(),
                                   "VELLARO_PROFILE=" + dir.file("profile.ini"), "VELLARO_DIAG_QUEUE=/vltest-none"},
                                  dir.path()));
        EXPECT_EQ(program.waitExit(), c.status);
        EXPECT_EQ(program.output().rfind(c.out, 0), 0u) << program.output();
        EXPECT_EQ(program.errors(), c.err);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// HOST names the server as clients are to reach it: the first word of the
// filter's arg(1), the P record, the statistics report and the start line, up to
// the longest name DNS allows.
TEST(Options, HostNameIsTheServersOwn) {
    for (const std::string &host : {std::string("gopher.example.org"), std::string(253, 'n')}) {
        SCOPED_TRACE(host.size());
        TempDir dir;
        ServerProcess server(dir);
        ASSERT_TRUE(server.writeFilter("parse arg info, selector\n"
                                       "if selector = 'stats' then return 'CONTROL STATISTICS'\n"
                                       "return 'STRING' info\n"));
        ASSERT_TRUE(server.start({"HOST", host}));
        const std::string port = std::to_string(server.port());
        EXPECT_EQ(gopherFetch(server.port(), "\r\n"), host + " " + port + " 1 127.0.0.1\r\n.\r\n");
        EXPECT_EQ(gopherFetch(server.port(), "stats\r\n").rfind("----- Server " + host + " [port " + port + "] -----\r\n", 0),
                  0u);
        EXPECT_EQ(server.auditRecords('P'), std::vector<std::string>{"P 0 " + host + " " + port});
        EXPECT_EQ(server.stop(), 0);
        EXPECT_EQ(server.errors(), "vellaro: serving port " + port + " as " + host + " from " + dir.path() +
                                       " with filter " + server.filterName() + "\n");
    }
}

}  // namespace
