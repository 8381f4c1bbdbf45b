// The operator window's logic over a recording host: creation, commands, help,
// the close handling with its notices, the fatal notice, the archive results, the
// menu bar and the pop-up menu. The audit file is real (in a temporary folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "audit/audit.h"
#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "diag_reader.h"
#include "fake_window_host.h"

namespace {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        stateResetForTest();
        auditResetForTest();
        postedQueue().clear();
        setWindowPoster(fakePoster);
        char pattern[] = "/tmp/vlwindow-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        setPort(70);
        host = FakeHost{};
        window = OperatorWindow{};
        window.host = &host;
        host.window = &window;
    }
    void TearDown() override {
        closeAudit();
        setWindowPoster(nullptr);
        postedQueue().clear();
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(dir);
        stateResetForTest();
        auditResetForTest();
    }

    void setPort(uint32_t port) {
        serverState.port = port;
        snprintf(serverState.portText, sizeof serverState.portText, "%u", port);
        snprintf(serverState.appName, sizeof serverState.appName, "Vellaro.%u", port);
    }
    // Creation as the window system runs it: WM_CREATE, then the posted messages.
    void create() {
        send(WM_CREATE);
        ASSERT_EQ(openAudit(), 0);
    }
    void send(uint32_t message, uintptr_t p1 = 0, uintptr_t p2 = 0) {
        windowProcedure(window, message, p1, p2);
        host.pump();
    }
    // The window only queues its records (the process waits for them at its end).
    std::vector<std::string> auditLines() {
        auditDrain();
        std::vector<std::string> lines;
        std::ifstream in(dir + "/vlaudit.70");
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        return lines;
    }
    // Records (without the time of day) that start with prefix.
    std::vector<std::string> records(const std::string &prefix) {
        std::vector<std::string> out;
        for (const std::string &line : auditLines())
            if (line.size() > AUDIT_PREFIX_LENGTH && line.compare(AUDIT_PREFIX_LENGTH, prefix.size(), prefix) == 0)
                out.push_back(line.substr(AUDIT_PREFIX_LENGTH));
        return out;
    }
    std::vector<std::string> closeRecords() {
        std::vector<std::string> out;
        for (const std::string &r : records("I "))
            if (r.find(" Close") != std::string::npos) out.push_back(r);
        return out;
    }

    std::string dir;
    std::filesystem::path previous;
    FakeHost host;
    OperatorWindow window;
};

const char CLIENTS_NOTICE[] =
    "Vellaro close delayed because one or more clients are active.\n\nSelect 'Enter' to close immediately.\n";

TEST_F(WindowTest, CreationRunsInOrderAndFinishesWithTitleAndStartState) {
    struct Case {
        uint32_t port;
        const char *winPos, *winState;
        const char *title, *show;
    } cases[] = {
        {70, "", "", "Vellaro", "show 10 20 440 120 normal"},
        {71, "30 40 500 200", "max", "Vellaro  [port 71]", "show 30 40 500 200 max"},
        {8080, "40000 40 500 200", "MIN", "Vellaro  [port 8080]", "show 10 40 500 200 min"},
        {70, "", "RESTORE", "Vellaro", "show 10 20 440 120 normal"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        FakeHost fresh;
        OperatorWindow w;
        w.host = &fresh;
        fresh.window = &w;
        setPort(c.port);
        fresh.store.values[std::string(serverState.appName) + "/WinPos"] = c.winPos;
        fresh.store.values[std::string(serverState.appName) + "/WinState"] = c.winState;

        windowProcedure(w, WM_CREATE, 0, 0);
        std::string size = std::string("clientSizeForFrame ") + (c.winPos[0] ? "500x200" : "440x120");
        std::vector<std::string> creation = {"screenOpen", "fontMetrics",     "loadIcon", "loadPopup",
                                             "setFrameIcon", "defaultPosition", size};
        EXPECT_EQ(fresh.log, creation);
        EXPECT_TRUE((fresh.checked[{HostMenu::MenuBar, CMD_MENU_BAR}]));
        EXPECT_EQ(w.lineHeight, 17);
        ASSERT_EQ(postedQueue().size(), 1u);
        EXPECT_EQ(postedQueue().front().message, UM_FINISH_CREATE);
        EXPECT_EQ(std::string(w.savedSettings).rfind("Vellaro 1.00 " + std::to_string(c.port) + " ", 0), 0u);

        fresh.log.clear();
        fresh.pump();
        std::vector<std::string> finish = {std::string("title ") + c.title, std::string("taskList ") + c.title,
                                           c.show, "activate"};
        EXPECT_EQ(fresh.log, finish);
        EXPECT_STREQ(w.titleText, c.title);
    }
}

TEST_F(WindowTest, MissingIconLeavesTheFrameWithoutOne) {
    host.iconMissing = true;
    send(WM_CREATE);
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "setFrameIcon"), 0);
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "show 10 20 440 120 normal"), 1);
}

