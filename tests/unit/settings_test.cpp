// The settings string and the window profile over an in-memory profile store.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/diag.h"
#include "core/state.h"
#include "diag_reader.h"
#include "ui/profile.h"
#include "ui/settings.h"
#include "ui/window.h"

namespace {

// What composeSettings gives for a freshly reset state. The words are program, version, port,
// client limit, warning level, a word that parsing ignores, six flags, total time-out, inactive
// time-out, a further time-out and the menu word. Changing a default in the server state means
// changing this text, because the expected strings below repeat its values.
const char *const DEFAULT_SETTINGS = "Vellaro 1.00 70 10 75 0 101111 600 60 600 1";

// Values by (app, key); records every read size and every write, and can be told
// to fail writes.
class MemoryProfile : public ProfileStore {
public:
    // The map compares names exactly, so a lookup finds a value only under the same spelling and
    // case of both app and key.
    std::map<std::pair<std::string, std::string>, std::string> values;
    std::vector<std::pair<std::string, int>> reads;             // key, buffer size
    // Attempts, not successes: a write that is told to fail is listed here too, so an empty list
    // proves that nothing was tried.
    std::vector<std::pair<std::string, std::string>> writes;    // key, text
    bool failWrites = false;

    // Stores at most size - 1 characters and a terminating zero, and returns the length with that
    // zero counted. A missing key gives an empty text and 1; "RESTORE" read with size 8 just fits
    // and gives 8. The size must be at least 1, because size - 1 is turned into an unsigned count.
    int readText(const char *app, const char *key, char *buffer, int size) override {
        reads.emplace_back(key, size);
        auto it = values.find({app, key});
        std::string text = it == values.end() ? "" : it->second.substr(0, static_cast<size_t>(size - 1));
        memcpy(buffer, text.c_str(), text.size() + 1);
        return static_cast<int>(text.size()) + 1;
    }

    bool writeText(const char *app, const char *key, const char *text) override {
        // Recorded before the failure check, so that tests can count the retries.
        writes.emplace_back(key, text);
        if (failWrites) return false;
        values[{app, key}] = text;
        return true;
    }

    // The app name must equal the one SetUp puts into the server state, or the code under test
    // would not find the value.
    void set(const char *key, const char *text) { values[{"Vellaro.70", key}] = text; }
};

// GoogleTest builds a new fixture for each test, so window and profile start fresh. The server
// state is global and outlives the fixture, which is why it is reset both before and after a test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        stateResetForTest();
        // Set after the reset, as the profile lookups use this name as their app.
        strcpy(serverState.appName, "Vellaro.70");
    }
    void TearDown() override { stateResetForTest(); }

    // Takes no window: the text comes from the server state, so it shows what parseSettings has
    // left there.
    std::string composed() {
        char text[SETTINGS_SIZE];
        composeSettings(text);
        return text;
    }

    OperatorWindow window;
    MemoryProfile profile;
};

TEST_F(SettingsTest, NoStoredValuesGiveTheDefaultsAndWriteNoSettings) {
    settingsReadAtCreation(window, profile);
    EXPECT_STREQ(window.defaultSettings, DEFAULT_SETTINGS);
    EXPECT_STREQ(window.savedSettings, DEFAULT_SETTINGS);
    EXPECT_STREQ(window.savedWinPos, "");
    EXPECT_STREQ(window.savedWinState, "");
    // The sizes include the terminating zero, leaving room for 60, 7 and 99 characters. The
    // comparison also fixes the order of the reads.
    std::vector<std::pair<std::string, int>> reads = {{"WinPos", 61}, {"WinState", 8}, {"Settings", 100}};
    EXPECT_EQ(profile.reads, reads);

    // The composed text still equals savedSettings, so there is no change to write.
    saveSettings(window, profile);
    EXPECT_TRUE(profile.writes.empty());
}

