#pragma once

// The tray glyph: the Quandrel mark (its wink variant while `wink`) with the status dot of the menu status
// (none when up to date).

#include "Quandrel/core/wording/MenuStatus.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace quandrel::MenuBarGlyph {

// The glyph at `pointSize` device-independent pixels; `tint` colours the mark (the tray's foreground colour,
// or the menu header's tint).
QPixmap pixmap(bool wink, const MenuStatus& status, int pointSize, const QColor& tint, qreal devicePixelRatio = 1.0);
// The tray icon: the glyph at the usual tray sizes.
QIcon icon(bool wink, const MenuStatus& status);

} // namespace quandrel::MenuBarGlyph
