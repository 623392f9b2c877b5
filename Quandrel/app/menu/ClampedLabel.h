#pragma once

// Text wrapped onto at most `maxLines` lines of the available width; what does not fit is cut off with an
// ellipsis at the end of the last line. A single-line label never wraps.

#include <QString>
#include <QWidget>

#include <array>
#include <utility>

namespace quandrel {

class ClampedLabel : public QWidget {
    Q_OBJECT
public:
    ClampedLabel(int maxLines, QWidget* parent = nullptr);

    void setText(const QString& text);
    const QString& text() const { return m_text; }

    // The text as drawn at `width`, one entry per line.
    QStringList lines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Span {
        int start;
        int length;
    };
    // Where each line of the text starts and how long it is at `width`, at most `maxLines` of them.
    QList<Span> breaks(int width) const;
    void textOrFontChanged();

    int m_maxLines;
    QString m_text;
    // The last answers of heightForWidth, newest first, as width and height, kept until the text or the font
    // changes. A menu lays its rows out at more than one width (with and without a scroll bar), and every row
    // asks again at each of them in each pass.
    mutable std::array<std::pair<int, int>, 4> m_heights{{{-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}}};
};

} // namespace quandrel
