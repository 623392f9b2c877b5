/*
 * Supplies the fonts, colours and small widgets that the menu's rows and sections are built from.
 * The functions keep no state: palette colours are read from the given widget at the time of the
 * call, so a stored result does not follow a later palette change. That widget must not be null.
 */
#include "Quandrel/app/menu/MenuStyle.h"

#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>
#include <QWidget>

#include <algorithm>

namespace quandrel::MenuStyle {

QFont font(int pixelSize, QFont::Weight weight)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QFont monospaceFont(int pixelSize)
{
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setPixelSize(pixelSize);
    return result;
}

QColor primary(const QWidget* widget)
{
    return widget->palette().color(QPalette::WindowText);
}

// The desktop has no named secondary and tertiary label colours; the foreground at reduced opacity reads the same
// on light and dark palettes.
QColor secondary(const QWidget* widget)
{
    return withOpacity(primary(widget), 0.55);
}

QColor tertiary(const QWidget* widget)
{
    return withOpacity(primary(widget), 0.35);
}

QColor accent(const QWidget* widget)
{
    return widget->palette().color(QPalette::Highlight);
}

QColor orange()
{
    return QColor(255, 149, 0);
}

QColor withOpacity(QColor colour, qreal opacity)
{
    // Scales the alpha already there rather than replacing it: alpha 0.5 at opacity 0.5 ends near
    // 0.25.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return colour;
}

QString plainToolTip(const QString& text)
{
    return QStringLiteral("<p style=\"white-space:pre\">%1</p>").arg(text.toHtmlEscaped());
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

QLabel* label(const QString& text, int pixelSize, const QColor& colour, QWidget* parent, QFont::Weight weight)
{
    auto* result = new QLabel(text, parent);
    result->setTextFormat(Qt::PlainText);
    result->setFont(font(pixelSize, weight));
    setTextColour(result, colour);
    return result;
}

QImage tintedSvg(QSvgRenderer& svg, qreal side, const QColor& colour, qreal devicePixelRatio)
{
    // Whole device pixels: side 22 at ratio 1.5 gives 33. The floor of 1 avoids a null image,
    // which QPainter cannot paint on.
    const int pixels = std::max(1, qRound(side * devicePixelRatio));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (svg.isValid())
        svg.render(&painter, QRectF(0, 0, pixels, pixels));
    // SourceIn keeps the drawn shape's alpha and takes the fill's colour, so the SVG's own colours
    // vanish and empty areas stay transparent.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    painter.end();
    // Set only after painting; set earlier, the painter would scale the rectangles above, already
    // in device pixels, a second time.
    image.setDevicePixelRatio(devicePixelRatio);
    return image;
}

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("divider"));
    line->setFrameShape(QFrame::NoFrame);
    line->setFixedHeight(1);
    // With no frame shape, the line is visible only through this fill, which uses the Window role
    // set below.
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, withOpacity(primary(parent), 0.12));
    line->setPalette(palette);
    return line;
}

} // namespace quandrel::MenuStyle
