// The settings window's shortcut section with the real controller: recording, refusing, cancelling, resetting.

#include "Quandrel/screenshot/ScreenshotHotkey.h"
#include "Quandrel/screenshot/ScreenshotShortcutSection.h"
#include "Quandrel/sync/controller/SyncController.h"
#include "ScreenshotTestSupport.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <cstdlib>
#include <functional>

namespace quandrel {
namespace {

// Each test gets its own controller, hotkey and empty home, so no shortcut stored by one test is
// there for the next. Key presses go to a separate line edit, whose text shows which keys got past
// the recorder.
class ShortcutSection : public ::testing::Test {
protected:
    ShortcutSection() {
        ControllerPlatform platform;
        platform.shortcut = hotkey;
        SyncController::Options options;
        options.root = home.path() / "Quandrel";
        sync = std::make_unique<SyncController>(platform, options);
        sync->installScreenshotHotkey();
        section = std::make_unique<ScreenshotShortcutSection>(*sync, *hotkey);
        section->resize(420, section->sizeHint().height());
        section->show();
        otherField.show();
    }

    // Sent to the line edit rather than to the section: recording filters keys for the whole
    // application, so a swallowed key leaves the field empty and a passed one types its text.
    // sendEvent returns after delivery, so results can be checked at once.
    void press(int key, Qt::KeyboardModifiers modifiers, quint32 xKeycode, const QString& text = {}) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, xKeycode, 0, 0, text);
        QApplication::sendEvent(&otherField, &event);
    }

    QString shown() const { return section->valueLabel()->text(); }
    // Asks whether the key exists, not what it holds: key code 0 is a real key (A), and the
    // default shortcut is shown without being stored.
    bool stored() const {
        return QSettings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"))
            .contains(QStringLiteral("quandrel.screenshotKeyCode"));
    }

    // Member order matters from here on. The application must exist before any widget, and the
    // home must redirect QSettings before preferences are read or written. On the way out, the
    // section goes before the controller and hotkey it was built on.
    struct ApplicationFirst {
        ApplicationFirst() { testing::qtApplication(); }
    } application;
    testing::TemporaryHome home;
    std::shared_ptr<ScreenshotHotkey> hotkey = std::make_shared<ScreenshotHotkey>();
    std::unique_ptr<SyncController> sync;
    std::unique_ptr<ScreenshotShortcutSection> section;
    QLineEdit otherField;
};

TEST_F(ShortcutSection, ShowsTheStoredShortcutAndRecordsANewOne) {
    EXPECT_EQ(shown(), QStringLiteral("Ctrl+Shift+4"));
    EXPECT_EQ(section->changeButton()->text(), QStringLiteral("Change…"));
    EXPECT_EQ(section->resetButton()->text(), QStringLiteral("Reset to Ctrl+Shift+4"));
    // X11 grants every client the screen: the footer names no permission.
    QStringList texts;
    for (const QLabel* label : section->findChildren<QLabel*>()) {
        texts.append(label->text());
    }
    EXPECT_TRUE(texts.contains(QStringLiteral("Default is Control-Shift-4. Esc in the note panel discards the capture.")))
        << texts.join(u'|').toStdString();

    QTest::mouseClick(section->changeButton(), Qt::LeftButton);
    EXPECT_TRUE(section->isRecording());
    EXPECT_EQ(shown(), QStringLiteral("Press a shortcut…"));
    EXPECT_EQ(section->changeButton()->text(), QStringLiteral("Listening…"));
    EXPECT_FALSE(section->changeButton()->isEnabled());
    if (const char* folder = std::getenv("QUANDREL_VIEW_DIR")) {
        QCoreApplication::processEvents(); // the layout follows the longer text
        section->grab().save(QString::fromUtf8(folder) + QStringLiteral("/shortcut-section-recording.png"));
    }

    // A key alone, or with Shift alone, is refused and recording goes on; it reaches no other control.
    press(Qt::Key_A, Qt::NoModifier, testing::XKey::a, QStringLiteral("a"));
    // Shift+5 types a percent sign, so Qt reports Key_Percent while the native code still names
    // the 5 key. The text is passed along so that a leaked key would show in the line edit.
    press(Qt::Key_Percent, Qt::ShiftModifier, testing::XKey::digit5, QStringLiteral("%"));
    EXPECT_TRUE(section->isRecording());
    EXPECT_FALSE(stored());
    EXPECT_TRUE(otherField.text().isEmpty());

    press(Qt::Key_Percent, Qt::ControlModifier | Qt::ShiftModifier, testing::XKey::digit5);
    EXPECT_FALSE(section->isRecording());
    // The stored form has key code 23 for the 5 key, whose X code is 14, and 0x1200 for Control
    // with Shift. One chord must update the hotkey, the controller's label and the section's text
    // together.
    EXPECT_EQ(hotkey->storedKeyCode(), 23u);
    EXPECT_EQ(hotkey->storedModifiers(), 0x1200u);
    EXPECT_EQ(sync->screenshotShortcutLabel(), QStringLiteral("Ctrl+Shift+5"));
    EXPECT_EQ(shown(), QStringLiteral("Ctrl+Shift+5"));
    EXPECT_TRUE(section->changeButton()->isEnabled());
    if (const char* folder = std::getenv("QUANDREL_VIEW_DIR")) {
        QCoreApplication::processEvents();
        section->grab().save(QString::fromUtf8(folder) + QStringLiteral("/shortcut-section.png"));
    }
}

