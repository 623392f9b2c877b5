#pragma once

// Read-only look at the X server of the test session (DISPLAY), through xcb: the window tree, the owner of the
// system tray selection, and the few properties the tests check windows by.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace quandrel::testing {

class X11Display {
public:
    using Window = std::uint32_t;

    struct Geometry {
        int x = 0; // relative to the root window
        int y = 0;
        int width = 0;
        int height = 0;
    };

    // Throws std::runtime_error when DISPLAY cannot be opened.
    X11Display();
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    Window root() const { return m_root; }
    // The window that holds _NET_SYSTEM_TRAY_S<screen>: a running XEmbed tray.
    std::optional<Window> systemTrayOwner() const;
    // Every window below `parent`, depth first.
    std::vector<Window> descendants(Window parent) const;
    // The windows whose WM_CLASS instance or class equals `name` (a window manager may have reparented them).
    std::vector<Window> windowsOfClass(const std::string& name) const;

    std::optional<std::uint32_t> processId(Window window) const; // _NET_WM_PID
    std::string title(Window window) const;                      // _NET_WM_NAME, else WM_NAME
    std::string windowClass(Window window) const;                // WM_CLASS as "instance/class"
    bool viewable(Window window) const;
    std::optional<Geometry> geometry(Window window) const;
    // One line per window: id, pid, class, title, viewable, geometry; for failure messages.
    std::string describe(Window window) const;

private:
    std::uint32_t atom(const std::string& name) const;
    std::string property(Window window, std::uint32_t property) const;

    xcb_connection_t* m_connection = nullptr;
    int m_screen = 0;
    Window m_root = 0;
};

} // namespace quandrel::testing
