// The status display in the client area: a gauge of the clients against the
// limit with the peak and the warning zone, a line of counts and a line of bytes,
// drawn into an off-screen bitmap the size of the client area and copied to the
// screen for each paint request.
#pragma once

#include <cstddef>
#include <cstdint>

struct OperatorWindow;

// Colours, 0xRRGGBB.
constexpr uint32_t STATUS_BACKGROUND = 0xCECECE;
constexpr uint32_t STATUS_BLACK = 0x000000;
constexpr uint32_t STATUS_WHITE = 0xFFFFFF;
constexpr uint32_t STATUS_GREY = 0x7F7F7F;
constexpr uint32_t STATUS_PURPLE = 0x7F007F;
constexpr uint32_t STATUS_GREEN = 0x007F00;
constexpr uint32_t STATUS_RED = 0xFF0000;
constexpr uint32_t STATUS_BLUE = 0x00007F;

// A drawing surface in bottom-left coordinates (origin at the bottom-left pixel,
// y upward). Boxes and lines include both end points.
class StatusSurface {
public:
    virtual ~StatusSurface();
    virtual void fillBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) = 0;
    virtual void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) = 0;
    // Draws text with its baseline at y; false when the draw failed.
    virtual bool text(int32_t x, int32_t y, const char *text, uint32_t rgb) = 0;
    // The x position just after the last character, drawn from x = 0.
    virtual int32_t textWidth(const char *text) = 0;
};

// The error suffix of the status line and of the Close record: empty for 0
// errors, " [One error]" for 1, " [%d errors]" otherwise.
void statusErrorSuffix(char *out, size_t size, uint32_t errors);

// Draws the whole display into the status bitmap (window.host->statusSurface()).
// Only while window.statusSurface is present.
void drawStatus(OperatorWindow &window, StatusSurface &surface);

// WM_SIZE (new width in the low half of param2, height in the high half): builds
// a bitmap of the new client size, or keeps the old one for a zero size.
void statusSize(OperatorWindow &window, uintptr_t param2);

// WM_PAINT: copies the invalid rectangle of a fresh drawing to the screen, or
// fills it with the background while there is no bitmap.
void statusPaint(OperatorWindow &window);

// Releases the bitmap, its surface and its memory device, each if present.
void destroyStatusBitmap(OperatorWindow &window);
