#pragma once

// The controller's drop-target seam on Linux: 0.4 s after each install, lays a StatusDropView over every tray
// icon window that has none yet. The view is a transparent window, which only a compositing manager can draw
// as such; without one it would hide the icon behind a black square, so then there is no drop target (as with
// a StatusNotifierItem tray, which draws the icon itself and gives no geometry).

#include "Quandrel/app/tray/StatusDropView.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"

#include <functional>

namespace quandrel {

class TrayDropTarget : public DropTargetService {
public:
    static constexpr int attachDelayMs = 400;

    TrayDropTarget(StatusDropView::ClickHandler onClick, StatusDropView::GeometrySource geometry,
                   std::function<bool()> transparentWindowsShown = compositingManagerRunning);

    void install(std::function<void(const QList<QUrl>&)> handler) override;

    // True on X11 while a compositing manager owns _NET_WM_CM_S0.
    static bool compositingManagerRunning();

private:
    StatusDropView::ClickHandler m_onClick;
    StatusDropView::GeometrySource m_geometry;
    std::function<bool()> m_transparentWindowsShown;
};

} // namespace quandrel
