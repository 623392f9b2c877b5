#pragma once

// Text wrapped onto at most `maxLines` lines of the available width; what does not fit is cut off with an
// ellipsis at the end of the last line. A single-line label never wraps.

#include <QString>
#include <QWidget>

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
    int m_maxLines;
    QString m_text;
};

} // namespace quandrel
