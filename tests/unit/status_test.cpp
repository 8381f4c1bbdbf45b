// The status display's logic on a recording surface (6 pixels per character):
// the texts and their fit rules, the stop rules, the bitmap set-up with its
// failures, painting with and without a bitmap, and the release.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "fake_window_host.h"

namespace {

// These tests drive the status display in two ways: by calling drawStatus directly on a recording
// surface, and by sending WM_SIZE and WM_PAINT through windowProcedure to a fake host that logs
// its calls. What was drawn is then checked by coordinates, colour and order. The fixture's host
// and window point at each other, while the counts and the fatal report live in the global
// serverState, so state is reset before and after each test. The font measures are set by hand
// here, and the expected baselines follow from them.
class StatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        stateResetForTest();
        postedQueue().clear();
        setWindowPoster(fakePoster);
        window.host = &host;
        host.window = &window;
        window.lineHeight = 17;
        window.maxDescender = 3;
    }
    void TearDown() override {
        setWindowPoster(nullptr);
        postedQueue().clear();
        stateResetForTest();
    }
    // Goes straight to drawStatus, so no message is handled and no bitmap is needed. The surface
    // is new on each call, so the returned list holds this one drawing only and a test may draw
    // repeatedly without clearing anything.
    std::vector<DrawCall> draw(int32_t width, int32_t height) {
        window.clientWidth = width;
        window.clientHeight = height;
        RecordingSurface surface;
        drawStatus(window, surface);
        return surface.calls;
    }
    static std::vector<DrawCall> texts(const std::vector<DrawCall> &calls) {
        std::vector<DrawCall> out;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(out), [](const DrawCall &c) { return c.kind == "text"; });
        return out;
    }

    FakeHost host;
    OperatorWindow window;
};

TEST_F(StatusTest, TooSmallForTheGaugeShowsOnlyTheBackground) {
    // Each pair fails on one side only: 67 is one pixel too narrow with height to spare, 26 one
    // pixel too low with width to spare.
    for (auto [w, h] : {std::pair{67, 100}, std::pair{300, 26}}) {
        SCOPED_TRACE(w);
        std::vector<DrawCall> calls = draw(w, h);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, "box");
        EXPECT_EQ(calls[0].rgb, STATUS_BACKGROUND);
        // Box corners are inclusive, so a width of 67 fills columns 0 to 66.
        EXPECT_EQ(calls[0].x1, w - 1);
        EXPECT_EQ(calls[0].y1, h - 1);
    }
    // One pixel more each way draws the gauge frame.
    EXPECT_GT(draw(68, 100).size(), 1u);
    EXPECT_GT(draw(300, 27).size(), 1u);
}

