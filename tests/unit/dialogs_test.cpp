// The logic of the limits and audit selection dialogs over a fake dialog host.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/diag.h"
#include "core/state.h"
#include "diag_reader.h"
#include "core/text.h"
#include "ui/audit_dialog.h"
#include "ui/limits_dialog.h"
#include "ui/settings.h"

namespace {

// Items as plain values; message boxes answered from a script (Retry when it runs
// out) and recorded.
class FakeDialog : public DialogHost {
public:
    // Reading an id that was not set adds an empty entry here, since operator[] inserts, so tests
    // that compare the whole map see reads of unknown items too.
    std::map<int, std::string> texts;
    std::map<int, int> limits;
    std::map<int, bool> checks;
    std::vector<std::string> boxes;  // caption + "|" + text
    std::vector<int> answers;
    int focus = 0;
    // Stays 0 until endDialog runs, so 0 tells a dialog that is still open from one closed with a
    // result.
    int ended = 0;
    bool iconSet = false;

    void setItemText(int id, const char *text) override { texts[id] = text; }
    // Cuts the text to size - 1 characters plus the NUL and returns the length without the NUL:
    // "12345" with size 4 gives "123" and 3. The size must be at least 1, because size - 1 becomes
    // unsigned.
    int readItemText(int id, char *buffer, int size) override {
        std::string t = texts[id].substr(0, static_cast<size_t>(size - 1));
        memcpy(buffer, t.c_str(), t.size() + 1);
        return static_cast<int>(t.size());
    }
    void setTextLimit(int id, int characters) override { limits[id] = characters; }
    void setDialogIcon() override { iconSet = true; }
    void endDialog(int result) override { ended = result; }
    void setItemFocus(int id) override { focus = id; }
    // Each box uses up the front answer, so a scripted Cancel applies to one box and later ones
    // get Retry. The caption is recorded first although it is the second parameter.
    int retryCancelBox(const char *text, const char *caption) override {
        boxes.push_back(std::string(caption) + "|" + text);
        if (answers.empty()) return BOX_RETRY;
        int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }
    void setCheck(int id, bool on) override { checks[id] = on; }
    bool getCheck(int id) override { return checks[id]; }
};

class DialogTest : public ::testing::Test {
protected:
    // The server state is shared by the whole process, so it is reset on both sides of a test to
    // keep changed limits or flags from leaking into the next one.
    void SetUp() override { stateResetForTest(); }
    void TearDown() override { stateResetForTest(); }