TEST_F(WindowTest, CloseWithNoClientsClosesAtOnceWithOneCloseRecord) {
    create();
    send(WM_CLOSE);
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.quits, 1);
    EXPECT_TRUE(serverState.quiescing);
    EXPECT_EQ(closeRecords(), std::vector<std::string>{"I 0 Close"});
    EXPECT_FALSE(auditState.auditOpen);
    // The settings did not change since start-up: only the window profile is new.
    EXPECT_EQ(host.store.writes, (std::vector<std::string>{"WinState=RESTORE", "WinPos=100 200 400 150"}));
}

TEST_F(WindowTest, CloseRecordCarriesTheErrorCount) {
    struct Case {
        uint32_t errors;
        bool auditInfo;
        std::vector<std::string> expected;
    } cases[] = {
        {0, true, {"I 7 Close"}},
        {1, true, {"I 7 Close [One error]"}},
        {5, true, {"I 7 Close [5 errors]"}},
        {5, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.errors);
        TearDown();
        SetUp();
        create();
        serverState.transactionCount = 7;
        serverState.errorCount = c.errors;
        serverState.auditInfo = c.auditInfo;
        send(WM_CLOSE);
        EXPECT_EQ(closeRecords(), c.expected);
    }
}

TEST_F(WindowTest, CloseWithClientsWaitsUnderTheNoticeUntilTheLastClientEnds) {
    create();
    serverState.clientCount = 2;
    size_t closeRecordsUnderBox = 99;
    int quitsAfterFirstClient = -1;
    host.onBox = [&](const BoxSeen &box) {
        EXPECT_EQ(box.text, CLIENTS_NOTICE);
        EXPECT_EQ(box.caption, "Exit Vellaro");
        EXPECT_EQ(box.buttons, BoxButtons::Enter);
        EXPECT_EQ(box.icon, BoxIcon::Information);
        serverState.clientCount = 1;
        postToWindow(UM_CLIENTS_CHANGED);
        host.pump();
        quitsAfterFirstClient = host.quits;
        closeRecordsUnderBox = closeRecords().size();
        serverState.clientCount = 0;
        postToWindow(UM_CLIENTS_CHANGED);  // the fake delivers it while the box is up
    };
    send(WM_CLOSE);
    EXPECT_EQ(quitsAfterFirstClient, 0);
    EXPECT_EQ(closeRecordsUnderBox, 0u);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_GE(host.quits, 1);
    // The quit took the notice down; the close work still ran before the end.
    EXPECT_EQ(closeRecords(), std::vector<std::string>{"I 0 Close"});
    EXPECT_TRUE(window.closeRecorded);
    EXPECT_FALSE(auditState.auditOpen);
}

TEST_F(WindowTest, EnterOnTheNoticeClosesAtOnce) {
    create();
    serverState.clientCount = 2;
    host.boxAnswer = BOX_ENTER;
    send(WM_CLOSE);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.quits, 1);
    EXPECT_EQ(closeRecords(), std::vector<std::string>{"I 0 Close"});
}