TEST_F(SettingsTest, StoredStringsApplyWordByWord) {
    // A word that is refused leaves its default while its neighbours still apply: in "1 +20 -5"
    // the signed 20 becomes the client limit, but -5 is refused and the warning level stays 75.
    // Words missing at the end keep their defaults in the same way.
    struct Case {
        const char *stored;
        const char *expected;  // composed after parsing over the defaults
    } cases[] = {
        // Every word used; the port always comes from the state.
        {"Vellaro 1.00 71 20 50 0 010000 100 50 100 0", "Vellaro 1.00 70 20 50 0 010000 100 50 100 0"},
        // A port word that is not 1..65535 discards everything, menu word included.
        {"Vellaro 1.00 0 20 50 0 000000 100 50 100 0", DEFAULT_SETTINGS},
        {"Vellaro 1.00 70000 20 50 0 000000 100 50 100 0", DEFAULT_SETTINGS},
        {"Vellaro 1.00 x 20 50 0 000000 100 50 100 0", DEFAULT_SETTINGS},
        {"Vellaro 1.00", DEFAULT_SETTINGS},
        {"Vellaro 1.00 65535 20", "Vellaro 1.00 70 20 75 0 101111 600 60 600 1"},
        {"Vellaro 1.00 1 +20 -5", "Vellaro 1.00 70 20 75 0 101111 600 60 600 1"},
        // No upper bounds here; zero is no client limit and no warning level.
        {"Vellaro 1.00 70 5000000 150", "Vellaro 1.00 70 5000000 150 0 101111 600 60 600 1"},
        {"Vellaro 1.00 70 0 0", DEFAULT_SETTINGS},
        // Flags word: exactly six characters, 0 clears, 1 sets Selectors.
        {"Vellaro 1.00 70 10 75 0 10111 600 60 600 1", DEFAULT_SETTINGS},
        {"Vellaro 1.00 70 10 75 0 1011110 600 60 600 1", DEFAULT_SETTINGS},
        {"Vellaro 1.00 70 10 75 0 111111 600 60 600 1", "Vellaro 1.00 70 10 75 0 111111 600 60 600 1"},
        {"Vellaro 1.00 70 10 75 0 x1x0x0 600 60 600 1", "Vellaro 1.00 70 10 75 0 111010 600 60 600 1"},
        // Time-outs: 0 is accepted, the total is raised to the inactive time-out,
        // and ten digits are not a number.
        {"Vellaro 1.00 70 10 75 0 101111 0 0 0 1", "Vellaro 1.00 70 10 75 0 101111 0 0 0 1"},
        {"Vellaro 1.00 70 10 75 0 101111 0 60 600 1", "Vellaro 1.00 70 10 75 0 101111 60 60 600 1"},
        {"Vellaro 1.00 70 10 75 0 101111 30 90 600 1", "Vellaro 1.00 70 10 75 0 101111 90 90 600 1"},
        {"Vellaro 1.00 70 10 75 0 101111 1000000000 60 1000000000 1", DEFAULT_SETTINGS},
        {"Vellaro 1.00 70 10 75 0 101111 999999999 60 999999999 1",
         "Vellaro 1.00 70 10 75 0 101111 999999999 60 999999999 1"},
        // Menu word: exactly one character, only "0" hides.
        {"Vellaro 1.00 70 10 75 0 101111 600 60 600 0", "Vellaro 1.00 70 10 75 0 101111 600 60 600 0"},
        {"Vellaro 1.00 70 10 75 0 101111 600 60 600 00", DEFAULT_SETTINGS},
        {"Vellaro 1.00 70 10 75 0 101111 600 60 600 x", DEFAULT_SETTINGS},
    };
    for (const Case &c : cases) {
        // Parsing changes just the words it accepts, so without this reset a case would inherit
        // values from the one before.
        stateResetForTest();
        parseSettings(window, c.stored);
        EXPECT_EQ(composed(), c.expected) << c.stored;
    }
}

TEST_F(SettingsTest, AuditAnyFollowsTheCategories) {
    serverState.auditAny = false;  // recomputed even when the flags word is unusable
    // The flags word has five characters and is ignored. The default flags 101111 stay in force,
    // and from them auditAny becomes true again.
    parseSettings(window, "Vellaro 1.00 70 10 75 0 10111 600 60 600 1");
    EXPECT_TRUE(serverState.auditAny);

    parseSettings(window, "Vellaro 1.00 70 10 75 0 000000 600 60 600 1");
    EXPECT_FALSE(serverState.auditAny);
    EXPECT_EQ(composed(), "Vellaro 1.00 70 10 75 0 000000 600 60 600 1");

    serverState.auditAny = false;  // a discarded string leaves it alone
    // Port 0 discards the string. Its flags are all set, so auditAny would turn true if they were
    // applied after all.
    parseSettings(window, "Vellaro 1.00 0 10 75 0 111111 600 60 600 1");
    EXPECT_FALSE(serverState.auditAny);
}

TEST_F(SettingsTest, MenuWordShowsAHiddenMenuBar) {
    // The reset state shows the menu bar, so it is hidden first; otherwise a parser that ignored
    // "1" would pass as well.
    serverState.useMenuBar = false;
    parseSettings(window, "Vellaro 1.00 70 10 75 0 101111 600 60 600 1");
    EXPECT_TRUE(serverState.useMenuBar);
}

