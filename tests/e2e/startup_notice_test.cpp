// What a headless start says on stderr about words it does not use: option
// words and values, stored settings words, and a filter that is not there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_process.h"

namespace {

TEST(StartupNotices, UnusedWordsAreNamedAndServingGoesOn) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter("return 'STRING up'"));
    server.settings.auditFlags = "1O1111";
    // The server's own PORT comes first; the later bad ones leave it.
    ASSERT_TRUE(server.start({"PORT", "abc", "PROT", "99999", "DAIG", "PORT", "0", "REQUESTLIMIT"}));
    EXPECT_EQ(gopherFetch(server.port(), "\r\n"), "up\r\n.\r\n");
    EXPECT_EQ(server.stop(), 0);
    const std::string errors = server.errors();
    for (const char *line : {
             "vellaro: PORT 'abc' ignored: not a number from 1 to 65535\n",
             "vellaro: 'PROT' ignored: not an option word (vellaro --help lists them)\n",
             "vellaro: '99999' ignored: not an option word (vellaro --help lists them)\n",
             "vellaro: 'DAIG' ignored: not an option word (vellaro --help lists them)\n",
             "vellaro: PORT '0' ignored: not a number from 1 to 65535\n",
             "vellaro: REQUESTLIMIT ignored: no number after it\n",
             "vellaro: Settings word 7 (the audit categories) '1O1111' is not valid: only its 0 and 1 digits apply\n",
         })
        EXPECT_NE(errors.find(line), std::string::npos) << line << "in:\n" << errors;
    // The notices come before the start line, and a present filter gets no notice.
    EXPECT_LT(errors.find("DAIG"), errors.find("serving port"));
    EXPECT_EQ(errors.find("the filter"), std::string::npos) << errors;
}

TEST(StartupNotices, MissingFilterIsNamedAtStartAndStillFatalAtTheRequest) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.start());
    const std::string expected = "vellaro: the filter " + server.filterName() + " is not in " + dir.path() +
                                 ": requests fail until it is there\n";
    EXPECT_TRUE(server.waitForErrors(expected)) << server.errors();
    gopherFetch(server.port(), "\r\n");
    EXPECT_EQ(server.waitExit(), 1);
    EXPECT_NE(server.errors().find("Could not find the macro file"), std::string::npos) << server.errors();
}

TEST(StartupNotices, ValidWordsGiveNone) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter("return 'STRING up'"));
    ASSERT_TRUE(server.start({"DIAG", "trace", "REQUESTLIMIT", "5"}));
    EXPECT_EQ(server.stop(), 0);
    const std::string errors = server.errors();
    EXPECT_EQ(errors.find("ignored"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("not valid"), std::string::npos) << errors;
}

// Without a screen the window's place is not saved: an operator's saved one
// stays as it was, and a profile without one gets none.
TEST(StartupNotices, HeadlessRunWritesNoWindowPlace) {
    TempDir dir;
    ServerProcess server(dir);
    ASSERT_TRUE(server.writeFilter("return 'STRING up'"));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.stop(), 0);
    const std::string profile = readFile(dir.file("profile.ini"));
    EXPECT_NE(profile.find("Settings="), std::string::npos) << profile;
    EXPECT_EQ(profile.find("WinPos"), std::string::npos) << profile;
    EXPECT_EQ(profile.find("WinState"), std::string::npos) << profile;
}

}  // namespace