TEST_F(WindowTest, CloseWhileOnlyTheArchiveRunsNamesTheMove) {
    create();
    serverState.archiveActive = true;
    host.onBox = [&](const BoxSeen &) {
        serverState.archiveActive = false;
        postToWindow(UM_CLIENTS_CHANGED);
    };
    send(WM_CLOSE);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text,
              "Vellaro close delayed because \"Move audit to archive\" is in progress.\n\n"
              "Select 'Enter' to close immediately.\n");
    EXPECT_GE(host.quits, 1);
    EXPECT_EQ(closeRecords().size(), 1u);
}

TEST_F(WindowTest, SecondCloseUnderTheNoticeClosesAtOnce) {
    create();
    serverState.clientCount = 1;
    host.onBox = [&](const BoxSeen &) { postToWindow(WM_CLOSE); };
    send(WM_CLOSE);
    EXPECT_EQ(host.boxes.size(), 1u);  // no second notice stacked on the first
    EXPECT_GE(host.quits, 1);
    EXPECT_EQ(closeRecords().size(), 1u);
}

TEST_F(WindowTest, FatalErrorQuitsOnlyAfterItsNoticeIsDismissed) {
    create();
    int quitsUnderBox = -1;
    size_t writesUnderBox = 0;
    host.onBox = [&](const BoxSeen &box) {
        EXPECT_EQ(box.text, "Sorry, unable to continue.  [Socket() call failed, tcperrno()=5.]");
        EXPECT_EQ(box.caption, "Vellaro resource unavailable...");
        EXPECT_EQ(box.buttons, BoxButtons::Cancel);
        EXPECT_EQ(box.icon, BoxIcon::Warning);
        postToWindow(UM_CLIENTS_CHANGED);  // the last client ends while the notice is up
        host.pump();
        quitsUnderBox = host.quits;
        writesUnderBox = host.store.writes.size();
        serverState.clientCount = 1;  // a straggler: the close after the notice must not wait for it
    };
    testing::internal::CaptureStderr();
    reportFatal("Socket() call failed, tcperrno()=%d", 5);
    host.pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(windowEndStatus(window), 0);
    EXPECT_EQ(quitsUnderBox, 0);
    EXPECT_EQ(writesUnderBox, 2u);  // the idle check saved the window profile
    ASSERT_EQ(host.boxes.size(), 1u);  // no delayed-close notice after a fatal error
    EXPECT_EQ(host.quits, 1);
    EXPECT_EQ(records("F "), std::vector<std::string>{"F 0 Socket() call failed, tcperrno()=5"});
    EXPECT_TRUE(closeRecords().empty());  // the fatal path closed the audit file first
}

// Without a display no one can dismiss the notice: the fatal text goes to
// stderr as one line, the close follows at once without waiting for a straggler,
// its records follow the fatal path's in the audit file (the fatal path's byte
// totals are the only ones), and the exit status is 1.
TEST_F(WindowTest, HeadlessFatalErrorGoesToStderrAndClosesAtOnce) {
    host.noDisplay = true;
    create();
    serverState.clientCount = 1;
    serverState.errorCount = 1;
    addBytes(30, serverState.bytesSent);
    testing::internal::CaptureStderr();
    reportFatal("Filter returned invalid verb '%s'", "A\x1b[2J\tB");
    EXPECT_TRUE(serverState.quiescing);
    addBytes(12, serverState.bytesSent);  // a transaction in flight ends after the F record
    host.pump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellaro: Filter returned invalid verb 'A?[2J?B'\n");
    EXPECT_TRUE(host.boxes.empty());
    EXPECT_EQ(host.quits, 1);
    EXPECT_TRUE(host.store.writes.empty());  // headless: no window place saved, and no setting changed
    EXPECT_EQ(windowEndStatus(window), 1);
    EXPECT_FALSE(auditState.auditOpen);
    std::vector<std::string> lines = auditLines();
    ASSERT_EQ(lines.size(), 4u);
    std::vector<std::string> tail;
    for (size_t i = 1; i < lines.size(); ++i) tail.push_back(lines[i].substr(AUDIT_PREFIX_LENGTH));
    EXPECT_EQ(tail, (std::vector<std::string>{"F 0 Filter returned invalid verb 'A\x1b[2J\tB'",
                                              "I 0 Bytes sent 30 received 0", "I 0 Close [One error]"}));
}

