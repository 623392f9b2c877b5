/*
 * Lays the drop views over the tray icons a moment after each install, once it has checked that
 * there are tray icon windows and that transparent windows can be shown.
 */
#include "Quandrel/app/tray/TrayDropTarget.h"

#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/screenshot/X11Queries.h"

#include <QGuiApplication>
#include <QTimer>

#include <xcb/xcb.h>

namespace quandrel {

TrayDropTarget::TrayDropTarget(StatusDropView::ClickHandler onClick, StatusDropView::GeometrySource geometry,
                               std::function<bool()> transparentWindowsShown)
    : m_onClick(std::move(onClick)),
      m_geometry(std::move(geometry)),
      m_transparentWindowsShown(std::move(transparentWindowsShown))
{
}

void TrayDropTarget::install(std::function<void(const QList<QUrl>&)> handler)
{
    // The callbacks are copied rather than reached through this, so the timer may fire after this
    // object is gone; qApp as context cancels it with the application.
    QTimer::singleShot(attachDelayMs, qApp,
                       [handler = std::move(handler), onClick = m_onClick, geometry = m_geometry,
                        shown = m_transparentWindowsShown] {
                           if (StatusDropView::trayWindows().isEmpty())
                               return;
                           // An empty check counts as a yes. The static flag spans all installs,
                           // so the log gets this message once per run.
                           if (shown && !shown()) {
                               static bool said = false;
                               if (!said)
                                   appendToLogFile("No drops on the tray icon: without a compositing manager a "
                                                   "transparent window over it cannot be drawn.\n");
                               said = true;
                               return;
                           }
                           StatusDropView::attachToTrayWindows(handler, onClick, geometry);
                       });
}

bool TrayDropTarget::compositingManagerRunning()
{
    xcb_connection_t* connection = X11Queries::connection();
    // Without an X11 connection the answer is false, and no atom is looked up.
    return connection && X11Queries::selectionOwner(connection, X11Queries::atom(connection, "_NET_WM_CM_S0")) !=
                             XCB_WINDOW_NONE;
}

} // namespace quandrel