TEST_F(SettingsTest, StoredSettingsAreReadCutAndAppliedAtCreation) {
    // Ignored words differ from what would be composed: nothing is rewritten.
    profile.set("Settings", "vellaro 9.99 71 20 50 7 111111 100 50 100 0");
    settingsReadAtCreation(window, profile);
    EXPECT_STREQ(window.defaultSettings, DEFAULT_SETTINGS);
    // savedSettings holds the text composed after parsing, not the stored one: the odd name,
    // version 9.99, port 71 and the 7 are gone. The save below therefore finds nothing changed.
    EXPECT_STREQ(window.savedSettings, "Vellaro 1.00 70 20 50 0 111111 100 50 100 0");
    EXPECT_FALSE(serverState.useMenuBar);
    saveSettings(window, profile);
    EXPECT_TRUE(profile.writes.empty());

    // A value longer than the read buffer arrives cut to 99 characters: here the
    // menu word is cut off and the rest applies.
    stateResetForTest();
    // The reset covers the whole server state, so the app name from SetUp has to be set again
    // before the profile is read.
    strcpy(serverState.appName, "Vellaro.70");
    std::string padded = "Vellaro 1.00 70 20 75 0 101111 600 60 600";
    // The text so far has 41 characters; 58 blanks bring it to 99, and the "0" becomes the 100th.
    // With a buffer of 100 the read ends just before it, so the menu word keeps its default 1. If
    // the "0" came through, the menu would be hidden.
    padded += std::string(99 - padded.size(), ' ') + "0";
    profile.set("Settings", padded.c_str());
    OperatorWindow second;
    settingsReadAtCreation(second, profile);
    EXPECT_STREQ(second.savedSettings, "Vellaro 1.00 70 20 75 0 101111 600 60 600 1");
}

TEST_F(SettingsTest, SaveSettingsWritesOnlyChangesAndRetriesAfterAFailure) {
    settingsReadAtCreation(window, profile);
    // Makes the composed text differ from savedSettings, which is what causes a write.
    serverState.maxClients = 20;

    profile.failWrites = true;
    saveSettings(window, profile);
    EXPECT_EQ(profile.writes.size(), 1u);
    // The saved copy moves on only after a successful write. Keeping the old text here is what
    // makes the next save try again.
    EXPECT_STREQ(window.savedSettings, DEFAULT_SETTINGS);

    profile.failWrites = false;
    saveSettings(window, profile);
    ASSERT_EQ(profile.writes.size(), 2u);
    EXPECT_EQ(profile.writes[1], std::make_pair(std::string("Settings"),
                                                std::string("Vellaro 1.00 70 20 75 0 101111 600 60 600 1")));
    EXPECT_STREQ(window.savedSettings, "Vellaro 1.00 70 20 75 0 101111 600 60 600 1");

    saveSettings(window, profile);
    EXPECT_EQ(profile.writes.size(), 2u);
}

TEST_F(SettingsTest, WinPosWordsApplyOneByOne) {
    // Each word is judged alone, and a refused one leaves its field as it was. 31999 and -31999
    // are accepted while 32000 and -32000 are not; a plus sign and zero are accepted, and a fifth
    // word is ignored.
    struct Case {
        const char *text;
        int32_t x, y, width, height;
    } cases[] = {
        {"10 20 300 400", 10, 20, 300, 400},
        {"40000 20 300 400", 1, 20, 300, 400},
        {"-31999 31999 32000 -32000", -31999, 31999, 3, 4},
        {"x 20", 1, 20, 3, 4},
        {"10 20 300 400 500", 10, 20, 300, 400},
        {"1000000000 -2147483648 +5 0", 1, 2, 5, 0},
        {"", 1, 2, 3, 4},
    };
    for (const Case &c : cases) {
        OperatorWindow w;
        // Four different start values, so that a field that was kept can be told from one that was
        // set or mixed up with another.
        w.windowX = 1, w.windowY = 2, w.windowWidth = 3, w.windowHeight = 4;
        parseWinPos(w, c.text);
        EXPECT_EQ(w.windowX, c.x) << c.text;
        EXPECT_EQ(w.windowY, c.y) << c.text;
        EXPECT_EQ(w.windowWidth, c.width) << c.text;
        EXPECT_EQ(w.windowHeight, c.height) << c.text;
    }
}

TEST_F(SettingsTest, WindowProfileIsReadAtCreation) {
    profile.set("WinPos", "40000 20 300 400");
    profile.set("WinState", "MAX");
    window.windowX = 7;
    settingsReadAtCreation(window, profile);
    // 40000 is out of range, so the 7 set before the read survives while the other three words
    // apply.
    EXPECT_EQ(window.windowX, 7);
    EXPECT_EQ(window.windowY, 20);
    EXPECT_EQ(window.windowWidth, 300);
    EXPECT_EQ(window.windowHeight, 400);
    // Unlike savedSettings, this keeps the text as stored, including the word that was refused.
    EXPECT_STREQ(window.savedWinPos, "40000 20 300 400");
    EXPECT_STREQ(window.savedWinState, "MAX");
}