// A fatal error while a close is already ending the program: its UM_FATAL is
// never delivered, and the end writes its text to stderr all the same.
TEST_F(WindowTest, HeadlessFatalErrorOvertakenByTheCloseStillReachesStderr) {
    host.noDisplay = true;
    create();
    send(WM_CLOSE);
    ASSERT_EQ(host.quits, 1);
    reportFatal("Could not Bind: port already in use");
    testing::internal::CaptureStderr();
    EXPECT_EQ(windowEndStatus(window), 1);
    EXPECT_EQ(windowEndStatus(window), 1);  // written once
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vellaro: Could not Bind: port already in use\n");
}

TEST_F(WindowTest, SaveApplicationThenCloseWritesOneCloseRecordAndSavesEachTime) {
    create();
    send(WM_SAVEAPPLICATION);
    EXPECT_EQ(host.quits, 0);
    EXPECT_TRUE(serverState.quiescing);
    EXPECT_EQ(host.store.writes.size(), 2u);

    host.frame.x = 300;
    send(WM_CLOSE);
    EXPECT_EQ(host.quits, 1);
    EXPECT_EQ(closeRecords().size(), 1u);
    EXPECT_EQ(host.store.writes.back(), "WinPos=300 200 400 150");

    host.frame.maximized = true;
    send(WM_CLOSE);
    EXPECT_EQ(host.store.writes.back(), "WinState=MAX");  // the position of a maximized frame stays
    size_t writes = host.store.writes.size();
    send(WM_CLOSE);
    EXPECT_EQ(host.store.writes.size(), writes);  // nothing changed, nothing written
    EXPECT_EQ(closeRecords().size(), 1u);
}

TEST_F(WindowTest, IdleAfterSaveApplicationEndsTheProgram) {
    create();
    serverState.clientCount = 1;
    send(WM_SAVEAPPLICATION);  // notice answered at once by the fake
    EXPECT_EQ(host.quits, 0);
    host.log.clear();
    serverState.clientCount = 0;
    send(UM_CLIENTS_CHANGED);
    EXPECT_EQ(host.log, (std::vector<std::string>{"quit", "invalidate"}));
}

TEST_F(WindowTest, ClientsChangedWhileServingOnlyRepaints) {
    create();
    host.log.clear();
    size_t writes = host.store.writes.size();
    send(UM_CLIENTS_CHANGED);
    send(UM_REFRESH);
    EXPECT_EQ(host.log, (std::vector<std::string>{"invalidate", "invalidate"}));
    EXPECT_EQ(host.store.writes.size(), writes);
}

// A burst of client changes before the window gets to them is one message: its
// handling sees the counts after the last change, so it still repaints and, when
// closing, quits once the last client of the burst has gone. A change after the
// window has taken the message posts a new one.
TEST_F(WindowTest, ClientsChangedPostsOfABurstAreOneMessage) {
    create();
    host.pump();
    serverState.quiescing = true;
    host.log.clear();
    auto clientsChangedPosts = [] {
        return std::count_if(postedQueue().begin(), postedQueue().end(),
                             [](const PostedEntry &e) { return e.message == UM_CLIENTS_CHANGED; });
    };
    serverState.clientCount = 3;
    for (int left = 2; left >= 0; --left) {
        serverState.clientCount = static_cast<uint32_t>(left);
        postToWindow(UM_CLIENTS_CHANGED);
    }
    EXPECT_EQ(clientsChangedPosts(), 1);
    host.pump();
    EXPECT_EQ(host.log, (std::vector<std::string>{"quit", "invalidate"}));

    serverState.quiescing = false;
    postToWindow(UM_CLIENTS_CHANGED);
    postToWindow(UM_CLIENTS_CHANGED);
    EXPECT_EQ(clientsChangedPosts(), 1);
    windowProcedure(window, UM_CLIENTS_CHANGED, 0, 0);  // taken: the next change posts again
    postedQueue().clear();
    postToWindow(UM_CLIENTS_CHANGED);
    EXPECT_EQ(clientsChangedPosts(), 1);
}

