#include "Quandrel/app/tray/StatusDropView.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>

namespace quandrel {

namespace {

// A tray host that moves its icons (another icon added or removed) sends us no event; look again this often.
constexpr int followIntervalMs = 2000;

} // namespace

QWidgetList StatusDropView::trayWindows()
{
    QWidgetList trays;
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* window : windows) {
        if (QString::fromLatin1(window->metaObject()->className()).contains(QLatin1String(trayWindowClassName)))
            trays.append(window);
    }
    return trays;
}

void StatusDropView::attachToTrayWindows(const DropHandler& onDrop, const ClickHandler& onClick,
                                         const GeometrySource& geometry)
{
    const QWidgetList windows = trayWindows();
    for (QWidget* window : windows) {
        if (window->findChild<StatusDropView*>(QString(), Qt::FindDirectChildrenOnly))
            continue;
        new StatusDropView(window, onDrop, onClick, geometry);
    }
}

QList<QUrl> StatusDropView::fileUrls(const QMimeData* data)
{
    QList<QUrl> urls;
    if (!data || !data->hasUrls())
        return urls;
    const QList<QUrl> offered = data->urls();
    for (const QUrl& url : offered) {
        if (url.isLocalFile())
            urls.append(url);
    }
    return urls;
}

// A window of its own (a child window of the tray icon, so it lives as long as the icon) that the window manager
// leaves alone and that never takes the focus.
StatusDropView::StatusDropView(QWidget* trayWindow, DropHandler onDrop, ClickHandler onClick, GeometrySource geometry)
    : QWidget(trayWindow, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                              Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus),
      m_trayWindow(trayWindow),
      m_onDrop(std::move(onDrop)),
      m_onClick(std::move(onClick)),
      m_geometry(std::move(geometry)),
      m_follow(new QTimer(this))
{
    setObjectName(QStringLiteral("StatusDropView"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAcceptDrops(true);
    trayWindow->installEventFilter(this);
    connect(m_follow, &QTimer::timeout, this, &StatusDropView::followTrayWindow);
    m_follow->start(followIntervalMs);
    followTrayWindow();
}

void StatusDropView::followTrayWindow()
{
    if (!m_trayWindow || !m_trayWindow->isVisible()) {
        hide();
        return;
    }
    const QRect area = m_geometry ? m_geometry() : QRect(m_trayWindow->mapToGlobal(QPoint(0, 0)), m_trayWindow->size());
    if (area.isEmpty()) {
        hide();
        return;
    }
    if (geometry() != area)
        setGeometry(area);
    if (!isVisible())
        show();
}

bool StatusDropView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_trayWindow) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
            QTimer::singleShot(0, this, &StatusDropView::followTrayWindow);
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool StatusDropView::event(QEvent* event)
{
    // Lying over the icon, this window gets the hover; it shows the icon's tool tip, current at each hover, as the
    // icon would.
    if (event->type() == QEvent::ToolTip)
        setToolTip(m_trayWindow ? m_trayWindow->toolTip() : QString());
    return QWidget::event(event);
}

// Every drag gets the copy cursor, whatever it carries; only the drop looks at what it holds.
void StatusDropView::dragEnterEvent(QDragEnterEvent* event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StatusDropView::dragMoveEvent(QDragMoveEvent* event)
{
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StatusDropView::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = fileUrls(event->mimeData());
    if (urls.isEmpty()) {
        event->ignore();
        return;
    }
    // One hand-over for the whole drop.
    if (m_onDrop)
        m_onDrop(urls);
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void StatusDropView::mouseReleaseEvent(QMouseEvent* event)
{
    if (rect().contains(event->position().toPoint()) && m_onClick)
        m_onClick();
    event->accept();
}

} // namespace quandrel