TEST_F(SettingsTest, SaveWindowProfileWritesChangesOnly) {
    using Writes = std::vector<std::pair<std::string, std::string>>;
    // The order is x, y, width, height, minimized, maximized.
    const FrameState normal{10, 20, 300, 400, false, false};

    saveWindowProfile(window, profile, normal);
    EXPECT_EQ(profile.writes, (Writes{{"WinState", "RESTORE"}, {"WinPos", "10 20 300 400"}}));
    saveWindowProfile(window, profile, normal);
    EXPECT_EQ(profile.writes.size(), 2u);

    // Maximized: the state is written, the normal position kept.
    profile.writes.clear();
    saveWindowProfile(window, profile, {0, 0, 1920, 1080, false, true});
    EXPECT_EQ(profile.writes, (Writes{{"WinState", "MAX"}}));
    EXPECT_STREQ(window.savedWinPos, "10 20 300 400");

    profile.writes.clear();
    // Both flags are set: minimized wins over maximized, and the small frame's position is not
    // written.
    saveWindowProfile(window, profile, {0, 0, 100, 20, true, true});
    EXPECT_EQ(profile.writes, (Writes{{"WinState", "MIN"}}));

    // A frame without area is not a position to restore.
    profile.writes.clear();
    saveWindowProfile(window, profile, {10, 20, 0, 400, false, false});
    EXPECT_EQ(profile.writes, (Writes{{"WinState", "RESTORE"}}));

    // The next start after a close while maximized: normal position, maximized.
    profile.writes.clear();
    // WinPos still holds "10 20 300 400" from the first save, so the next window gets its normal
    // place together with the state MAX.
    saveWindowProfile(window, profile, {0, 0, 1920, 1080, false, true});
    OperatorWindow next;
    settingsReadAtCreation(next, profile);
    EXPECT_STREQ(next.savedWinState, "MAX");
    EXPECT_EQ(next.windowX, 10);
    EXPECT_EQ(next.windowHeight, 400);
}

TEST_F(SettingsTest, SaveWindowProfileRetriesFailedWritesAndIgnoresCase) {
    // The saved state differs from "MAX" in case alone, which does not count as a change. The
    // empty write list below shows that no write was even tried.
    strcpy(window.savedWinState, "max");
    profile.failWrites = true;
    saveWindowProfile(window, profile, {0, 0, 1920, 1080, false, true});
    EXPECT_TRUE(profile.writes.empty());

    saveWindowProfile(window, profile, {10, 20, 300, 400, false, false});
    // The failed state write does not keep the position from being tried.
    EXPECT_EQ(profile.writes.size(), 2u);
    EXPECT_STREQ(window.savedWinState, "max");
    EXPECT_STREQ(window.savedWinPos, "");

    profile.failWrites = false;
    profile.writes.clear();
    saveWindowProfile(window, profile, {10, 20, 300, 400, false, false});
    EXPECT_EQ(profile.writes.size(), 2u);
    EXPECT_STREQ(window.savedWinState, "RESTORE");
    EXPECT_STREQ(window.savedWinPos, "10 20 300 400");
}

TEST_F(SettingsTest, DiagLinesTellWhatWasReadAndSaved) {
    DiagReader reader;
    ASSERT_TRUE(reader.ok());
    diagForgetLinesForTest();
    // Sends the diagnostic lines to this test's own reader; the name is taken back once the lines
    // have arrived.
    diagSetQueueNameForTest(reader.name().c_str());

    saveSettings(window, profile);  // without DIAG: silent
    serverState.diagMode = true;
    settingsReadAtCreation(window, profile);
    serverState.maxClients = 20;
    saveSettings(window, profile);
    saveWindowProfile(window, profile, {10, 20, 300, 400, false, false});
    saveWindowProfile(window, profile, {0, 0, 1920, 1080, false, true});
    profile.failWrites = true;
    serverState.maxClients = 30;
    saveSettings(window, profile);  // a failed write tells nothing
    // Marks the end of the lines. Once it has arrived, the earlier ones can be compared as a
    // whole, and a line from the silent or the failed save would show up as an extra one.
    diagPrintf("--end--\n");
    ASSERT_TRUE(reader.waitForLine("--end--"));
    diagSetQueueNameForTest(nullptr);
    diagForgetLinesForTest();

    std::vector<std::string> expected = {
        std::string("Default settings: ") + DEFAULT_SETTINGS,
        std::string("Initial settings: ") + DEFAULT_SETTINGS,
        "Set string 'Vellaro 1.00 70 20 75 0 101111 600 60 600 1' saved",
        "Window State string 'RESTORE' saved",
        "Position string '10 20 300 400' saved",
        "Window State string 'MAX' saved",
        "Max/min: position not saved",
        "--end--",
    };
    EXPECT_EQ(reader.texts(), expected);
}

}  // namespace
