#pragma once

#include <QString>

namespace quandrel {

// The name of the application in front: the X11 active window's WM_CLASS class part, or its _NET_WM_NAME when
// it has no class; empty when there is no active window or no X11.
QString frontApplicationName();

} // namespace quandrel
