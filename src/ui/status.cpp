// The status display: bitmap set-up on a size change, painting, and the drawing.
#include "ui/status.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/diag.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/text.h"
#include "ui/host.h"
#include "ui/operator_window.h"

StatusSurface::~StatusSurface() = default;

namespace {

constexpr int TEXT_SIZE = 64;

// The counters drawStatus shows, copied in one moment.
struct StatusSnapshot {
    uint32_t clientCount, maxClients, peakClients, errorCount, transactions;
    ByteCount bytesSent, bytesReceived;
    bool archiveActive;
};

StatusSnapshot statusTakeSnapshot() {
    const ServerState &s = serverState;
    std::lock_guard<std::mutex> hold(stateLock);
    return StatusSnapshot{s.clientCount,  s.maxClients, s.peakClients, s.errorCount,
                          s.transactionCount - s.transactionBase,     s.bytesSent,
                          s.bytesReceived, s.archiveActive};
}

unsigned long statusLastError(const OperatorWindow &window) {
    return window.host != nullptr ? window.host->lastError() : 0;
}

// Length of a bar for count out of limit over the gauge width. The product is
// taken in 64 bits: a wide window and a large limit overflow 32. A bar past the
// gauge is cut at the bitmap's edge by the surface; the clamp only keeps the
// coordinates representable.
int32_t statusBarLength(int32_t gaugeWidth, uint32_t count, uint32_t limit) {
    if (limit == 0) return 0;
    uint64_t length = static_cast<uint64_t>(gaugeWidth) * count / limit;
    return static_cast<int32_t>(std::min<uint64_t>(length, INT32_MAX / 2));
}

void statusDrawText(OperatorWindow &window, StatusSurface &surface, int32_t x, int32_t y,
                    const char *text) {
    if (!surface.text(x, y, text, STATUS_BLUE))
        diagPrintf("Error '%lx'x trying GCSA\n", statusLastError(window));
}

// Draws one text line: the left text at the left margin if it fits, then the right
// text ending at the right margin if it fits beside it. errorSuffix, when not
// empty, is drawn again in purple over the end of the left text. Returns whether
// anything was drawn.
bool statusDrawLine(OperatorWindow &window, StatusSurface &surface, int32_t baseline, const char *left,
                    const char *errorSuffix, const char *right) {
    int32_t width = window.clientWidth;
    int32_t errW = errorSuffix[0] != '\0' ? surface.textWidth(errorSuffix) : 0;
    int32_t leftW = surface.textWidth(left);
    int32_t rightW = surface.textWidth(right);
    bool drawn = false;
    if (leftW <= width - 18) {
        statusDrawText(window, surface, 9, baseline, left);
        if (errorSuffix[0] != '\0') surface.text(9 + leftW - errW, baseline, errorSuffix, STATUS_PURPLE);
        drawn = true;
        if (width - 18 - leftW > rightW) {
            statusDrawText(window, surface, width - 9 - rightW, baseline, right);
        }
    }
    return drawn;
}

// Builds the bitmap of the new size, step by step; the first failure is
// reported and ends the set-up with statusSurface absent.
bool statusBuildBitmap(OperatorWindow &window, int32_t width, int32_t height) {
    WindowHost &host = *window.host;
    if (!host.openMemoryDevice()) {
        reportFatal("Error '%lx'x trying to open memory device", statusLastError(window));
        return false;
    }
    window.memoryDevice = true;
    if (!host.createStatusSurface(width, height)) {
        reportFatal("Error '%lx'x trying to create g PS", statusLastError(window));
        return false;
    }
    if (!host.createStatusBitmap(width, height)) {
        reportFatal("Error '%lx'x trying to create g bitmap", statusLastError(window));
        host.destroyStatusSurface();
        return false;
    }
    if (!host.selectStatusBitmap()) {
        reportFatal("Error '%lx'x trying to select mapper bitmap", statusLastError(window));
        host.destroyStatusSurface();
        return false;
    }
    window.statusBitmap = true;
    if (!host.statusSurfaceRgb()) {
        reportFatal("Error '%lx'x trying GCLCT for MPS", statusLastError(window));
        return false;
    }
    host.statusSurface().fillBox(0, 0, width - 1, height - 1, STATUS_BACKGROUND);
    std::lock_guard<std::mutex> hold(stateLock);
    window.statusSurface = true;
    return true;
}

}  // namespace

void statusErrorSuffix(char *out, size_t size, uint32_t errors) {
    if (errors == 0)
        out[0] = '\0';
    else if (errors == 1)
        snprintf(out, size, " [One error]");
    else
        snprintf(out, size, " [%d errors]", static_cast<int>(errors));
}

