/*
 * Lays text out with QTextLayout and paints it line by line. breaks() finds the line spans for a
 * width; lines() turns them into the strings that paintEvent draws, while heightForWidth only
 * counts them and remembers its answers. A change of text or font drops those answers and asks the
 * layout for new geometry.
 */
#include "Quandrel/app/menu/ClampedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace quandrel {

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QWidget(parent), m_maxLines(qMax(1, maxLines)) {
    // The width hint is ignored, so long text takes the width the layout gives instead of widening
    // the window; the height then follows from that width.
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedLabel::setText(const QString& text) {
    if (text == m_text) {
        return;
    }
    m_text = text;
    setAccessibleName(text);
    textOrFontChanged();
}

void ClampedLabel::textOrFontChanged() {
    // Width -1 marks an empty slot. The stored heights depend on both text and font, so a change
    // of either must pass through here.
    m_heights.fill({-1, 0});
    updateGeometry();
    update();
}

QList<ClampedLabel::Span> ClampedLabel::breaks(int width) const {
    QList<Span> result;
    QTextLayout layout(m_text, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (result.size() < m_maxLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        result.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();
    return result;
}

QStringList ClampedLabel::lines(int width) const {
    const QFontMetrics metrics(font());
    if (width <= 0 || m_text.isEmpty()) {
        return {};
    }
    QStringList result;
    if (m_maxLines == 1) {
        // Line breaks in a name must not open a second line.
        QString flat = m_text;
        flat.replace(u'\n', u' ');
        result.append(metrics.elidedText(flat, Qt::ElideRight, width));
        return result;
    }
    for (const Span& line : breaks(width)) {
        const bool last = result.size() == m_maxLines - 1;
        const bool more = line.start + line.length < m_text.size();
        // With maxLines 2 and text that needs three lines, the second span still has text after
        // it, so everything from its start is elided to the width.
        if (last && more) {
            // The cut-off line keeps as much of the rest as fits, followed by the ellipsis.
            result.append(metrics.elidedText(m_text.mid(line.start).simplified(), Qt::ElideRight, width));
        } else {
            result.append(m_text.mid(line.start, line.length).trimmed());
        }
    }
    return result;
}

int ClampedLabel::heightForWidth(int width) const {
    for (const auto& [known, height] : m_heights) {
        if (known == width) {
            return height;
        }
    }
    // Only the number of lines counts here: no line is cut off and no text is copied.
    qsizetype count = 1;
    // A one-line label, empty text or a width of zero counts as one line, so an empty label still
    // keeps its height.
    if (width > 0 && !m_text.isEmpty() && m_maxLines > 1) {
        count = qMax<qsizetype>(1, breaks(width).size());
    }
    const int height = static_cast<int>(count) * QFontMetrics(font()).lineSpacing();
    // Rotates the oldest answer to the front, where the new one overwrites it: widths a, b, c, d
    // become d, a, b, c and then new, a, b, c.
    std::rotate(m_heights.rbegin(), m_heights.rbegin() + 1, m_heights.rend());
    m_heights.front() = {width, height};
    return height;
}

QSize ClampedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(m_text), metrics.lineSpacing()};
}

QSize ClampedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {0, metrics.lineSpacing()};
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const QFontMetrics metrics(font());
    int y = metrics.ascent();
    for (const QString& line : lines(width())) {
        painter.drawText(0, y, line);
        y += metrics.lineSpacing();
    }
}

void ClampedLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        textOrFontChanged();
    }
    QWidget::changeEvent(event);
}

} // namespace quandrel
