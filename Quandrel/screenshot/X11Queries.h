#pragma once

// The application's X connection and the few round trips to the X server that several parts make: an atom by
// name, the owner of a selection and a window's property. Each waits for its answer; none when the server gives
// none.

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string_view>

struct xcb_connection_t;

namespace quandrel::X11Queries {

// The application's X connection; null when the application does not run on X11 (Wayland, offscreen).
xcb_connection_t* connection();

// The atom named `name`, made when the server does not know it yet; 0 (None) when the server does not answer.
std::uint32_t atom(xcb_connection_t* connection, std::string_view name);
// The window holding `selection`; 0 (None) when nobody does.
std::uint32_t selectionOwner(xcb_connection_t* connection, std::uint32_t selection);
// The bytes of `window`'s property `name` when it has the type `type` (and, unless 0, the item size `format`: 8,
// 16 or 32 bits), at most 4096 items of it; none when the window lacks it, it has another type or format, or
// either atom is None.
std::optional<QByteArray> property(xcb_connection_t* connection, std::uint32_t window, std::uint32_t name,
                                   std::uint32_t type, std::uint8_t format = 0);

} // namespace quandrel::X11Queries
