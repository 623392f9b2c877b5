#include "Quandrel/app/menu/MenuBarExtraWindow.h"

#include "Quandrel/app/menu/MenuBarView.h"
#include "Quandrel/app/menu/MenuScroller.h"
#include "Quandrel/app/menu/MenuStyle.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <numeric>
#include <vector>

namespace quandrel {

class MenuBarExtraWindow::Private {
public:
    MenuBarView* view = nullptr;
    // The screen the popup opens on, whose height caps the window's.
    QPointer<QScreen> screen;
    // When the popup last closed: a click on the tray icon closes the popup (a press outside it) before the tray
    // reports the click, which must then not open it again.
    QElapsedTimer sinceHidden;
    // Shown as the normal window that stands in for a missing tray, and not closed by the user since: the
    // application's only window, which the screenshot flow hides and must give back.
    bool standingIn = false;
};

namespace {

constexpr qint64 reopenGuardMs = 250;
constexpr Qt::WindowFlags popupFlags = Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint;

} // namespace

MenuBarExtraWindow::MenuBarExtraWindow(SyncController& controller, MenuHooks hooks, QWidget* parent)
    : QWidget(parent, popupFlags), d(new Private)
{
    setWindowTitle(QStringLiteral("Quandrel"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFont(MenuStyle::font(MenuStyle::bodyPixelSize));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    d->view = new MenuBarView(controller, std::move(hooks), [this] { dismiss(); }, MenuBarView::defaultRevealFolder(),
                              this);
    layout->addWidget(d->view);
    fitToContent();
    connect(&controller, &SyncController::screenshotEnded, this, [this] {
        if (d->standingIn && !isVisible())
            show();
    });
}

MenuBarExtraWindow::~MenuBarExtraWindow()
{
    delete d;
}

MenuBarView* MenuBarExtraWindow::view() const
{
    return d->view;
}

void MenuBarExtraWindow::fitToContent()
{
    // The width is fixed; the height follows the content, wrapped texts included, up to the height of the
    // screen, where the growing sections share what room is left and scroll.
    layout()->activate();
    const auto measured = [this] {
        return d->view->hasHeightForWidth() ? d->view->heightForWidth(MenuStyle::windowWidth)
                                             : d->view->sizeHint().height();
    };
    QScreen* shownOn = d->screen ? d->screen.data() : screen();
    if (!shownOn) {
        setFixedSize(MenuStyle::windowWidth, measured());
        return;
    }
    const QRect available = shownOn->availableGeometry();

    // The height with every growing section at its whole content, whatever share it holds now.
    std::vector<MenuScroller*> sections;
    std::vector<int> wants;
    std::vector<int> floors;
    int heldNow = 0;
    for (MenuScroller* section : d->view->findChildren<MenuScroller*>()) {
        if (!section->isVisibleTo(this))
            continue;
        sections.push_back(section);
        wants.push_back(section->contentHeight());
        floors.push_back(section->floorHeight());
        heldNow += section->sizeHint().height();
    }
    const int fixedPart = measured() - heldNow;
    const int whole = fixedPart + std::accumulate(wants.begin(), wants.end(), 0);
    const int height = std::min(whole, available.height());
    const std::vector<int> shares = whole <= available.height()
                                        ? std::vector<int>(sections.size(), MenuScroller::unlimited)
                                        : MenuScroller::shares(wants, floors, height - fixedPart);
    for (std::size_t index = 0; index < sections.size(); ++index)
        sections[index]->setShare(shares[index]);
    layout()->activate();
    setFixedSize(MenuStyle::windowWidth, height);
    // A popup whose content grew while it showed moves up rather than past the bottom of the screen.
    if (isVisible() && windowFlags().testFlag(Qt::Popup) && y() + height > available.bottom() + 1)
        move(x(), std::max(available.top(), available.bottom() + 1 - height));
}

void MenuBarExtraWindow::toggleAt(const QRect& trayIconGeometry)
{
    if (isVisible()) {
        dismiss();
        return;
    }
    if (d->sinceHidden.isValid() && d->sinceHidden.elapsed() < reopenGuardMs)
        return;
    openAt(trayIconGeometry);
}

void MenuBarExtraWindow::openAt(const QRect& trayIconGeometry)
{
    if (isVisible()) {
        raise();
        activateWindow();
        return;
    }
    d->standingIn = false;
    if (windowFlags() != popupFlags)
        setWindowFlags(popupFlags);

    const QPoint anchor = trayIconGeometry.isEmpty() ? QCursor::pos() : trayIconGeometry.center();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    d->screen = screen;
    fitToContent();
    const QRect available = screen ? screen->availableGeometry() : QRect(anchor, size());
    const QRect below = trayIconGeometry.isEmpty() ? QRect(anchor, QSize(1, 1)) : trayIconGeometry;
    int x = anchor.x() - width() / 2;
    // Under the icon when there is room (a panel at the top), else above it (a panel at the bottom).
    int y = below.bottom() + 1;
    if (y + height() > available.bottom())
        y = below.top() - height();
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() - width() + 1));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() - height() + 1));
    move(x, y);
    show();
    raise();
    activateWindow();
}

void MenuBarExtraWindow::showAsTopLevel()
{
    d->standingIn = true;
    if (windowFlags() != Qt::Window)
        setWindowFlags(Qt::Window);
    d->screen = nullptr; // wherever the window manager puts it
    fitToContent();
    show();
    raise();
    activateWindow();
}

void MenuBarExtraWindow::dismiss()
{
    hide();
}

void MenuBarExtraWindow::closeEvent(QCloseEvent* event)
{
    d->standingIn = false;
    QWidget::closeEvent(event);
}

void MenuBarExtraWindow::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (!windowFlags().testFlag(Qt::Popup))
        return;
    // Without a shadow from the window manager, a thin edge keeps the popup apart from what lies behind it.
    QPainter painter(this);
    painter.setPen(MenuStyle::withOpacity(MenuStyle::primary(this), 0.25));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

bool MenuBarExtraWindow::event(QEvent* event)
{
    if (event->type() == QEvent::LayoutRequest) {
        const bool handled = QWidget::event(event);
        fitToContent();
        return handled;
    }
    if (event->type() == QEvent::Hide)
        d->sinceHidden.start();
    return QWidget::event(event);
}

} // namespace quandrel
