#include "Quandrel/app/menu/MenuBarGlyph.h"

#include "Quandrel/app/menu/MenuStyle.h"
#include "Quandrel/sync/controller/ResourceFiles.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <algorithm>
#include <array>

namespace quandrel::MenuBarGlyph {

namespace {

QSvgRenderer& renderer(bool wink)
{
    // Loaded once per process; a missing file leaves the renderer invalid and the glyph shows the dot alone.
    static QSvgRenderer normal(QString::fromStdString(resourceFile("MenuBarIcon.svg").string()));
    static QSvgRenderer winking(QString::fromStdString(resourceFile("MenuBarIconWink.svg").string()));
    return wink ? winking : normal;
}

QPalette palette()
{
    return QGuiApplication::palette();
}

} // namespace

std::optional<QColor> dotColour(const MenuStatus& status)
{
    switch (status.kind()) {
    case MenuStatus::Case::syncing:
        return palette().color(QPalette::Highlight);
    case MenuStatus::Case::offline: {
        QColor secondary = palette().color(QPalette::WindowText);
        secondary.setAlphaF(0.55f);
        return secondary;
    }
    case MenuStatus::Case::needsAttention:
        return MenuStyle::orange();
    case MenuStatus::Case::upToDate:
        return std::nullopt;
    }
    return std::nullopt;
}

qreal dotDiameter(qreal pointSize)
{
    return std::max(0.28 * pointSize, 5.0);
}

QRectF dotRect(qreal pointSize)
{
    // Bottom-right corner on the image's bottom-right corner, then 1 right and 1 down into the frame's margin.
    const qreal diameter = dotDiameter(pointSize);
    const qreal imageRight = 1 + pointSize;
    const qreal imageBottom = 1 + pointSize;
    return QRectF(imageRight - diameter + 1, imageBottom - diameter + 1, diameter, diameter);
}

QPixmap pixmap(bool wink, const MenuStatus& status, int pointSize, const QColor& tint, qreal devicePixelRatio)
{
    const int frame = pointSize + 2;
    QPixmap result(qRound(frame * devicePixelRatio), qRound(frame * devicePixelRatio));
    result.setDevicePixelRatio(devicePixelRatio);
    result.fill(Qt::transparent);

    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QPointF(1, 1), MenuStyle::tintedSvg(renderer(wink), pointSize, tint, devicePixelRatio));

    if (const auto colour = dotColour(status)) {
        const QRectF dot = dotRect(pointSize);
        painter.setPen(Qt::NoPen);
        painter.setBrush(*colour);
        painter.drawEllipse(dot);
        // The border lies inside the circle's edge: a 0.5-wide stroke centred 0.25 inside it.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(QColor(0, 0, 0, qRound(0.12 * 255)), 0.5));
        painter.drawEllipse(dot.adjusted(0.25, 0.25, -0.25, -0.25));
    }
    return result;
}

QColor defaultTint()
{
    return palette().color(QPalette::WindowText);
}

QIcon icon(bool wink, const MenuStatus& status, const QColor& tint)
{
    // Tray hosts ask for 16 to 48 pixels; each size is a full glyph whose frame fills it.
    static constexpr std::array frameSizes{16, 20, 22, 24, 32, 48};
    QIcon result;
    for (const int frame : frameSizes)
        result.addPixmap(pixmap(wink, status, frame - 2, tint));
    return result;
}

} // namespace quandrel::MenuBarGlyph
