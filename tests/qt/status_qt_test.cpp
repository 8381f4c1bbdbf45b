// The status display drawn on a real QImage through the Qt surface, checked pixel
// by pixel in the display's bottom-left coordinates.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>

#include <mutex>
#include <string>

#include "core/state.h"
#include "ui/qt/status_qt.h"
#include "ui/status.h"
#include "ui/window.h"

namespace {

class QtStatusTest : public ::testing::Test {
protected:
    void SetUp() override { stateResetForTest(); }
    void TearDown() override { stateResetForTest(); }

    void setCounts(uint32_t clients, uint32_t peak, uint32_t errors) {
        std::lock_guard<std::mutex> hold(stateLock);
        serverState.clientCount = clients;
        serverState.peakClients = peak;
        serverState.errorCount = errors;
    }
    QImage render(int width, int height) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::black);  // drawStatus must cover every pixel
        QFontMetrics metrics(font, &image);
        window.lineHeight = metrics.ascent() + metrics.descent() + 2;
        window.maxDescender = metrics.descent();
        window.clientWidth = width;
        window.clientHeight = height;
        QtSurface surface(image, font);
        drawStatus(window, surface);
        surface.finish();
        return image;
    }
    // A background image with one text drawn as drawStatus draws it.
    QImage renderText(int width, int height, int x, int y, const char *text) {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(QColor::fromRgb(STATUS_BACKGROUND));
        QtSurface surface(image, font);
        surface.text(x, y, text, STATUS_BLUE);
        surface.finish();
        return image;
    }
    static uint32_t at(const QImage &image, int x, int y) { return image.pixel(x, image.height() - 1 - y) & 0xFFFFFF; }
    // True when every pixel of the box (bottom-left coordinates, inclusive) has rgb.
    static bool all(const QImage &image, int x0, int y0, int x1, int y1, uint32_t rgb) {
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y)
                if (at(image, x, y) != rgb) return false;
        return true;
    }
    static bool sameBox(const QImage &a, const QImage &b, int x0, int y0, int x1, int y1) {
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y)
                if (at(a, x, y) != at(b, x, y)) return false;
        return true;
    }
    int width(const char *text) const { return QFontMetrics(font).horizontalAdvance(QString::fromLatin1(text)); }

    OperatorWindow window;
    QFont font = QApplication::font();
};

TEST_F(QtStatusTest, ClientBarTurnsRedPastTheWarningZone) {
    // W 218: gaugeWidth 200; maxClients 10 and warnPercent 75 give warnLen 150.
    const int W = 218, H = 80, gy = H - 19;
    struct Case {
        uint32_t clients;
        int greenEnd, redEnd, marker;
    } cases[] = {{7, 148, 0, 149}, {8, 158, 168, 169}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.clients);
        setCounts(c.clients, c.clients, 0);
        QImage image = render(W, H);
        EXPECT_TRUE(all(image, 9, gy, c.greenEnd, gy + 9, STATUS_GREEN));
        if (c.redEnd != 0) EXPECT_TRUE(all(image, c.greenEnd + 1, gy, c.redEnd, gy + 9, STATUS_RED));
        EXPECT_TRUE(all(image, c.marker, gy, c.marker, gy + 9, STATUS_BLACK));
        EXPECT_TRUE(all(image, c.marker + 1, gy, W - 10, gy + 9, STATUS_BACKGROUND));
    }
    // The frame: black left and top, white right and bottom (which take the corners).
    QImage image = render(W, H);
    EXPECT_TRUE(all(image, 8, gy, 8, gy + 10, STATUS_BLACK));
    EXPECT_TRUE(all(image, 8, gy + 10, W - 10, gy + 10, STATUS_BLACK));
    EXPECT_TRUE(all(image, W - 9, gy - 1, W - 9, gy + 10, STATUS_WHITE));
    EXPECT_TRUE(all(image, 8, gy - 1, W - 9, gy - 1, STATUS_WHITE));
    EXPECT_TRUE(all(image, 0, gy - 1, 7, H - 1, STATUS_BACKGROUND));
    EXPECT_TRUE(all(image, 0, gy + 11, W - 1, H - 1, STATUS_BACKGROUND));
}

