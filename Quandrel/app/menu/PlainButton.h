#pragma once

// A text button without a bezel, its text in one colour with 2 pixels either side: the menu's inline commands
// ("Approve", "Delete"). It draws itself rather than through a style sheet, which Qt parses and applies for each
// button: too slow for a list that makes two of them per row for a thousand rows.

#include <QColor>
#include <QPushButton>

namespace quandrel {

class PlainButton : public QPushButton {
    Q_OBJECT
public:
    PlainButton(const QString& text, const QColor& colour, const QFont& font, QWidget* parent = nullptr);

    QColor colour() const { return m_colour; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_colour;
};

} // namespace quandrel