TEST_F(WindowTest, MenuBarHidesAndShowsAndThePopupFollows) {
    create();
    host.log.clear();
    send(WM_COMMAND, CMD_MENU_BAR);
    EXPECT_FALSE(serverState.useMenuBar);
    EXPECT_FALSE(host.menuBarOnFrame);
    EXPECT_FALSE((host.checked[{HostMenu::MenuBar, CMD_MENU_BAR}]));
    send(WM_BUTTON2DOWN, (30u << 16) | 50u);
    EXPECT_FALSE((host.checked[{HostMenu::Popup, CMD_MENU_BAR}]));

    send(WM_COMMAND, CMD_MENU_BAR);
    EXPECT_TRUE(serverState.useMenuBar);
    EXPECT_TRUE(host.menuBarOnFrame);
    EXPECT_TRUE((host.checked[{HostMenu::MenuBar, CMD_MENU_BAR}]));
    send(WM_BUTTON2DOWN, (5u << 16) | 3u);
    EXPECT_TRUE((host.checked[{HostMenu::Popup, CMD_MENU_BAR}]));

    setMenuBar(window, true);  // already shown: nothing at all
    EXPECT_EQ(host.log, (std::vector<std::string>{"menuBar holder", "popup 42 22", "menuBar frame", "popup -5 -3"}));
}

TEST_F(WindowTest, MenuBarChoiceWithoutAWindowIsOnlyRecorded) {
    OperatorWindow bare;
    setMenuBar(bare, false);
    EXPECT_FALSE(serverState.useMenuBar);
    parseSettings(bare, "Vellaro 1.00 70 10 75 0 101111 600 60 600 1");
    EXPECT_TRUE(serverState.useMenuBar);
}

TEST_F(WindowTest, HelpBoxesTakeTheirStrings) {
    struct Case {
        uint32_t message;
        uintptr_t command;
        const char *caption;
        bool about;
    } cases[] = {
        {WM_COMMAND, 512, "Help about Vellaro 1.00  [32-bit]", true},
        {WM_HELP, 0, "Help about Vellaro 1.00  [32-bit]", true},
        {WM_COMMAND, 514, "", false},
        {WM_COMMAND, 516, "", false},
    };
    create();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        host.boxes.clear();
        windowProcedure(window, c.message, c.command, 0);
        if (c.message == WM_COMMAND) {
            ASSERT_EQ(postedQueue().size(), 1u);
            EXPECT_EQ(postedQueue().front().message, USER_MESSAGE_BASE + c.command);
        }
        host.pump();
        ASSERT_EQ(host.boxes.size(), 1u);
        EXPECT_EQ(host.boxes[0].caption, c.caption);
        EXPECT_EQ(host.boxes[0].buttons, BoxButtons::Ok);
        EXPECT_EQ(host.boxes[0].icon, BoxIcon::Information);
        if (c.about) {
            EXPECT_EQ(host.boxes[0].text.rfind("This program runs a Gopher server, using a customizable REXX filter.  "
                                               "Please see VELLARO.DOC for more details.\n \n",
                                               0),
                      0u);
            EXPECT_LE(host.boxes[0].text.size(), 256u);
        } else {
            EXPECT_EQ(host.boxes[0].text, "");
        }
    }
}

TEST_F(WindowTest, ArchiveCommandDisablesTheItemUntilTheMoveReports) {
    create();
    send(WM_COMMAND, CMD_ARCHIVE);
    EXPECT_EQ(host.archiveStarts, 1);
    EXPECT_FALSE((host.enabled[{HostMenu::MenuBar, CMD_ARCHIVE}]));
    EXPECT_FALSE((host.enabled[{HostMenu::Popup, CMD_ARCHIVE}]));
    send(WM_COMMAND, CMD_ARCHIVE);  // from the pop-up while the move runs
    EXPECT_EQ(host.archiveStarts, 1);

    send(UM_ARCHIVE_FAILED);
    ASSERT_EQ(host.boxes.size(), 1u);
    EXPECT_EQ(host.boxes[0].text, "Sorry, could not copy to archive.  Try again later?");
    EXPECT_EQ(host.boxes[0].caption, "Vellaro archive file in use");
    EXPECT_EQ(host.boxes[0].buttons, BoxButtons::Cancel);
    EXPECT_EQ(host.boxes[0].icon, BoxIcon::Warning);
    EXPECT_TRUE((host.enabled[{HostMenu::MenuBar, CMD_ARCHIVE}]));
    EXPECT_TRUE((host.enabled[{HostMenu::Popup, CMD_ARCHIVE}]));

    send(WM_COMMAND, CMD_ARCHIVE);
    EXPECT_EQ(host.archiveStarts, 2);
    send(UM_ARCHIVE_OK);
    EXPECT_EQ(host.boxes.size(), 1u);
    EXPECT_TRUE((host.enabled[{HostMenu::MenuBar, CMD_ARCHIVE}]));
}