TEST_F(StatusTest, LineOneTextsFollowTheCounts) {
    // The rows cover the singular and plural wording. A peak of 1 is not shown but a peak of 2 is,
    // even when it equals the present count, and an active archive takes the place of the client
    // text.
    struct Case {
        uint32_t transactions, errors, clients, peak;
        bool archive;
        const char *left, *suffix, *right;
    } cases[] = {
        {0, 0, 0, 0, false, "No transactions", "", "   No clients"},
        {1, 0, 1, 1, false, "One transaction", "", "   One client"},
        {5, 1, 2, 2, false, "5 transactions [One error]", " [One error]", "   2 clients [peak 2]"},
        {2, 3, 0, 3, true, "2 transactions [3 errors]", " [3 errors]", "   Archiving audit"},
        {2, 0, 0, 4, false, "2 transactions", "", "   No clients [peak 4]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.left);
        {
            // The inner braces end the hold before draw runs, so the lock is not still held by
            // this thread while the status is drawn.
            std::lock_guard<std::mutex> hold(stateLock);
            // With a base other than zero, the display must show the difference: a count of 15
            // over a base of 10 reads "5 transactions".
            serverState.transactionBase = 10;
            serverState.transactionCount = 10 + c.transactions;
            serverState.errorCount = c.errors;
            serverState.clientCount = c.clients;
            serverState.peakClients = c.peak;
        }
        serverState.archiveActive = c.archive;
        // W 400, H 80: gaugeY 61, line 1 at y 39 (baseline 42), line 2 at 19 (baseline 22).
        std::vector<DrawCall> t = texts(draw(400, 80));
        std::vector<DrawCall> line1;
        std::copy_if(t.begin(), t.end(), std::back_inserter(line1), [](const DrawCall &d) { return d.y0 == 42; });
        // A row with errors gives three texts: the whole left text in blue, its error part again
        // in purple, and the right text. For "5 transactions [One error]" the second covers the
        // last 72 of 156 pixels.
        size_t expected = c.suffix[0] ? 3 : 2;
        ASSERT_EQ(line1.size(), expected);
        EXPECT_EQ(line1[0].text, c.left);
        EXPECT_EQ(line1[0].x0, 9);
        EXPECT_EQ(line1[0].rgb, STATUS_BLUE);
        if (c.suffix[0]) {
            EXPECT_EQ(line1[1].text, c.suffix);
            EXPECT_EQ(line1[1].rgb, STATUS_PURPLE);
            EXPECT_EQ(line1[1].x1, line1[0].x1);  // it covers the end of the left text
        }
        const DrawCall &right = line1.back();
        EXPECT_EQ(right.text, c.right);
        EXPECT_EQ(right.x1, 400 - 9);
        EXPECT_EQ(right.rgb, STATUS_BLUE);
    }
}

TEST_F(StatusTest, LineTwoShowsTheByteCounts) {
    {
        // 1500 bytes stay in units, while 2500000 are split into 2 millions and 500000 units.
        std::lock_guard<std::mutex> hold(stateLock);
        addBytes(1500, serverState.bytesSent);
        addBytes(2500000, serverState.bytesReceived);
    }
    char sent[32], received[32];
    // The expected text comes from formatBytes itself, so this test checks the words around the
    // number and their places, not the rounding.
    formatBytes(serverState.bytesSent, sent);
    formatBytes(serverState.bytesReceived, received);
    std::vector<DrawCall> t = texts(draw(400, 80));
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[2].text, std::string(sent) + " sent");
    EXPECT_EQ(t[2].x0, 9);
    EXPECT_EQ(t[2].y0, 22);
    EXPECT_EQ(t[3].text, std::string("   ") + received + " received");
    EXPECT_EQ(t[3].x1, 391);
    EXPECT_EQ(t[3].y0, 22);
}

