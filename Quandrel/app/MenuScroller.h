#pragma once

// Holds a menu section that grows with the controller's lists (pending Trash, recent, held for review). It is as
// tall as its content while the menu fits on the screen; when the menu window is capped to the screen, it gives up
// height (down to a few lines) and its content scrolls, so the rows around it stay in view.

#include <QScrollArea>

namespace quandrel {

class MenuScroller : public QScrollArea {
    Q_OBJECT
public:
    explicit MenuScroller(QWidget* content, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int contentHeight() const;
};

} // namespace quandrel
