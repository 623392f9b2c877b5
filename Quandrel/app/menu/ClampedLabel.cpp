#include "Quandrel/app/menu/ClampedLabel.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

namespace quandrel {

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent) : QWidget(parent), m_maxLines(qMax(1, maxLines)) {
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
    updateGeometry();
    update();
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
        const QString piece = m_text.mid(line.textStart(), line.textLength());
        const bool last = result.size() == m_maxLines - 1;
        const bool more = line.textStart() + line.textLength() < m_text.size();
        if (last && more) {
            // The cut-off line keeps as much of the rest as fits, followed by the ellipsis.
            result.append(metrics.elidedText(m_text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
        } else {
            result.append(piece.trimmed());
        }
    }
    layout.endLayout();
    return result;
}

int ClampedLabel::heightForWidth(int width) const {
    const QFontMetrics metrics(font());
    const int count = qMax<qsizetype>(1, lines(width).size());
    return count * metrics.lineSpacing();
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
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

} // namespace quandrel
