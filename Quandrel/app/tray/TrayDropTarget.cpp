#include "Quandrel/app/tray/TrayDropTarget.h"

#include "Quandrel/core/util/ProgramLog.h"

#include <QGuiApplication>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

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
    QTimer::singleShot(attachDelayMs, qApp,
                       [handler = std::move(handler), onClick = m_onClick, geometry = m_geometry,
                        shown = m_transparentWindowsShown] {
                           if (StatusDropView::trayWindows().isEmpty())
                               return;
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
    const auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection)
        return false;
    static const char name[] = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 1, std::strlen(name), name), nullptr);
    if (!atom)
        return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    if (!owner)
        return false;
    const bool running = owner->owner != XCB_WINDOW_NONE;
    std::free(owner);
    return running;
}

} // namespace quandrel
