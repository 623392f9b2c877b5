// Recording a shortcut: what the application-wide key filter captures, refuses and swallows.

#include "Quandrel/screenshot/ShortcutCatcher.h"
#include "ScreenshotTestSupport.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>

namespace quandrel {
namespace {

// Every test starts with recording switched on and a line edit as the target, so a key that gets
// past the catcher shows up as text in the field.
class Recorder : public ::testing::Test {
protected:
    Recorder() {
        field.show();
        field.activateWindow();
        field.setFocus();
        catcher.setActive(true);
    }

    // Sends a key press the way the xcb platform delivers it: with the X key code as the native scan code.
    bool press(int key, Qt::KeyboardModifiers modifiers, quint32 xKeycode, const QString& text = {}) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, xKeycode, 0, 0, text);
        QApplication::sendEvent(&field, &event);
        return event.isAccepted();
    }

    struct ApplicationFirst {
        ApplicationFirst() { testing::qtApplication(); }
    } application;
    QLineEdit field;
    ShortcutCatcher catcher;
    // The spies connect to the catcher, so they are declared after it: built once it exists and
    // destroyed before it. Each row holds one signal's arguments, the key code first and then the
    // modifiers.
    QSignalSpy captured{&catcher, &ShortcutCatcher::captured};
    QSignalSpy cancelled{&catcher, &ShortcutCatcher::cancelled};
};

TEST_F(Recorder, ControlShift5IsCapturedAsKeyCode23WithControlAndShift) {
    press(Qt::Key_Percent, Qt::ControlModifier | Qt::ShiftModifier, testing::XKey::digit5);
    ASSERT_EQ(captured.size(), 1);
    EXPECT_EQ(captured.at(0).at(0).value<std::uint32_t>(), 23u);
    EXPECT_EQ(captured.at(0).at(1).value<std::uint32_t>(), 0x1200u);
    EXPECT_FALSE(catcher.isActive());
}

TEST_F(Recorder, AltSuperAndFunctionKeysAreCaptured) {
    press(Qt::Key_A, Qt::AltModifier | Qt::MetaModifier, testing::XKey::a);
    // A capture switches the catcher off, so it is armed again for the second chord; without this,
    // F5 would go to the field and the count would stay at one.
    catcher.setActive(true);
    press(Qt::Key_F5, Qt::ControlModifier, testing::XKey::f5);
    ASSERT_EQ(captured.size(), 2);
    // Key code 0 is a valid capture, the A key, and must not be taken for "no key".
    EXPECT_EQ(captured.at(0).at(0).value<std::uint32_t>(), 0u);
    EXPECT_EQ(captured.at(0).at(1).value<std::uint32_t>(), 0x900u);
    EXPECT_EQ(captured.at(1).at(0).value<std::uint32_t>(), 96u);
}

TEST_F(Recorder, EscapeCancelsWhateverModifiersAreHeld) {
    press(Qt::Key_Escape, Qt::MetaModifier, testing::XKey::escape);
    EXPECT_EQ(cancelled.size(), 1);
    EXPECT_TRUE(captured.isEmpty());
    EXPECT_FALSE(catcher.isActive());
}

TEST_F(Recorder, KeysWithoutControlAltOrSuperAreSwallowedAndRecordingGoesOn) {
    press(Qt::Key_A, Qt::NoModifier, testing::XKey::a, QStringLiteral("a"));
    press(Qt::Key_A, Qt::ShiftModifier, testing::XKey::a, QStringLiteral("A"));
    press(Qt::Key_Control, Qt::ControlModifier, testing::XKey::control); // a modifier key alone
    press(Qt::Key_Pause, Qt::ControlModifier, testing::XKey::pause);       // a key the stored form cannot name
    EXPECT_TRUE(captured.isEmpty());
    EXPECT_TRUE(cancelled.isEmpty());
    // A refused key must leave the catcher armed, so that the user can go on and press a usable
    // chord.
    EXPECT_TRUE(catcher.isActive());
    EXPECT_TRUE(field.text().isEmpty()); // nothing reached the focused field
}

TEST_F(Recorder, WhenIdleKeysReachTheApplication) {
    catcher.setActive(false);
    press(Qt::Key_A, Qt::NoModifier, testing::XKey::a, QStringLiteral("a"));
    // The same physical chord is captured when recording is on. It carries no text, so the field
    // holds only the earlier `a`.
    press(Qt::Key_5, Qt::ControlModifier | Qt::ShiftModifier, testing::XKey::digit5);
    EXPECT_EQ(field.text(), QStringLiteral("a"));
    EXPECT_TRUE(captured.isEmpty());
}

} // namespace
} // namespace quandrel
