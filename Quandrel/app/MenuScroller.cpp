/*
 * Reports the content's full height as the preferred size and a few lines as the minimum, so a
 * layout short of room can shrink the area and let it scroll vertically. An event filter on the
 * content makes the parent layout ask for both sizes again when the rows change.
 */
#include "Quandrel/app/MenuScroller.h"

#include "Quandrel/app/MenuStyle.h"

#include <QEvent>
#include <QScrollBar>

#include <algorithm>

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
    // Before the first layout the viewport may have no width yet; the menu's width then stands in.
    const int width = viewport()->width() > 0 ? viewport()->width() : MenuStyle::windowWidth;
    return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
}

QSize MenuScroller::sizeHint() const
{
    return {MenuStyle::windowWidth, contentHeight()};
}

QSize MenuScroller::minimumSizeHint() const
{
    return {0, std::min(contentHeight(), linesKept * fontMetrics().height())};
}

bool MenuScroller::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == widget() && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show ||
                                event->type() == QEvent::Hide))
        updateGeometry();
    return QScrollArea::eventFilter(watched, event);
}

} // namespace quandrel
