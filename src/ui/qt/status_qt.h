// The status display's drawing surface on Qt: a QPainter on a paint device (the
// off-screen QImage, or the client widget while it paints), with the bottom-left
// coordinates of the drawing mapped to Qt's top-left ones: (x, y) is
// (x, height - 1 - y).
#pragma once

#include <QFont>
#include <QFontMetrics>

#include <cstdint>
#include <memory>

#include "ui/status.h"

class QPaintDevice;
class QPainter;

class QtSurface : public StatusSurface {
public:
    QtSurface(QPaintDevice &device, const QFont &font);
    ~QtSurface() override;

    void fillBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) override;
    void line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) override;
    bool text(int32_t x, int32_t y, const char *text, uint32_t rgb) override;
    int32_t textWidth(const char *text) override;

    // The painter, begun at its first use and kept until finish().
    QPainter &painter();
    void finish();

private:
    QPaintDevice &device;
    QFont font;
    QFontMetrics metrics;
    int32_t height;
    std::unique_ptr<QPainter> active;
};
