#include "Quandrel/app/menu/MenuScroller.h"

#include "Quandrel/app/menu/MenuStyle.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>
#include <numeric>

namespace quandrel {

namespace {

// A shrunk section still shows this many lines of its content.
constexpr int linesKept = 3;

} // namespace

MenuScroller::MenuScroller(QWidget* content, QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setWidgetResizable(true);
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    setWidget(content);
    // The content's rows change with the controller's lists; the menu must hear that this area's height did.
    content->installEventFilter(this);
}

int MenuScroller::contentHeight() const
{
    const QWidget* content = widget();
    if (!content)
        return 0;
    const int width = viewport()->width() > 0 ? viewport()->width() : MenuStyle::windowWidth;
    return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
}

QSize MenuScroller::sizeHint() const
{
    return {MenuStyle::windowWidth, std::max(std::min(contentHeight(), m_share), floorHeight())};
}

QSize MenuScroller::minimumSizeHint() const
{
    return {0, floorHeight()};
}

int MenuScroller::floorHeight() const
{
    return std::min(contentHeight(), linesKept * fontMetrics().height());
}

void MenuScroller::setShare(int height)
{
    if (height == m_share)
        return;
    m_share = height;
    updateGeometryUpwards();
}

void MenuScroller::updateGeometryUpwards()
{
    // Each enclosing widget's size hint is cached by its parent's layout and would otherwise be renewed one event
    // round per level; the menu window measures again at once, so all of them are dropped now.
    for (QWidget* widget = this; widget && !widget->isWindow(); widget = widget->parentWidget())
        widget->updateGeometry();
}

std::vector<int> MenuScroller::shares(const std::vector<int>& wants, const std::vector<int>& floors, int room)
{
    // Water filling: the smallest wants are met first, each from an even share of what is left.
    std::vector<std::size_t> order(wants.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return wants[a] < wants[b]; });
    std::vector<int> result(wants.size(), 0);
    int left = std::max(room, 0);
    for (std::size_t position = 0; position < order.size(); ++position) {
        const std::size_t index = order[position];
        const int even = left / static_cast<int>(order.size() - position);
        result[index] = std::max(std::min(wants[index], even), std::min(floors[index], wants[index]));
        left = std::max(left - result[index], 0);
    }
    // What the even shares leave to rounding goes to the largest want, so the sections fill the room exactly.
    if (!order.empty()) {
        const std::size_t largest = order.back();
        result[largest] += std::min(left, wants[largest] - result[largest]);
    }
    return result;
}

bool MenuScroller::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == widget() && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show ||
                                event->type() == QEvent::Hide))
        updateGeometryUpwards();
    return QScrollArea::eventFilter(watched, event);
}

} // namespace quandrel
