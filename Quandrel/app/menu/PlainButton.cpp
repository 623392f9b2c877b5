#include "Quandrel/app/menu/PlainButton.h"

#include <QPainter>

namespace quandrel {

namespace {

constexpr int horizontalPadding = 2;

} // namespace

PlainButton::PlainButton(const QString& text, const QColor& colour, const QFont& font, QWidget* parent)
    : QPushButton(text, parent), m_colour(colour) {
    setFlat(true);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

QSize PlainButton::sizeHint() const {
    return fontMetrics().size(Qt::TextShowMnemonic, text()) + QSize(2 * horizontalPadding, 0);
}

QSize PlainButton::minimumSizeHint() const {
    return sizeHint();
}

void PlainButton::paintEvent(QPaintEvent*) {
    // One look in every state, disabled included, as the style sheet this replaces drew it.
    QPainter painter(this);
    painter.setPen(m_colour);
    painter.drawText(rect().adjusted(horizontalPadding, 0, -horizontalPadding, 0),
                     Qt::AlignCenter | Qt::TextShowMnemonic, text());
}

} // namespace quandrel