TEST_F(ShortcutSection, CommandEscapeCancelsAndStoresNothing) {
    QTest::mouseClick(section->changeButton(), Qt::LeftButton);
    // Super is enough to make a shortcut of an ordinary key, so Escape has to be recognised first
    // or this chord would be recorded.
    press(Qt::Key_Escape, Qt::MetaModifier, testing::XKey::escape);
    EXPECT_FALSE(section->isRecording());
    EXPECT_FALSE(stored());
    EXPECT_EQ(shown(), QStringLiteral("Ctrl+Shift+4"));
}

TEST_F(ShortcutSection, ResetWhileRecordingEndsRecordingAndRemovesTheStoredShortcut) {
    hotkey->setShortcut(0, 0x900);
    sync->setScreenshotShortcutLabel(ScreenshotHotkey::label(0, 0x900));
    // No events are processed between setting the label and reading it, so the section must be
    // told directly, not through a queued signal.
    EXPECT_EQ(shown(), QStringLiteral("Alt+Super+A"));
    QTest::mouseClick(section->changeButton(), Qt::LeftButton);
    // The reset button works while the change button is disabled, so it has to stop the recorder
    // as well as restore the default; otherwise the next key would still be swallowed.
    QTest::mouseClick(section->resetButton(), Qt::LeftButton);
    EXPECT_FALSE(section->isRecording());
    EXPECT_FALSE(stored());
    EXPECT_EQ(shown(), QStringLiteral("Ctrl+Shift+4"));
    // Keys reach the application again.
    press(Qt::Key_A, Qt::NoModifier, testing::XKey::a, QStringLiteral("a"));
    EXPECT_EQ(otherField.text(), QStringLiteral("a"));
}

TEST_F(ShortcutSection, RecordingEndsWhenItsWindowHidesAndStoresNothing) {
    // Three ways for a window to leave the screen. A minimised window still counts as visible to
    // Qt, so asking isVisible() alone would miss that case.
    const struct {
        const char* name;
        std::function<void(QWidget&)> hide;
    } cases[] = {
        {"closed", [](QWidget& window) { window.close(); }},
        {"hidden", [](QWidget& window) { window.hide(); }},
        {"minimised", [](QWidget& window) { window.showMinimized(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* inWindow = new ScreenshotShortcutSection(*sync, *hotkey, &window);
        window.resize(420, inWindow->sizeHint().height());
        window.show();
        QTest::mouseClick(inWindow->changeButton(), Qt::LeftButton);
        // Stops here if recording never began, since the checks after hiding would then prove
        // nothing.
        ASSERT_TRUE(inWindow->isRecording());

        c.hide(window);
        EXPECT_FALSE(inWindow->isRecording());
        // The next chord is an ordinary key press again, and typing reaches the application.
        otherField.clear();
        // The first test shows that this chord is stored while recording, so a recorder left
        // running would store it and change the label. It carries no text, so only the `a` after
        // it can appear in the field.
        press(Qt::Key_Percent, Qt::ControlModifier | Qt::ShiftModifier, testing::XKey::digit5);
        press(Qt::Key_A, Qt::NoModifier, testing::XKey::a, QStringLiteral("a"));
        EXPECT_FALSE(stored());
        EXPECT_EQ(sync->screenshotShortcutLabel(), QStringLiteral("Ctrl+Shift+4"));
        EXPECT_EQ(otherField.text(), QStringLiteral("a"));

        window.showNormal();
        EXPECT_EQ(inWindow->valueLabel()->text(), QStringLiteral("Ctrl+Shift+4"));
        EXPECT_TRUE(inWindow->changeButton()->isEnabled());
    }
}

} // namespace
} // namespace quandrel
