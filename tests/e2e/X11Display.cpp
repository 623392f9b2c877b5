/*
 * Each query sends one xcb request and waits for its reply before going on, so the calls are plain
 * synchronous round trips. The constructor finds the screen and its root window, which the tree
 * walk and the coordinate translation start from. On top of atom() and property() sit the readers
 * for pid, title and class, and describe() joins them into one line. A window may vanish between
 * two calls, so a failed reply becomes an empty value and not an exception.
 */
#include "e2e/X11Display.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace quandrel::testing {

namespace {

// xcb hands out replies allocated with malloc, so they must go back through free and not delete.
template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T> Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

} // namespace

X11Display::X11Display() {
    m_connection = xcb_connect(nullptr, &m_screen);
    // xcb_connect returns a connection object even when it fails, and that object still has to be
    // released. The destructor does not run for a constructor that throws, hence the disconnect
    // here.
    if (xcb_connection_has_error(m_connection) != 0) {
        xcb_disconnect(m_connection);
        const char* display = std::getenv("DISPLAY");
        throw std::runtime_error(std::string("cannot open the X display ") + (display ? display : "(DISPLAY unset)"));
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // xcb_connect stored the preferred screen's number in m_screen. The iterator has no random
    // access, so it is stepped that many times: none for screen 0, twice for screen 2.
    for (int index = 0; index < m_screen; ++index) {
        xcb_screen_next(&screens);
    }
    m_root = screens.data->root;
}

X11Display::~X11Display() {
    xcb_disconnect(m_connection);
}

std::uint32_t X11Display::atom(const std::string& name) const {
    // The 0 is only_if_exists: a name the server does not know yet is interned, so XCB_ATOM_NONE
    // comes back only when the request itself fails.
    auto reply = own(xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
        nullptr));
    return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

std::string X11Display::property(Window window, std::uint32_t property) const {
    // The length is counted in 4-byte units, so 4096 reads at most 16384 bytes. The first 0 keeps
    // the property on the server after the read.
    auto reply = own(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        nullptr));
    // Format 0 is how the server reports a property the window does not have.
    if (!reply || reply->format == 0) {
        return {};
    }
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    // Built with an explicit length, so NUL bytes inside the value survive; windowClass() splits
    // on them.
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

std::optional<X11Display::Window> X11Display::systemTrayOwner() const {
    const std::uint32_t selection = atom("_NET_SYSTEM_TRAY_S" + std::to_string(m_screen));
    auto reply =
        own(xcb_get_selection_owner_reply(m_connection, xcb_get_selection_owner(m_connection, selection), nullptr));
    if (!reply || reply->owner == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    return reply->owner;
}

std::vector<X11Display::Window> X11Display::descendants(Window parent) const {
    std::vector<Window> found;
    auto reply = own(xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, parent), nullptr));
    if (!reply) {
        return found; // the window went away meanwhile
    }
    const xcb_window_t* children = xcb_query_tree_children(reply.get());
    for (int index = 0; index < xcb_query_tree_children_length(reply.get()); ++index) {
        // A window goes in before its own subtree: children a and b, with c below a, give a, c, b.
        found.push_back(children[index]);
        auto below = descendants(children[index]);
        found.insert(found.end(), below.begin(), below.end());
    }
    return found;
}

std::vector<X11Display::Window> X11Display::windowsOfClass(const std::string& name) const {
    std::vector<Window> found;
    for (Window window : descendants(m_root)) {
        const std::string both = windowClass(window);
        const auto slash = both.find('/');
        // Without a slash the window has no WM_CLASS, and it is skipped even when `name` is empty.
        if (slash != std::string::npos && (both.substr(0, slash) == name || both.substr(slash + 1) == name)) {
            found.push_back(window);
        }
    }
    return found;
}

std::optional<std::uint32_t> X11Display::processId(Window window) const {
    const std::string value = property(window, atom("_NET_WM_PID"));
    // One 32-bit item is exactly four bytes; a missing property arrives as an empty string and
    // ends here too.
    if (value.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t pid = 0;
    std::memcpy(&pid, value.data(), sizeof pid);
    return pid;
}

std::string X11Display::title(Window window) const {
    std::string name = property(window, atom("_NET_WM_NAME"));
    return name.empty() ? property(window, XCB_ATOM_WM_NAME) : name;
}

std::string X11Display::windowClass(Window window) const {
    // Two NUL-terminated strings: instance, then class.
    const std::string value = property(window, XCB_ATOM_WM_CLASS);
    // "xmessage\0Xmessage\0" splits at 8; the rest loses its closing NUL, and the result is
    // "xmessage/Xmessage". A value without a NUL, such as "foo", becomes "foo/".
    const auto end = value.find('\0');
    if (end == std::string::npos) {
        return value.empty() ? std::string() : value + "/";
    }
    std::string second = value.substr(end + 1);
    if (!second.empty() && second.back() == '\0') {
        second.pop_back();
    }
    return value.substr(0, end) + "/" + second;
}

bool X11Display::viewable(Window window) const {
    auto reply =
        own(xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr));
    // The viewable state needs the window and all its ancestors mapped; a window that is gone
    // counts as not viewable.
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

std::optional<X11Display::Geometry> X11Display::geometry(Window window) const {
    auto size = own(xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
    // The position in the geometry reply is relative to the parent, which under a reparenting
    // window manager is the frame. Translating the window's own 0,0 gives root coordinates: a
    // client at 1,20 inside a borderless frame at 100,50 is reported at 101,70.
    auto place = own(xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, window, m_root, 0, 0), nullptr));
    if (!size || !place) {
        return std::nullopt;
    }
    return Geometry{place->dst_x, place->dst_y, size->width, size->height};
}

std::string X11Display::describe(Window window) const {
    std::ostringstream line;
    // The switch back to decimal matters, since the pid and the sizes go through the same stream.
    line << "0x" << std::hex << window << std::dec;
    if (auto pid = processId(window)) {
        line << " pid " << *pid;
    }
    line << " class \"" << windowClass(window) << "\" title \"" << title(window) << "\""
         << (viewable(window) ? " viewable" : " unmapped");
    if (auto place = geometry(window)) {
        line << " " << place->width << "x" << place->height << "+" << place->x << "+" << place->y;
    }
    return line.str();
}

} // namespace quandrel::testing
