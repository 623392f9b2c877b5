/*
 * Keeps the full text and elides it afresh at each paint, so a resize needs no extra work. The
 * base QLabel holds the same text for its height hints, while the width hint is measured from the
 * full text.
 */
#include "Quandrel/app/menu/ElidedLabel.h"

#include <QPainter>

namespace quandrel {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), m_text(text)
{
    setTextFormat(Qt::PlainText);
    setText(text);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text)
{
    m_text = text;
    setText(text);
    updateGeometry();
    update();
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Width zero lets a layout squeeze the label below its text, which paintEvent then elides.
    return {0, QLabel::minimumSizeHint().height()};
}

QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(m_text) + contentsMargins().left() + contentsMargins().right(),
            QLabel::sizeHint().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     fontMetrics().elidedText(m_text, Qt::ElideRight, area.width()));
}

} // namespace quandrel