TEST_F(StatusTest, TextsThatDoNotFitAreLeftOut) {
    // "No transactions" is 90 pixels, "   No clients" 78; "No bytes sent" 78,
    // "   No bytes received" 120.
    struct Case {
        int32_t width, height;
        std::vector<std::pair<std::string, int32_t>> drawn;  // text and baseline
    } cases[] = {
        // room for all four (200 - 90 > 78, 200 - 78 > 120)
        {218, 80, {{"No transactions", 42}, {"   No clients", 42}, {"No bytes sent", 22}, {"   No bytes received", 22}}},
        // a right text must be strictly narrower than the room left: 198 - 78 = 120
        {216, 80, {{"No transactions", 42}, {"   No clients", 42}, {"No bytes sent", 22}}},
        // 168 - 90 = 78: neither right text
        {186, 80, {{"No transactions", 42}, {"No bytes sent", 22}}},
        // the left text of line 1 is too wide: line 2 takes its place
        {100, 80, {{"No bytes sent", 42}}},
        // line 1 drawn, line 2 would start below y 1
        {218, 60, {{"No transactions", 22}, {"   No clients", 22}}},
        // no room below the gauge for line 1 at all
        {218, 41, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<std::pair<std::string, int32_t>> drawn;
        for (const DrawCall &d : texts(draw(c.width, c.height))) drawn.emplace_back(d.text, d.y0);
        // Comparing the whole list also catches an extra text or a changed order.
        EXPECT_EQ(drawn, c.drawn);
    }
}

TEST_F(StatusTest, SizeChangeBuildsTheBitmapOrReportsTheFailedStep) {
    struct Case {
        // The set-up step that the fake host makes fail; 0 lets all of them succeed. Steps 1 and 2
        // fail before there is a surface, so nothing is destroyed, while after 3 and 4 the surface
        // already made must go.
        int failStep;
        const char *fatal;
        bool surfaceDestroyed;
    } cases[] = {
        {0, "", false},
        {1, "Error '2a'x trying to open memory device", false},
        {2, "Error '2a'x trying to create g PS", false},
        {3, "Error '2a'x trying to create g bitmap", true},
        {4, "Error '2a'x trying to select mapper bitmap", true},
        {5, "Error '2a'x trying GCLCT for MPS", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.failStep);
        // The report flag and text are global, so without this a failure from the row before would
        // show up in the next one.
        stateResetForTest();
        fatalText[0] = '\0';
        FakeHost fresh;
        OperatorWindow w;
        w.host = &fresh;
        fresh.failStep = c.failStep;
        fresh.width = 250;
        fresh.height = 90;
        // WM_SIZE carries the height in the upper 16 bits and the width in the lower 16. The
        // client size is expected to be stored even when the bitmap then fails.
        windowProcedure(w, WM_SIZE, 0, (90u << 16) | 250u);
        EXPECT_EQ(w.clientWidth, 250);
        EXPECT_EQ(w.clientHeight, 90);
        EXPECT_EQ(w.statusSurface, c.failStep == 0);
        EXPECT_STREQ(fatalText, c.fatal);
        EXPECT_EQ(serverState.fatalReported, c.failStep != 0);
        EXPECT_EQ(std::count(fresh.log.begin(), fresh.log.end(), "destroySurface"), c.surfaceDestroyed ? 1 : 0);
        if (c.failStep == 0) {
            // A new bitmap gets exactly one drawing call, the background fill over 0 to 249 and 0
            // to 89.
            ASSERT_EQ(fresh.bitmap.calls.size(), 1u);
            EXPECT_EQ(fresh.bitmap.calls[0].x1, 249);
            EXPECT_EQ(fresh.bitmap.calls[0].y1, 89);
            EXPECT_EQ(fresh.bitmap.calls[0].rgb, STATUS_BACKGROUND);
        }
    }
}

TEST_F(StatusTest, ZeroSizeKeepsTheOldBitmap) {
    host.width = 250, host.height = 90;
    windowProcedure(window, WM_SIZE, 0, (90u << 16) | 250u);
    ASSERT_TRUE(window.statusSurface);
    host.log.clear();
    windowProcedure(window, WM_SIZE, 0, 0);
    // One side of zero is enough to be ignored: here the width is 250 and only the height is 0.
    windowProcedure(window, WM_SIZE, 0, 250u);
    EXPECT_TRUE(window.statusSurface);
    EXPECT_EQ(window.clientWidth, 250);
    EXPECT_TRUE(host.log.empty());

    // A real change releases the old objects, in order, before the new ones.
    windowProcedure(window, WM_SIZE, 0, (60u << 16) | 120u);
    EXPECT_EQ(host.log, (std::vector<std::string>{"releaseBitmap", "destroySurface", "closeDevice"}));
}

TEST_F(StatusTest, PaintWithoutBitmapFillsOnlyTheInvalidRectangle) {
    // No WM_SIZE was sent, so there is no bitmap to copy from. The paint rectangle excludes its
    // right and bottom edges but a box includes them, hence 40 and 25 become 39 and 24 below.
    host.paintRect = PaintRect{10, 5, 40, 25};
    windowProcedure(window, WM_PAINT, 0, 0);
    ASSERT_EQ(host.screen.calls.size(), 1u);
    const DrawCall &fill = host.screen.calls[0];
    EXPECT_EQ(fill.kind, "box");
    EXPECT_EQ(std::vector<int32_t>({fill.x0, fill.y0, fill.x1, fill.y1}), std::vector<int32_t>({10, 5, 39, 24}));
    EXPECT_EQ(fill.rgb, STATUS_BACKGROUND);
    EXPECT_EQ(host.log, (std::vector<std::string>{"beginPaint", "endPaint"}));
}

TEST_F(StatusTest, PaintDrawsTheWholeBitmapAndCopiesTheInvalidPart) {
    host.width = 300, host.height = 80;
    windowProcedure(window, WM_SIZE, 0, (80u << 16) | 300u);
    // Drops what the size change drew, so that call 0 below belongs to the paint.
    host.bitmap.calls.clear();
    host.log.clear();
    host.paintRect = PaintRect{10, 5, 40, 25};
    windowProcedure(window, WM_PAINT, 0, 0);
    ASSERT_FALSE(host.bitmap.calls.empty());
    EXPECT_EQ(host.bitmap.calls[0].x1, 299);  // the whole bitmap, not the invalid part
    EXPECT_EQ(host.bitmap.calls[0].y1, 79);
    // With a bitmap, the screen is reached only by the copy and nothing is drawn on it directly.
    EXPECT_TRUE(host.screen.calls.empty());
    EXPECT_EQ(host.log, (std::vector<std::string>{"beginPaint", "copy 10 5 40 25", "endPaint"}));

    destroyStatusBitmap(window);
    // All three must be cleared, since the second call below has to find nothing to release.
    EXPECT_FALSE(window.statusSurface || window.statusBitmap || window.memoryDevice);
    host.log.clear();
    destroyStatusBitmap(window);  // nothing left to release
    EXPECT_TRUE(host.log.empty());
}

}  // namespace
