#pragma once

// Holds a menu section that grows with the controller's lists (pending Trash, recent, held for review). It is as
// tall as its content while the menu fits on the screen; when the menu window is capped to the screen, the window
// gives each such section its share of the room left (`setShare`) and their content scrolls, so the rows around
// them stay in view.

#include <QScrollArea>

#include <limits>
#include <vector>

namespace quandrel {

class MenuScroller : public QScrollArea {
    Q_OBJECT
public:
    explicit MenuScroller(QWidget* content, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // How tall the content wants to be at the menu's width.
    int contentHeight() const;
    // At most this tall (the whole content when it is less); no limit by default.
    void setShare(int height);
    static constexpr int unlimited = std::numeric_limits<int>::max();
    // The fewest pixels a section keeps when it has that much content: a few lines.
    int floorHeight() const;

    // Splits `room` between sections wanting `wants` pixels: a section that wants less than an even share keeps
    // what it wants, the rest share what is left evenly, and none gets less than its `floors` entry.
    static std::vector<int> shares(const std::vector<int>& wants, const std::vector<int>& floors, int room);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateGeometryUpwards();

    int m_share = unlimited;
};

} // namespace quandrel
