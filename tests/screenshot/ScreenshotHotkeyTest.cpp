// The stored shortcut: its preferences, its label and its translation to X11 keys and modifiers.

#include "Quandrel/screenshot/CarbonKeys.h"
#include "Quandrel/screenshot/ScreenshotHotkey.h"
#include "Quandrel/screenshot/X11Keyboard.h"
#include "ScreenshotTestSupport.h"

#include <gtest/gtest.h>

#include <QSettings>

namespace quandrel {
namespace {

// Checks the stored shortcut in three layers. Table-driven tests cover the label text and the
// translation of modifiers and keys between Qt, Carbon and X11, all with plain static calls. The
// StoredShortcut tests then go through QSettings: they write values either with the hotkey's own
// setter or directly through store(), and read them back through the hotkey, which falls back to
// Ctrl+Shift+4 when a value is missing or unusable. The last test covers registration without X11.
struct LabelCase {
    std::uint32_t keyCode;
    std::uint32_t modifiers;
    const char* label;
};

class ShortcutLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ShortcutLabel, ModifiersInTheirFixedOrderThenTheKeyName) {
    EXPECT_EQ(ScreenshotHotkey::label(GetParam().keyCode, GetParam().modifiers), QString::fromUtf8(GetParam().label));
}

// The modifier mask is a sum of 0x1000 Ctrl, 0x800 Alt, 0x200 Shift and 0x100 Super, so 0x1b00
// holds all four and 0x900 is Alt+Super. Names appear in that order whatever the bit values. A key
// without a printable name becomes "Key" and its number, and an empty mask leaves the key name
// alone, without a plus sign.
INSTANTIATE_TEST_SUITE_P(Table, ShortcutLabel,
                         ::testing::Values(LabelCase{21, 0x1200, "Ctrl+Shift+4"}, LabelCase{0, 0x900, "Alt+Super+A"},
                                           LabelCase{49, 0x1000, "Ctrl+Space"}, LabelCase{36, 0x100, "Super+Key 36"},
                                           LabelCase{23, 0x1b00, "Ctrl+Alt+Shift+Super+5"}, LabelCase{10, 0x1000, "Ctrl+Key 10"},
                                           LabelCase{48, 0x1000, "Ctrl+Key 48"}, LabelCase{51, 0x1000, "Ctrl+Key 51"},
                                           LabelCase{96, 0x1000, "Ctrl+Key 96"}, LabelCase{39, 0x1000, "Ctrl+'"},
                                           LabelCase{42, 0x1000, "Ctrl+\\"}, LabelCase{50, 0x1000, "Ctrl+`"},
                                           // Bits outside the four are ignored.
                                           LabelCase{12, 0x1000 | 0x80 | 0x10000, "Ctrl+Q"}, LabelCase{21, 0, "4"}));

TEST(ShortcutKeyNames, EveryAnsiCodeNamesThePrintedCharacterOfItsKey) {
    // The index is the key code, and nullptr marks codes that must use the numbered fallback: 10,
    // 36 and 48. The codes do not follow the digits: 21 is "4", 22 is "6" and 23 is "5". The loop
    // bound must match the last index, 50.
    const char* expected[] = {"A", "S", "D", "F", "H", "G", "Z", "X", "C", "V", nullptr, "B", "Q", "W", "E", "R",
                              "Y", "T", "1", "2", "3", "4", "6", "5", "=", "9", "7", "-", "8", "0", "]", "O",
                              "U", "[", "I", "P", nullptr, "L", "J", "'", "K", ";", "\\", ",", "/", "N", "M", ".",
                              nullptr, "Space", "`"};
    for (std::uint32_t code = 0; code <= 50; ++code) {
        const QString name = ScreenshotHotkey::keyName(code);
        if (expected[code] == nullptr) {
            EXPECT_EQ(name, QStringLiteral("Key %1").arg(code)) << code;
        } else {
            EXPECT_EQ(name, QString::fromLatin1(expected[code])) << code;
        }
    }
    EXPECT_EQ(ScreenshotHotkey::keyName(51), QStringLiteral("Key 51"));
    // The largest 32-bit code must print as unsigned, not as -1.
    EXPECT_EQ(ScreenshotHotkey::keyName(4294967295u), QStringLiteral("Key 4294967295"));
}

// One modifier combination in its three forms: Qt flags, Carbon mask and X11 mask.
struct ModifierCase {
    Qt::KeyboardModifiers qt;
    std::uint32_t carbon;
    std::uint16_t x;
};

class ShortcutModifiers : public ::testing::TestWithParam<ModifierCase> {};

TEST_P(ShortcutModifiers, QtToCarbonToX) {
    EXPECT_EQ(CarbonKeys::fromQtModifiers(GetParam().qt), GetParam().carbon);
    // Starts from the expected Carbon mask rather than the result above, so each translation is
    // checked on its own.
    EXPECT_EQ(CarbonKeys::xModifiers(GetParam().carbon), GetParam().x);
}

// In the first row Control and Shift give 0x1000 + 0x200 = 0x1200 in Carbon and 0x4 + 0x1 = 0x5 in
// X11. Flags without a Carbon bit are dropped while the rest is kept, as the last row shows.
INSTANTIATE_TEST_SUITE_P(
    Table, ShortcutModifiers,
    ::testing::Values(ModifierCase{Qt::ControlModifier | Qt::ShiftModifier, 0x1200, 0x4 | 0x1},
                      ModifierCase{Qt::AltModifier, 0x800, 0x8},        // Option is Alt (Mod1)
                      ModifierCase{Qt::MetaModifier, 0x100, 0x40},      // Command is Super (Mod4)
                      ModifierCase{Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier | Qt::MetaModifier,
                                   0x1b00, 0x4 | 0x8 | 0x1 | 0x40},
                      // The keypad and group flags have no Carbon bit.
                      ModifierCase{Qt::KeypadModifier | Qt::GroupSwitchModifier, 0, 0},
                      ModifierCase{Qt::KeypadModifier | Qt::ControlModifier, 0x1000, 0x4}));

TEST(ShortcutKeys, KeysymsAndPositionsOfTheUsKeyboardMapBothWays) {
    // Position is the X11 keycode of the physical key, while keysym is the symbol it gives without
    // Shift.
    struct Case {
        std::uint32_t carbon;
        std::uint32_t keysym;
        std::uint8_t position;
    };
    for (const Case c : {Case{21, '4', 13}, Case{0, 'a', 38}, Case{23, '5', 14}, Case{49, ' ', 65},
                         Case{50, '`', 49}, Case{42, '\\', 51}, Case{36, 0xff0d, 36}, Case{122, 0xffbe, 67},
                         Case{126, 0xff52, 111}}) {
        EXPECT_EQ(CarbonKeys::keysym(c.carbon), c.keysym) << c.carbon;
        EXPECT_EQ(CarbonKeys::positionKeycode(c.carbon), c.position) << c.carbon;
        EXPECT_EQ(CarbonKeys::fromKeysym(c.keysym), c.carbon) << c.carbon;
        EXPECT_EQ(CarbonKeys::fromPositionKeycode(c.position), c.carbon) << c.carbon;
    }
    // An upper-case letter finds the same key as the lower-case one in the table: both 'a' and 'A'
    // give code 0.
    EXPECT_EQ(CarbonKeys::fromKeysym('A'), 0u);
    // Escape cancels the recorder and is never a shortcut key; 10 is no key of the US keyboard.
    EXPECT_EQ(CarbonKeys::keysym(53), std::nullopt);
    EXPECT_EQ(CarbonKeys::fromPositionKeycode(9), std::nullopt);
    EXPECT_EQ(CarbonKeys::keysym(10), std::nullopt);
}

// Each test has its own home and hotkey. Both members are built, home first, before the
// constructor body creates the Qt application.
class StoredShortcut : public ::testing::Test {
protected:
    StoredShortcut() { testing::qtApplication(); }