TEST_F(QtStatusTest, PeakBarIsGreyWithoutErrorsAndPurpleWithThem) {
    const int W = 218, H = 80, gy = H - 19;
    for (auto [errors, colour] : {std::pair{0u, STATUS_GREY}, std::pair{1u, STATUS_PURPLE}}) {
        SCOPED_TRACE(errors);
        setCounts(2, 9, errors);  // clients to x 48 (marker 49), peak to x 188
        QImage image = render(W, H);
        EXPECT_TRUE(all(image, 50, gy, 188, gy + 4, colour));
        EXPECT_TRUE(all(image, 50, gy + 5, 188, gy + 9, STATUS_BACKGROUND));
        EXPECT_TRUE(all(image, 189, gy, W - 10, gy + 9, STATUS_BACKGROUND));
        EXPECT_TRUE(all(image, 9, gy, 48, gy + 9, STATUS_GREEN));
    }
}

TEST_F(QtStatusTest, BarsPastTheGaugeAreCutAtTheEdge) {
    const int W = 218, H = 80, gy = H - 19;
    serverState.maxClients = 2;  // lowered below the clients being served
    setCounts(5, 5, 0);
    QImage image = render(W, H);
    EXPECT_TRUE(all(image, 9, gy, 158, gy + 9, STATUS_GREEN));
    EXPECT_TRUE(all(image, 159, gy, W - 1, gy + 9, STATUS_RED));
}

TEST_F(QtStatusTest, TooSmallWindowIsAllBackground) {
    setCounts(3, 5, 2);
    for (auto [w, h] : {std::pair{67, 100}, std::pair{300, 26}}) {
        SCOPED_TRACE(w);
        QImage image = render(w, h);
        EXPECT_TRUE(all(image, 0, 0, w - 1, h - 1, STATUS_BACKGROUND));
    }
}

TEST_F(QtStatusTest, TextsThatDoNotFitAreLeftOut) {
    const int H = 90;
    render(400, H);  // sets the metrics
    const int y1 = H - 19 - window.lineHeight - 5, base1 = y1 + window.maxDescender;
    const int leftW = width("No transactions"), rightW = width("   No clients");

    // Room for the left text, and exactly rightW beside it: the right one is left out.
    int W = leftW + 18 + rightW;
    QImage image = render(W, H);
    QImage expected = renderText(W, H, 9, base1, "No transactions");
    EXPECT_TRUE(sameBox(image, expected, 0, y1, W - 1, y1 + window.lineHeight - 1));

    // One pixel more and it is drawn, ending at the right margin.
    image = render(W + 1, H);
    expected = renderText(W + 1, H, W + 1 - 9 - rightW, base1, "   No clients");
    EXPECT_TRUE(sameBox(image, expected, 9 + leftW + 1, y1, W, y1 + window.lineHeight - 1));

    // Too narrow for the left text: line 2's left text takes line 1's place.
    W = leftW + 17;
    ASSERT_LE(width("No bytes sent"), W - 18);
    image = render(W, H);
    expected = renderText(W, H, 9, base1, "No bytes sent");
    EXPECT_TRUE(sameBox(image, expected, 0, 0, W - 1, H - 21));  // everything below the gauge
}

TEST_F(QtStatusTest, ArchivingTextReplacesTheClients) {
    const int W = 400, H = 90;
    serverState.archiveActive = true;
    setCounts(0, 4, 0);  // the peak suffix is not shown with it
    QImage image = render(W, H);
    const int y1 = H - 19 - window.lineHeight - 5;
    const char *text = "   Archiving audit";
    QImage expected = renderText(W, H, W - 9 - width(text), y1 + window.maxDescender, text);
    EXPECT_TRUE(sameBox(image, expected, W / 2, y1, W - 1, y1 + window.lineHeight - 1));
}

}  // namespace
