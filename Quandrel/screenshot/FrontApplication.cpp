/*
 * Asks the X server which window is active and derives a display name from that window's
 * properties. The root window yields the window id, and both name lookups depend on it. Anything
 * absent on the way leads to the next source or an empty string, not to an error.
 */
#include "Quandrel/screenshot/FrontApplication.h"

#include "Quandrel/screenshot/X11Keyboard.h"
#include "Quandrel/screenshot/X11Queries.h"

#include <QByteArray>
#include <QList>

#include <xcb/xcb.h>

#include <cstring>
#include <optional>

namespace quandrel {

QString frontApplicationName() {
    xcb_connection_t* connection = X11Queries::connection();
    if (connection == nullptr) {
        return {};
    }
    const xcb_window_t root = X11Keyboard::rootWindow(connection);
    const std::optional<QByteArray> active =
        X11Queries::property(connection, root, X11Queries::atom(connection, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    // The copy below reads a whole window id, so a shorter property must be turned away first.
    if (!active || active->size() < static_cast<int>(sizeof(xcb_window_t))) {
        return {};
    }
    xcb_window_t window = 0;
    std::memcpy(&window, active->constData(), sizeof window);
    if (window == XCB_WINDOW_NONE) {
        return {};
    }
    // WM_CLASS holds two NUL-terminated strings, the instance name and the class name.
    if (const auto wmClass = X11Queries::property(connection, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
        // "term\0Term\0" splits into "term", "Term" and an empty tail, so the class is part 1. A
        // lone "term\0" also gives two parts, the second empty, hence the extra check.
        const QList<QByteArray> parts = wmClass->split('\0');
        if (parts.size() >= 2 && !parts.at(1).isEmpty()) {
            return QString::fromLatin1(parts.at(1));
        }
    }
    if (const auto title =
            X11Queries::property(connection, window, X11Queries::atom(connection, "_NET_WM_NAME"),
                                 X11Queries::atom(connection, "UTF8_STRING"))) {
        return QString::fromUtf8(*title);
    }
    return {};
}

} // namespace quandrel
