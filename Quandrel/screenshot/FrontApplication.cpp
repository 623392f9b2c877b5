#include "Quandrel/screenshot/FrontApplication.h"

#include "Quandrel/screenshot/X11Keyboard.h"

#include <QByteArray>
#include <QList>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace quandrel {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) {
        return XCB_ATOM_NONE;
    }
    const xcb_atom_t result = reply->atom;
    std::free(reply);
    return result;
}

std::optional<QByteArray> property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                   xcb_atom_t type) {
    if (name == XCB_ATOM_NONE || type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, name, type, 0, 4096);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    std::optional<QByteArray> result;
    if (reply->type == type) {
        const int units = reply->format / 8;
        result = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                            xcb_get_property_value_length(reply) * (units > 0 ? units : 1));
    }
    std::free(reply);
    return result;
}

} // namespace

QString frontApplicationName() {
    xcb_connection_t* connection = X11Keyboard::connection();
    if (connection == nullptr) {
        return {};
    }
    const xcb_window_t root = X11Keyboard::rootWindow(connection);
    const std::optional<QByteArray> active =
        property(connection, root, atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    if (!active || active->size() < static_cast<int>(sizeof(xcb_window_t))) {
        return {};
    }
    xcb_window_t window = 0;
    std::memcpy(&window, active->constData(), sizeof window);
    if (window == XCB_WINDOW_NONE) {
        return {};
    }
    // WM_CLASS holds two NUL-terminated strings, the instance name and the class name.
    if (const auto wmClass = property(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        const QList<QByteArray> parts = wmClass->split('\0');
        if (parts.size() >= 2 && !parts.at(1).isEmpty()) {
            return QString::fromLatin1(parts.at(1));
        }
    }
    if (const auto title =
            property(connection, window, atom(connection, "_NET_WM_NAME"), atom(connection, "UTF8_STRING"))) {
        return QString::fromUtf8(*title);
    }
    return {};
}

} // namespace quandrel
