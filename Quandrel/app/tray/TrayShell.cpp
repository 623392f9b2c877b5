/*
 * Routes clicks and activations to the menu window's callbacks and keeps the icon and tool tip
 * current. The constructor decides once whether there is a tray: without one m_tray stays null,
 * and start(), activate() and toggle() fall back to the top-level window. Each callback is tested
 * before it is called, so an empty one is skipped.
 */
#include "Quandrel/app/tray/TrayShell.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSystemTrayIcon>

namespace quandrel {

const QString TrayShell::noTrayMessage =
    QStringLiteral("Quandrel: no system tray is available; the Quandrel window opens as a normal window instead.");

TrayShell::TrayShell(Options options, QObject* parent) : QObject(parent), m_options(std::move(options))
{
    if (!m_options.trayAvailable)
        return;
    m_tray = new QSystemTrayIcon(this);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(this);
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // A window-style menu: every kind of click opens the same window, none opens a context menu.
        switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::Context:
        case QSystemTrayIcon::MiddleClick:
            toggle();
            break;
        default:
            break;
        }
    });
}

TrayShell::~TrayShell() = default;

void TrayShell::start()
{
    // The icon is set before show(), because Qt warns about a tray icon shown without one.
    refresh();
    if (m_tray) {
        m_tray->show();
        return;
    }
    if (m_options.say)
        m_options.say(noTrayMessage);
    if (m_options.menu.showAsTopLevel)
        m_options.menu.showAsTopLevel();
}

void TrayShell::refresh()
{
    if (!m_tray)
        return;
    if (m_options.icon)
        m_tray->setIcon(m_options.icon());
    if (m_options.toolTip)
        m_tray->setToolTip(m_options.toolTip());
}

void TrayShell::activate()
{
    if (!m_tray) {
        if (m_options.menu.showAsTopLevel)
            m_options.menu.showAsTopLevel();
        return;
    }
    if (m_options.menu.openAt)
        m_options.menu.openAt(trayGeometry());
}

void TrayShell::toggle()
{
    if (!m_tray) {
        if (m_options.menu.showAsTopLevel)
            m_options.menu.showAsTopLevel();
        return;
    }
    // The geometry is read at each click, so the window follows an icon that has moved.
    if (m_options.menu.toggleAt)
        m_options.menu.toggleAt(trayGeometry());
}

bool TrayShell::eventFilter(QObject* watched, QEvent* event)
{
    // A filter on the application sees the events of its other objects too; the first test keeps a
    // palette change from refreshing once per receiver.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange)
        refresh();
    return QObject::eventFilter(watched, event);
}

QRect TrayShell::trayGeometry() const
{
    return m_tray ? m_tray->geometry() : QRect();
}

} // namespace quandrel