    // Takes QVariant so that tests can store values that setShortcut() has no way to pass, such as
    // text or negative numbers. sync() writes them out before the hotkey reads them.
    void store(const QVariant& keyCode, const QVariant& modifiers) {
        QSettings settings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"));
        settings.setValue(QLatin1String(ScreenshotHotkey::keyCodeKey), keyCode);
        settings.setValue(QLatin1String(ScreenshotHotkey::modifiersKey), modifiers);
        settings.sync();
    }

    testing::TemporaryHome home;
    ScreenshotHotkey hotkey;
};

TEST_F(StoredShortcut, NothingStoredGivesControlShift4) {
    EXPECT_EQ(hotkey.storedKeyCode(), 21u);
    EXPECT_EQ(hotkey.storedModifiers(), 0x1200u);
    EXPECT_EQ(hotkey.storedLabel(), QStringLiteral("Ctrl+Shift+4"));
}

TEST_F(StoredShortcut, SetShortcutStoresBothValuesInTheQuandrelPreferences) {
    // Key code 0 is the A key, so a stored zero must not be mistaken for a missing value. The mask
    // 0x900 reads back as 2304 in decimal.
    hotkey.setShortcut(0, 0x900);
    QSettings settings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"));
    EXPECT_EQ(settings.value(QStringLiteral("quandrel.screenshotKeyCode")).toLongLong(), 0);
    EXPECT_EQ(settings.value(QStringLiteral("quandrel.screenshotModifiers")).toLongLong(), 2304);
    EXPECT_EQ(hotkey.storedLabel(), QStringLiteral("Alt+Super+A"));
    // The preferences file lies in the Quandrel folder of the configuration home.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home.config()) / "Quandrel/Quandrel.conf"));

    hotkey.resetStored();
    EXPECT_EQ(hotkey.storedLabel(), QStringLiteral("Ctrl+Shift+4"));
    // Resetting removes the entry instead of writing the default into it.
    EXPECT_FALSE(QSettings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"))
                     .contains(QStringLiteral("quandrel.screenshotKeyCode")));
}

TEST_F(StoredShortcut, AValueThatIsNoUnsigned32BitIntegerReadsAsTheDefault) {
    // The cases are one below the range, one above it (4294967296 is 2 to the power of 32), and
    // three strings that are not whole numbers.
    for (const QVariant& bad : {QVariant(-1), QVariant(qlonglong(4294967296LL)), QVariant(QStringLiteral("four")),
                                QVariant(QStringLiteral("21.5")), QVariant(QStringLiteral(""))}) {
        store(bad, bad);
        EXPECT_EQ(hotkey.storedKeyCode(), 21u) << bad.toString().toStdString();
        // This check also tells the default from a truncated "21.5", since 21 happens to be the
        // default key code but not the default mask.
        EXPECT_EQ(hotkey.storedModifiers(), 0x1200u) << bad.toString().toStdString();
    }
    // Both ends of the range are valid: the largest value is kept, and a mask of 0 means no
    // modifiers, not the default.
    store(qlonglong(4294967295LL), 0);
    EXPECT_EQ(hotkey.storedKeyCode(), 4294967295u);
    EXPECT_EQ(hotkey.storedModifiers(), 0u);
}

TEST_F(StoredShortcut, WithoutX11NothingIsRegisteredAndNothingFails) {
    bool fired = false;
    // Both forms of the call, with and without a callback, must return quietly and leave the
    // hotkey unregistered.
    hotkey.registerShortcut([&fired] { fired = true; });
    hotkey.registerShortcut();
    EXPECT_FALSE(hotkey.isRegistered());
    EXPECT_FALSE(fired);
}

} // namespace
} // namespace quandrel
