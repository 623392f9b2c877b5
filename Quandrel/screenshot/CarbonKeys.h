#pragma once

// The stored shortcut keeps the key codes and modifier mask of the macOS hot-key service, so the preferences
// read the same on every platform. These tables translate them to and from X11: a Carbon key code names a key
// position of the US (ANSI) keyboard; the X side is the keysym printed on that key and, for layouts that have no
// such keysym, the key's position (the evdev code plus 8, as X servers number keys).

#include <Qt>

#include <cstdint>
#include <optional>

namespace quandrel::CarbonKeys {

// Carbon modifier mask bits.
constexpr std::uint32_t command = 0x100;
constexpr std::uint32_t shift = 0x200;
constexpr std::uint32_t option = 0x800;
constexpr std::uint32_t control = 0x1000;

// X11 modifier bits (core protocol masks).
constexpr std::uint16_t xShift = 0x1;
constexpr std::uint16_t xLock = 0x2;    // Caps Lock
constexpr std::uint16_t xControl = 0x4;
constexpr std::uint16_t xMod1 = 0x8;    // Alt
constexpr std::uint16_t xMod2 = 0x10;   // Num Lock
constexpr std::uint16_t xMod4 = 0x40;   // Super

// The keysym of the key at Carbon code `keyCode` on the US keyboard; none for a code this table lacks.
std::optional<std::uint32_t> keysym(std::uint32_t keyCode);
// The X key code of that key position on a standard PC keyboard.
std::optional<std::uint8_t> positionKeycode(std::uint32_t keyCode);
// The Carbon code whose key prints `keysym` (letters in either case); none when no key of the table does.
std::optional<std::uint32_t> fromKeysym(std::uint32_t keysym);
// The Carbon code of the key at X key code `keycode` on a standard PC keyboard.
std::optional<std::uint32_t> fromPositionKeycode(std::uint32_t keycode);

// The X modifiers of a Carbon mask (Command = Super, Option = Alt); other bits are dropped.
std::uint16_t xModifiers(std::uint32_t carbonMask);
// The Carbon mask of Qt's modifiers (Meta is the Super key on X11); keypad and group flags are dropped.
std::uint32_t fromQtModifiers(Qt::KeyboardModifiers modifiers);

} // namespace quandrel::CarbonKeys
