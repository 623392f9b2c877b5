/*
 * Copies the X server's keysym table into one flat list and searches it in both directions. The
 * list holds a fixed number of keysyms per key, starting at the lowest key code, so an index and a
 * key code convert by division and multiplication. Where the layout gives no match, both
 * directions fall back to the key's position.
 */
#include "Quandrel/screenshot/X11Keyboard.h"

#include "Quandrel/screenshot/CarbonKeys.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace quandrel {

std::uint32_t X11Keyboard::rootWindow(xcb_connection_t* connection) {
    // The setup data belongs to the connection and is not freed. The connection must be a working
    // one with a screen.
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
}

std::optional<X11Keyboard> X11Keyboard::read(xcb_connection_t* connection) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    // Both ends count: 8 to 255 gives 248 keys, which fits the request's 8-bit count.
    const int count = setup->max_keycode - setup->min_keycode + 1;
    const xcb_get_keyboard_mapping_cookie_t cookie =
        xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<std::uint8_t>(count));
    xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(connection, cookie, nullptr);
    if (reply == nullptr) {
        return std::nullopt;
    }
    X11Keyboard keyboard;
    keyboard.m_minKeycode = setup->min_keycode;
    keyboard.m_symsPerKeycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    // The keysyms lie inside the reply, so they are copied before it is freed.
    keyboard.m_keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return keyboard;
}

std::vector<std::uint8_t> X11Keyboard::keycodesForCarbon(std::uint32_t carbonKeyCode) const {
    std::vector<std::uint8_t> result;
    const std::optional<std::uint32_t> sym = CarbonKeys::keysym(carbonKeyCode);
    if (!sym) {
        return result;
    }
    if (m_symsPerKeycode > 0) {
        for (std::size_t i = 0; i < m_keysyms.size(); ++i) {
            // Upper-case letters sit on the shift level of the letter keys: either names the key.
            const std::uint32_t s = m_keysyms[i];
            // Letter keysyms equal their ASCII codes: 'K' is 0x4b, and adding 0x20 gives 0x6b,
            // 'k'.
            if (s == *sym || (s >= 'A' && s <= 'Z' && s + ('a' - 'A') == *sym)) {
                // With 7 keysyms per key and a lowest code of 8, index 210 belongs to key 8 + 30 =
                // 38.
                const auto keycode = static_cast<std::uint8_t>(m_minKeycode + i / m_symsPerKeycode);
                // The keysyms of one key are adjacent, so comparing with the last entry is enough
                // to list a key once.
                if (result.empty() || result.back() != keycode) {
                    result.push_back(keycode);
                }
            }
        }
    }
    if (result.empty()) {
        // Relies on the tables having a position for every code that has a keysym.
        result.push_back(*CarbonKeys::positionKeycode(carbonKeyCode));
    }
    return result;
}

std::optional<std::uint32_t> X11Keyboard::carbonForKeycode(std::uint32_t keycode) const {
    // A code below the lowest would wrap around in the subtraction; one beyond the table fails the
    // loop's bound. Both end at the position rule.
    if (keycode >= m_minKeycode && m_symsPerKeycode > 0) {
        const std::size_t first = (keycode - m_minKeycode) * static_cast<std::size_t>(m_symsPerKeycode);
        for (int level = 0; level < m_symsPerKeycode && first + level < m_keysyms.size(); ++level) {
            const std::uint32_t sym = m_keysyms[first + level];
            // Zero marks a level with no symbol.
            if (sym != 0) {
                if (const auto carbon = CarbonKeys::fromKeysym(sym)) {
                    return carbon;
                }
            }
        }
    }
    return carbonForKeycodeWithoutMap(keycode);
}

std::optional<std::uint32_t> X11Keyboard::carbonForKeycodeWithoutMap(std::uint32_t keycode) {
    return CarbonKeys::fromPositionKeycode(keycode);
}

} // namespace quandrel
