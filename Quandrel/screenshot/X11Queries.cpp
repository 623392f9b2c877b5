/*
 * Asks the X server short questions over the connection Qt already holds. Each query sends its
 * request and blocks for the reply in one expression, and passes null for the error, so a failed
 * request shows up only as a missing reply. Replies are allocated by xcb and belong to the caller,
 * hence the owning Reply alias.
 */
#include "Quandrel/screenshot/X11Queries.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace quandrel::X11Queries {

namespace {

struct FreeDeleter {
    void operator()(void* pointer) const { std::free(pointer); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

} // namespace

xcb_connection_t* connection() {
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

std::uint32_t atom(xcb_connection_t* connection, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
}

std::uint32_t selectionOwner(xcb_connection_t* connection, std::uint32_t selection) {
    const Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return reply ? reply->owner : std::uint32_t{XCB_WINDOW_NONE};
}

std::optional<QByteArray> property(xcb_connection_t* connection, std::uint32_t window, std::uint32_t name,
                                   std::uint32_t type, std::uint8_t format) {
    // None as the type would mean "any type" to the server, and a missing property is reported
    // with type None, so the type check below relies on this early return.
    if (name == XCB_ATOM_NONE || type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    // The limit of 4096 counts 32-bit units, so at most 16384 bytes come back whatever the format;
    // a longer value is cut there.
    const Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 4096), nullptr));
    if (!reply || reply->type != type || (format != 0 && reply->format != format)) {
        return std::nullopt;
    }
    // The value's length in bytes, whatever the format.
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())),
                      xcb_get_property_value_length(reply.get()));
}

} // namespace quandrel::X11Queries
