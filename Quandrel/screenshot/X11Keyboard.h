#pragma once

// The X server's keyboard map, read once through the application's own X connection, to turn the stored
// shortcut's key into the key codes to grab and a pressed key code back into the stored form.

#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace quandrel {

class X11Keyboard {
public:
    // The root window of the connection's first screen.
    static std::uint32_t rootWindow(xcb_connection_t* connection);
    // The current map; none when the server does not answer.
    static std::optional<X11Keyboard> read(xcb_connection_t* connection);

    // The key codes whose keys carry the keysym of Carbon key `carbonKeyCode` at any level; when the layout has
    // no such key, the key at that position. Empty for a code the tables lack.
    std::vector<std::uint8_t> keycodesForCarbon(std::uint32_t carbonKeyCode) const;
    // The Carbon code of X key `keycode`: the first level of the key whose keysym the tables know, else the key's
    // position.
    std::optional<std::uint32_t> carbonForKeycode(std::uint32_t keycode) const;
    // Without a map (no X server): the position rule alone.
    static std::optional<std::uint32_t> carbonForKeycodeWithoutMap(std::uint32_t keycode);

private:
    X11Keyboard() = default;
    std::uint8_t m_minKeycode = 0;
    int m_symsPerKeycode = 0;
    std::vector<std::uint32_t> m_keysyms;
};

} // namespace quandrel
