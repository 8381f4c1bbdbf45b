#include "ui/qt/status_qt.h"

#include <QColor>
#include <QPaintDevice>
#include <QPainter>
#include <QPen>
#include <QRect>
#include <QString>

#include <algorithm>

QtSurface::QtSurface(QPaintDevice &device, const QFont &font)
    : device(device), font(font), metrics(font, &device), height(device.height()) {}

QtSurface::~QtSurface() = default;

QPainter &QtSurface::painter() {
    if (!active) {
        active = std::make_unique<QPainter>(&device);
        active->setFont(font);
    }
    return *active;
}

void QtSurface::finish() { active.reset(); }

void QtSurface::fillBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) {
    // Both corners are inside the box; Qt clips what lies beyond the device.
    QRect box(QPoint(std::min(x0, x1), height - 1 - std::max(y0, y1)),
              QPoint(std::max(x0, x1), height - 1 - std::min(y0, y1)));
    painter().fillRect(box, QColor::fromRgb(rgb));
}

void QtSurface::line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t rgb) {
    // Every line of the display is level or upright: a box one pixel wide gives
    // exactly its pixels, both end points included.
    if (x0 == x1 || y0 == y1) {
        fillBox(x0, y0, x1, y1, rgb);
        return;
    }
    QPainter &p = painter();
    p.setPen(QPen(QColor::fromRgb(rgb), 0));
    p.drawLine(x0, height - 1 - y0, x1, height - 1 - y1);
}

bool QtSurface::text(int32_t x, int32_t y, const char *text, uint32_t rgb) {
    QPainter &p = painter();
    p.setPen(QColor::fromRgb(rgb));
    p.drawText(QPoint(x, height - 1 - y), QString::fromLatin1(text));
    return p.isActive();
}

int32_t QtSurface::textWidth(const char *text) { return metrics.horizontalAdvance(QString::fromLatin1(text)); }