TEST_F(WindowTest, ArchiveThreadThatCannotStartIsFatal) {
    create();
    host.archiveResult = -1;
    windowProcedure(window, WM_COMMAND, CMD_ARCHIVE, 0);
    EXPECT_TRUE(serverState.fatalReported);
    EXPECT_STREQ(fatalText, "Unable to start Archive thread");
    EXPECT_FALSE((host.enabled[{HostMenu::MenuBar, CMD_ARCHIVE}]));
}

TEST_F(WindowTest, CommandsRunTheirActions) {
    create();
    serverState.errorCount = 4;
    send(WM_COMMAND, CMD_RESET_ERRORS);
    EXPECT_EQ(serverState.errorCount, 0u);
    EXPECT_EQ(std::count(host.log.begin(), host.log.end(), "invalidate"), 1);  // the refresh

    host.log.clear();
    size_t writes = host.store.writes.size();
    serverState.maxClients = 20;  // as if changed in the dialog
    send(WM_COMMAND, CMD_LIMITS);
    EXPECT_EQ(host.log, (std::vector<std::string>{"dialog 200", "invalidate"}));
    ASSERT_EQ(host.store.writes.size(), writes + 1);
    EXPECT_EQ(host.store.writes.back(), "Settings=Vellaro 1.00 70 20 75 0 101111 600 60 600 1");

    host.log.clear();
    send(WM_COMMAND, CMD_AUDIT_SELECTION);
    EXPECT_EQ(host.log, std::vector<std::string>{"dialog 300"});  // no refresh

    host.log.clear();
    send(WM_COMMAND, CMD_MINIMIZE);
    send(WM_COMMAND, 999);
    EXPECT_EQ(host.log, std::vector<std::string>{"minimize"});

    windowProcedure(window, WM_COMMAND, CMD_CLOSE, 0);
    ASSERT_EQ(postedQueue().size(), 1u);
    EXPECT_EQ(postedQueue().front().message, WM_CLOSE);
}

// The viewer's queue holds 10 lines and a full queue drops what comes next, so
// each step writes only a few lines and they are awaited before the next: a
// burst from the test's thread can outrun the reader on a loaded machine.
TEST_F(WindowTest, DiagnosticLinesOfMessagesAndClosing) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagSetQueueNameForTest(reader.name().c_str());
    create();
    serverState.diagMode = true;
    send(WM_MINMAXFRAME, MINMAX_MAXIMIZED);
    EXPECT_TRUE(reader.waitForLine("Min/maximizing..."));

    serverState.diagMessages = true;
    send(UM_REFRESH);
    char expected[64];
    snprintf(expected, sizeof expected, "Msg: %04x [%s]", UM_REFRESH, windowMessageName(UM_REFRESH));
    EXPECT_TRUE(reader.waitForLine(expected));
    serverState.diagMessages = false;

    serverState.clientCount = 1;
    host.onBox = [&](const BoxSeen &) {
        serverState.clientCount = 0;
        postToWindow(UM_CLIENTS_CHANGED);
    };
    send(WM_CLOSE);
    EXPECT_TRUE(reader.waitForLine("Quiesce Quit"));
    EXPECT_TRUE(reader.waitForLine("Close after message box"));
    diagSetQueueNameForTest(nullptr);
}

}  // namespace
