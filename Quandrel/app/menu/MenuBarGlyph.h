#pragma once

// The tray glyph: the Quandrel mark (its wink variant while `wink`) with the status dot of the menu status
// (none when up to date).

#include "Quandrel/core/wording/MenuStatus.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QRectF>

#include <optional>

namespace quandrel::MenuBarGlyph {

// The glyph: a square of `pointSize` + 2 device-independent pixels with the mark of `pointSize` centred in it;
// `tint` colours the mark (the tray's foreground colour, or the menu header's tint).
QPixmap pixmap(bool wink, const MenuStatus& status, int pointSize, const QColor& tint, qreal devicePixelRatio = 1.0);
// The dot's colour for `status`: the accent colour while syncing, the secondary foreground offline, orange when
// something needs attention, none when up to date.
std::optional<QColor> dotColour(const MenuStatus& status);
// max(0.28 × pointSize, 5).
qreal dotDiameter(qreal pointSize);
// Where the dot lies inside the glyph's frame of pointSize + 2 (the mark sits 1 in from every edge).
QRectF dotRect(qreal pointSize);

// The tray icon: the glyph at the usual tray sizes, its mark in `tint`.
QIcon icon(bool wink, const MenuStatus& status, const QColor& tint);
// The mark's colour where the tray gives none: the application palette's text colour.
QColor defaultTint();

} // namespace quandrel::MenuBarGlyph