void drawStatus(OperatorWindow &window, StatusSurface &surface) {
    const int32_t W = window.clientWidth, H = window.clientHeight;
    surface.fillBox(0, 0, W - 1, H - 1, STATUS_BACKGROUND);

    const int32_t gaugeWidth = W - 18;
    if (gaugeWidth < 50) return;
    const int32_t gaugeY = H - 19;
    if (gaugeY < 8) return;

    surface.line(8, gaugeY - 1, 8, gaugeY + 10, STATUS_BLACK);
    surface.line(8, gaugeY + 10, W - 9, gaugeY + 10, STATUS_BLACK);
    surface.line(W - 9, gaugeY + 10, W - 9, gaugeY - 1, STATUS_WHITE);
    surface.line(W - 9, gaugeY - 1, 8, gaugeY - 1, STATUS_WHITE);

    const StatusSnapshot s = statusTakeSnapshot();

    // The peak bar fills the lower half; the client bar goes over it, so the peak
    // shows as a thin bar beyond the current clients.
    int32_t peakLen = statusBarLength(gaugeWidth, s.peakClients, s.maxClients);
    if (peakLen > 0)
        surface.fillBox(9, gaugeY, peakLen + 8, gaugeY + 4, s.errorCount == 0 ? STATUS_GREY : STATUS_PURPLE);

    int32_t barLen = statusBarLength(gaugeWidth, s.clientCount, s.maxClients);
    if (barLen > 0) {
        int32_t warnLen = statusBarLength(gaugeWidth, serverState.warnPercent, 100);
        if (barLen <= warnLen) {
            surface.fillBox(9, gaugeY, barLen + 8, gaugeY + 9, STATUS_GREEN);
        } else {
            surface.fillBox(9, gaugeY, warnLen + 8, gaugeY + 9, STATUS_GREEN);
            surface.fillBox(warnLen + 9, gaugeY, barLen + 8, gaugeY + 9, STATUS_RED);
        }
        surface.line(barLen + 9, gaugeY, barLen + 9, gaugeY + 9, STATUS_BLACK);
    }

    const int32_t y1 = gaugeY - window.lineHeight - 5;
    if (y1 < 1) return;

    char errorSuffix[TEXT_SIZE];
    statusErrorSuffix(errorSuffix, sizeof errorSuffix, s.errorCount);

    char left[TEXT_SIZE];
    countText(left, sizeof left, s.transactions, "transaction", "transactions", errorSuffix);

    char peakSuffix[TEXT_SIZE] = "";
    if (s.peakClients > 1) snprintf(peakSuffix, sizeof peakSuffix, " [peak %d]", static_cast<int>(s.peakClients));

    char right[TEXT_SIZE];
    if (s.clientCount == 0 && s.archiveActive)
        snprintf(right, sizeof right, "   Archiving audit");
    else {
        char clients[TEXT_SIZE - 3];  // leaves room for the three blanks before it
        countText(clients, sizeof clients, s.clientCount, "client", "clients", peakSuffix);
        snprintf(right, sizeof right, "   %s", clients);
    }

    bool line1 = statusDrawLine(window, surface, y1 + window.maxDescender, left, errorSuffix, right);

    int32_t y2 = y1;
    if (line1) {
        y2 = y1 - window.lineHeight - 3;
        if (y2 < 1) return;
    }

    char bytes[32];
    snprintf(left, sizeof left, "%s sent", formatBytes(s.bytesSent, bytes));
    snprintf(right, sizeof right, "   %s received", formatBytes(s.bytesReceived, bytes));
    statusDrawLine(window, surface, y2 + window.maxDescender, left, "", right);
}

void statusSize(OperatorWindow &window, uintptr_t param2) {
    if ((param2 & 0xFFFF) == 0 || ((param2 >> 16) & 0xFFFF) == 0) return;  // minimized: keep the old bitmap

    int32_t width, height;
    window.host->clientSize(width, height);
    {
        std::lock_guard<std::mutex> hold(stateLock);
        window.clientWidth = width;
        window.clientHeight = height;
    }
    destroyStatusBitmap(window);
    if (!statusBuildBitmap(window, width, height) && serverState.diagMode)
        diagPrintf("Bitmap creation failed\n");
}

void statusPaint(OperatorWindow &window) {
    WindowHost &host = *window.host;
    PaintRect r = host.beginPaint();
    if (!window.statusSurface) {
        host.screenSurface().fillBox(r.xLeft, r.yBottom, r.xRight - 1, r.yTop - 1, STATUS_BACKGROUND);
        if (serverState.diagMode)
            diagPrintf("Painted [no bitmap]: X: %li %li  Y: %li %li\n", static_cast<long>(r.xLeft),
                       static_cast<long>(r.xRight), static_cast<long>(r.yBottom), static_cast<long>(r.yTop));
    } else {
        drawStatus(window, host.statusSurface());
        if (!host.copyStatusToScreen(r)) diagPrintf("Could not BitBlit to screen PS\n");
    }
    host.endPaint();
}

void destroyStatusBitmap(OperatorWindow &window) {
    WindowHost *host = window.host;
    if (window.statusBitmap) {
        if (host != nullptr) host->releaseStatusBitmap();
        window.statusBitmap = false;
    }
    if (window.statusSurface) {
        if (host != nullptr) host->destroyStatusSurface();
        std::lock_guard<std::mutex> hold(stateLock);
        window.statusSurface = false;
    }
    if (window.memoryDevice) {
        if (host != nullptr) host->closeMemoryDevice();
        window.memoryDevice = false;
    }
}
