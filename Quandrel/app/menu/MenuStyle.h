#pragma once

// The menu window's type sizes and colours, in one place so that every row, header and section agrees. Sizes are
// device-independent pixels, the unit the menu's 300-pixel width is measured in.

#include <QColor>
#include <QFont>
#include <QImage>

class QFrame;
class QSvgRenderer;
class QLabel;
class QWidget;

namespace quandrel::MenuStyle {

inline constexpr int windowWidth = 300;
inline constexpr int bodyPixelSize = 13;
inline constexpr int horizontalInset = 14;

// The window's font at `pixelSize`, with `weight`.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
// The system font's monospaced face at `pixelSize`.
QFont monospaceFont(int pixelSize);

// Text colours of decreasing emphasis, taken from the widget's palette.
QColor primary(const QWidget* widget);
QColor secondary(const QWidget* widget);
QColor tertiary(const QWidget* widget);
// The desktop's highlight colour.
QColor accent(const QWidget* widget);
QColor orange();
// `colour` at `opacity` (0 to 1).
QColor withOpacity(QColor colour, qreal opacity);

// A label that shows `text` verbatim (no markup), in `colour` at `pixelSize`.
QLabel* label(const QString& text, int pixelSize, const QColor& colour, QWidget* parent,
              QFont::Weight weight = QFont::Normal);
// A tool tip that shows `text` verbatim: Qt draws a tool tip that looks like markup as markup, so the text goes
// escaped inside markup of its own, kept on one line.
QString plainToolTip(const QString& text);
// Sets the label's text colour.
void setTextColour(QWidget* widget, const QColor& colour);
// The picture drawn by `svg` in a square of `side`, its shape filled with `colour` (a template image, which takes
// the colour of its surroundings). An invalid renderer gives a transparent square.
QImage tintedSvg(QSvgRenderer& svg, qreal side, const QColor& colour, qreal devicePixelRatio);
// The thin line across the full width between sections.
QFrame* divider(QWidget* parent);

} // namespace quandrel::MenuStyle
