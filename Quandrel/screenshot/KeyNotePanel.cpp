#include "Quandrel/screenshot/KeyNotePanel.h"

#include <QCloseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>

namespace quandrel {

KeyNotePanel::KeyNotePanel(QWidget* content)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("Screenshot to Bot"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
}

void KeyNotePanel::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    Q_EMIT closed();
}

void KeyNotePanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A shape mask gives the card its rounded corners also where no compositor draws translucent windows.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 14, 14);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

} // namespace quandrel