    // Gives the settings as one line, so one comparison also catches a change to a value the
    // dialog should not touch. The fourth and fifth words are maximum clients and warning
    // percentage; after the six flag digits come total time-out, inactive time-out and startup
    // wait.
    std::string composed() {
        char text[SETTINGS_SIZE];
        composeSettings(text);
        return text;
    }
};

TEST_F(DialogTest, LimitsInitShowsTheCurrentValues) {
    // These two differ from the reset values 10 and 600, which proves that the dialog reads the
    // live state; 75, 60 and 600 below are the reset values.
    serverState.maxClients = 20;
    serverState.totalTimeout = 0;
    FakeDialog d;
    limitsDialogInit(d);
    std::map<int, std::string> texts = {{212, "20"}, {222, "75"}, {232, "0"}, {242, "60"}, {252, "600"}};
    std::map<int, int> limits = {{212, 11}, {222, 11}, {232, 11}, {242, 11}, {252, 11}};
    EXPECT_EQ(d.texts, texts);
    EXPECT_EQ(d.limits, limits);
    EXPECT_TRUE(d.iconSet);
    EXPECT_EQ(d.ended, 0);
}

// Values are stored in steps: 212, then 222, then 232 and 242 as a pair, then 252. A failure keeps
// the earlier steps, even when the box is answered with Cancel: with warning "150", the 20 clients
// stay stored while 75 and the time-outs keep their reset values.
TEST_F(DialogTest, LimitsOkStoresUpToTheFirstFailure) {
    const std::string tail = "Please try again.  (Or select Cancel if you do not want to change the setting.)";
    const std::string cross =
        "Total client timeout must be larger than, or the same as, inactive timeout.\n\n"
        "Please try again [use 0 for no timeout].\n(Or select Cancel if you do not want to change timeouts.)";
    struct Case {
        const char *maxClients, *warn, *total, *inactive, *wait;
        int answer;         // to the box, if one comes
        int status;         // 0 or the failing field, which has the focus
        int ended;          // dialog result, 0 while still open
        std::string box;    // text of the box, empty for none
        const char *state;  // composed settings afterwards
    } cases[] = {
        {"20", "50", "100", "50", "30", BOX_RETRY, 0, DIALOG_OK, "",
         "Vellaro 1.00 70 20 50 0 101111 100 50 30 1"},
        {"20", "150", "100", "50", "30", BOX_CANCEL, 222, DIALOG_CANCEL,
         "'150' is not a valid warning threshold percentage.\n\n" + tail,
         "Vellaro 1.00 70 20 75 0 101111 600 60 600 1"},
        {"0", "50", "100", "50", "30", BOX_RETRY, 212, 0, "'0' is not valid for maximum clients.\n\n" + tail,
         "Vellaro 1.00 70 10 75 0 101111 600 60 600 1"},
        {"20", "50", "x", "50", "30", BOX_RETRY, 232, 0,
         "'x' seconds is not a valid timeout for clients.\n\n" + tail,
         "Vellaro 1.00 70 20 50 0 101111 600 60 600 1"},
        // Field 232 is checked before 242, though 242 comes first in the tab order.
        {"20", "50", "y", "x", "30", BOX_RETRY, 232, 0,
         "'y' seconds is not a valid timeout for clients.\n\n" + tail,
         "Vellaro 1.00 70 20 50 0 101111 600 60 600 1"},
        {"20", "50", "100", "-1", "30", BOX_RETRY, 242, 0,
         "'-1' seconds is not a valid inactive timeout for clients.\n\n" + tail,
         "Vellaro 1.00 70 20 50 0 101111 600 60 600 1"},
        // The cross rule keeps both time-outs and points at the total.
        {"20", "50", "30", "60", "30", BOX_RETRY, 232, 0, cross, "Vellaro 1.00 70 20 50 0 101111 600 60 600 1"},
        {"20", "50", "0", "60", "30", BOX_RETRY, 0, DIALOG_OK, "", "Vellaro 1.00 70 20 50 0 101111 0 60 30 1"},
        {"20", "50", "60", "60", "30", BOX_RETRY, 0, DIALOG_OK, "", "Vellaro 1.00 70 20 50 0 101111 60 60 30 1"},
        {"20", "50", "100", "0", "30", BOX_RETRY, 0, DIALOG_OK, "", "Vellaro 1.00 70 20 50 0 101111 100 0 30 1"},
        // The last field fails after the time-outs are stored.
        {"20", "50", "100", "50", "", BOX_CANCEL, 252, DIALOG_CANCEL,
         "'' seconds is not valid for startup wait for TCP/IP.\n\n" + tail,
         "Vellaro 1.00 70 20 50 0 101111 100 50 600 1"},
    };
    for (const Case &c : cases) {
        // SetUp runs once for the whole table, so each case needs its own reset; otherwise values
        // stored by one case would show up in the next one's expected state.
        stateResetForTest();
        FakeDialog d;
        limitsDialogInit(d);
        // Replaces the texts that init filled in, as if the operator had typed over all five
        // fields.
        d.texts = {{212, c.maxClients}, {222, c.warn}, {232, c.total}, {242, c.inactive}, {252, c.wait}};
        d.answers = {c.answer};
        SCOPED_TRACE(std::string(c.maxClients) + " " + c.warn + " " + c.total + " " + c.inactive + " " + c.wait);
        EXPECT_EQ(limitsDialogCommand(d, DIALOG_OK), c.status);
        // Focus starts at 0, so this also checks that a successful OK moves it to no field.
        EXPECT_EQ(d.focus, c.status);
        EXPECT_EQ(d.ended, c.ended);
        if (c.box.empty()) {
            EXPECT_TRUE(d.boxes.empty());
        } else {
            // Must stop the test on a mismatch, because the next line indexes the first box.
            ASSERT_EQ(d.boxes.size(), 1u);
            EXPECT_EQ(d.boxes[0], "Vellaro limits error...|" + c.box);
        }
        EXPECT_EQ(composed(), c.state);
    }
}

// The answer script is empty, so the box returns Retry and the same dialog stays usable for a
// second OK. 101 and 100 lie on either side of the upper limit.
TEST_F(DialogTest, LimitsRetryThenCorrectedValueIsStored) {
    FakeDialog d;
    limitsDialogInit(d);
    d.texts[222] = "101";
    EXPECT_EQ(limitsDialogCommand(d, DIALOG_OK), 222);
    d.texts[222] = "100";
    EXPECT_EQ(limitsDialogCommand(d, DIALOG_OK), 0);
    EXPECT_EQ(d.ended, DIALOG_OK);
    EXPECT_EQ(serverState.warnPercent, 100u);
}

TEST_F(DialogTest, LimitsCancelChangesNothing) {
    FakeDialog d;
    limitsDialogInit(d);
    d.texts[212] = "500";
    EXPECT_EQ(limitsDialogCommand(d, DIALOG_CANCEL), 0);
    EXPECT_EQ(d.ended, DIALOG_CANCEL);
    EXPECT_EQ(serverState.maxClients, 10u);
}

TEST_F(DialogTest, AuditInitTicksTheFlagsThatAreOn) {
    // Item 323 goes off through this flag; 312 is off because selectors are off after a reset (the
    // 0 in 101111).
    serverState.auditErrors = false;
    FakeDialog d;
    auditDialogInit(d);
    std::map<int, bool> checks = {{311, true}, {312, false}, {321, true}, {322, true}, {323, false}, {324, true}};
    EXPECT_EQ(d.checks, checks);
    EXPECT_TRUE(d.iconSet);
}

TEST_F(DialogTest, AuditOkReadsTheBoxesAndCancelDoesNot) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagForgetLinesForTest();
    diagSetQueueNameForTest(reader.name().c_str());
    serverState.diagMode = true;
    FakeDialog d;
    auditDialogInit(d);
    d.checks = {{311, false}, {312, true}, {321, false}, {322, true}, {323, false}, {324, false}};
    // The boxes already differ from the stored flags here, so an unchanged settings line shows
    // that Cancel did not read them.
    auditDialogCommand(d, DIALOG_CANCEL);
    EXPECT_EQ(d.ended, DIALOG_CANCEL);
    EXPECT_EQ(composed(), "Vellaro 1.00 70 10 75 0 101111 600 60 600 1");

    auditDialogCommand(d, DIALOG_OK);
    EXPECT_EQ(d.ended, DIALOG_OK);
    // Flags word order: accepts, selectors, completions, info, errors, failures.
    EXPECT_EQ(composed(), "Vellaro 1.00 70 10 75 0 011000 600 60 600 1");
    EXPECT_TRUE(serverState.auditAny);

    for (auto &box : d.checks) box.second = false;
    auditDialogCommand(d, DIALOG_OK);
    EXPECT_FALSE(serverState.auditAny);
    EXPECT_EQ(composed(), "Vellaro 1.00 70 10 75 0 000000 600 60 600 1");

    // A marker sent last: once it arrives, the earlier lines are in, so the exact list below also
    // rules out a line from Cancel or a surplus one from OK.
    diagPrintf("--end--\n");
    ASSERT_TRUE(reader.waitForLine("--end--"));
    // Detaches diagnostics from the reader's queue before the reader goes out of scope.
    diagSetQueueNameForTest(nullptr);
    diagForgetLinesForTest();
    EXPECT_EQ(reader.texts(), (std::vector<std::string>{"Got Audit OK", "Got Audit OK", "--end--"}));
}

}  // namespace
