/*
 * Translates shortcut keys and modifiers between the stored Carbon form, X11 and Qt. One table
 * serves the four key lookups: two go from a Carbon code to a keysym or position, two go back. The
 * modifier functions don't use the table; they test and set one bit at a time, so bits without a
 * counterpart fall away.
 */
#include "Quandrel/screenshot/CarbonKeys.h"

#include <array>

namespace quandrel::CarbonKeys {

namespace {

// One physical key under its three numbers. Every lookup returns the first match, so a number must
// not occur twice in the same column, or the later row can't be found through it.
struct Key {
    std::uint32_t carbon;
    std::uint32_t keysym;
    std::uint8_t position;
};

// The ANSI keys of the label table, then the further keys a shortcut may use (Return, Tab, Backspace, the
// function keys, the arrows and the navigation block). Escape is absent: it cancels the recorder.
constexpr std::array keys{
    Key{0, 'a', 38},      Key{1, 's', 39},      Key{2, 'd', 40},      Key{3, 'f', 41},      Key{4, 'h', 43},
    Key{5, 'g', 42},      Key{6, 'z', 52},      Key{7, 'x', 53},      Key{8, 'c', 54},      Key{9, 'v', 55},
    Key{11, 'b', 56},     Key{12, 'q', 24},     Key{13, 'w', 25},     Key{14, 'e', 26},     Key{15, 'r', 27},
    Key{16, 'y', 29},     Key{17, 't', 28},     Key{18, '1', 10},     Key{19, '2', 11},     Key{20, '3', 12},
    Key{21, '4', 13},     Key{22, '6', 15},     Key{23, '5', 14},     Key{24, '=', 21},     Key{25, '9', 18},
    Key{26, '7', 16},     Key{27, '-', 20},     Key{28, '8', 17},     Key{29, '0', 19},     Key{30, ']', 35},
    Key{31, 'o', 32},     Key{32, 'u', 30},     Key{33, '[', 34},     Key{34, 'i', 31},     Key{35, 'p', 33},
    Key{37, 'l', 46},     Key{38, 'j', 44},     Key{39, '\'', 48},    Key{40, 'k', 45},     Key{41, ';', 47},
    Key{42, '\\', 51},    Key{43, ',', 59},     Key{44, '/', 61},     Key{45, 'n', 57},     Key{46, 'm', 58},
    Key{47, '.', 60},     Key{49, ' ', 65},     Key{50, '`', 49},
    Key{36, 0xff0d, 36},  Key{48, 0xff09, 23},  Key{51, 0xff08, 22},  Key{117, 0xffff, 119},
    Key{122, 0xffbe, 67}, Key{120, 0xffbf, 68}, Key{99, 0xffc0, 69},  Key{118, 0xffc1, 70}, Key{96, 0xffc2, 71},
    Key{97, 0xffc3, 72},  Key{98, 0xffc4, 73},  Key{100, 0xffc5, 74}, Key{101, 0xffc6, 75}, Key{109, 0xffc7, 76},
    Key{103, 0xffc8, 95}, Key{111, 0xffc9, 96},
    Key{123, 0xff51, 113}, Key{124, 0xff53, 114}, Key{125, 0xff54, 116}, Key{126, 0xff52, 111},
    Key{115, 0xff50, 110}, Key{119, 0xff57, 115}, Key{116, 0xff55, 112}, Key{121, 0xff56, 117},
};

// Null means the code is not in the table. A result of 0 could not say that, because 0 is the
// Carbon code of the A key; for the same reason the public lookups return optionals. The pointer
// stays valid, as the table lives as long as the program.
const Key* byCarbon(std::uint32_t code) {
    for (const Key& key : keys) {
        if (key.carbon == code) {
            return &key;
        }
    }
    return nullptr;
}

} // namespace

std::optional<std::uint32_t> keysym(std::uint32_t keyCode) {
    if (const Key* key = byCarbon(keyCode)) {
        return key->keysym;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> positionKeycode(std::uint32_t keyCode) {
    if (const Key* key = byCarbon(keyCode)) {
        return key->position;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> fromKeysym(std::uint32_t sym) {
    // Upper-case Latin letters share the key of their lower-case keysym.
    if (sym >= 'A' && sym <= 'Z') {
        // The table lists letters by their lower-case keysym only: 'A' (65) plus 32 becomes 'a'
        // (97), which finds Carbon code 0.
        sym += 'a' - 'A';
    }
    for (const Key& key : keys) {
        if (key.keysym == sym) {
            return key.carbon;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> fromPositionKeycode(std::uint32_t keycode) {
    for (const Key& key : keys) {
        // The comparison is made in 32 bits, so a keycode above 255 matches nothing instead of
        // being cut down to some other key's position.
        if (key.position == keycode) {
            return key.carbon;
        }
    }
    return std::nullopt;
}

std::uint16_t xModifiers(std::uint32_t carbonMask) {
    std::uint16_t result = 0;
    if (carbonMask & control) {
        result |= xControl;
    }
    if (carbonMask & option) {
        result |= xMod1;
    }
    if (carbonMask & shift) {
        result |= xShift;
    }
    if (carbonMask & command) {
        result |= xMod4;
    }
    return result;
}

// Control plus Shift gives 0x1000 | 0x200 = 0x1200, which xModifiers() turns into 0x4 | 0x1 = 0x5.
std::uint32_t fromQtModifiers(Qt::KeyboardModifiers modifiers) {
    std::uint32_t result = 0;
    if (modifiers & Qt::ControlModifier) {
        result |= control;
    }
    if (modifiers & Qt::AltModifier) {
        result |= option;
    }
    if (modifiers & Qt::ShiftModifier) {
        result |= shift;
    }
    if (modifiers & Qt::MetaModifier) {
        result |= command;
    }
    return result;
}

} // namespace quandrel::CarbonKeys
