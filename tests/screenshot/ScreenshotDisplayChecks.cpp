// The screenshot pieces on a real X display (Xvfb and openbox, started by tests/e2e/desktop-session): the grabbed
// shortcut, the region capture with maim driven by xdotool, the front application and the note panel's focus.

#include "Quandrel/screenshot/FrontApplication.h"
#include "Quandrel/screenshot/KeyNotePanel.h"
#include "Quandrel/screenshot/ScreenshotCapture.h"
#include "Quandrel/screenshot/ScreenshotHotkey.h"
#include "Quandrel/screenshot/ScreenshotNotePanel.h"
#include "Quandrel/screenshot/X11Queries.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"
#include "DisplayTestSupport.h"
#include "ScreenshotTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <optional>

namespace quandrel {
namespace {

namespace fs = std::filesystem;

using testing::eventually;
using testing::xdotool;

// The base constructor runs before the members of derived fixtures are built, so the Qt
// application and the temporary home already exist when a hotkey or a capture is created.
class OnDisplay : public ::testing::Test {
protected:
    OnDisplay() { testing::qtApplication(false); }

    testing::TemporaryHome home;
};

class GlobalShortcut : public OnDisplay {
protected:
    GlobalShortcut() {
        // The callback counts presses on the fixture, and the count runs on through a test, so the
        // checks compare with running totals.
        hotkey.registerShortcut([this] { ++presses; });
    }
    ScreenshotHotkey hotkey;
    int presses = 0;
};

TEST_F(GlobalShortcut, ControlShift4FiresAlsoWithNumLockAndCapsLockOn) {
    ASSERT_TRUE(hotkey.isRegistered());
    xdotool({"key", "ctrl+shift+4"});
    EXPECT_TRUE(eventually([&] { return presses == 1; }));

    // X matches a key grab against the exact modifier state, lock keys included, so a grab for
    // Control-Shift alone would miss this press. The lock is pressed again afterwards to switch it
    // off; left on, it would change the state for the steps that follow.
    xdotool({"key", "Num_Lock"});
    xdotool({"key", "ctrl+shift+4"});
    xdotool({"key", "Num_Lock"});
    EXPECT_TRUE(eventually([&] { return presses == 2; }));

    xdotool({"key", "Caps_Lock"});
    xdotool({"key", "ctrl+shift+4"});
    xdotool({"key", "Caps_Lock"});
    EXPECT_TRUE(eventually([&] { return presses == 3; }));

    // Other combinations of the key do not fire.
    xdotool({"key", "ctrl+4", "shift+4", "ctrl+alt+shift+4"});
    // That nothing happens cannot be waited for as a condition, so a fixed pause gives a wrong
    // press time to arrive before the count is compared.
    QTest::qWait(300);
    EXPECT_EQ(presses, 3);
}

TEST_F(GlobalShortcut, ARecordedShortcutReplacesTheOldGrab) {
    hotkey.setShortcut(23, 0x900); // Option-Command-5: Alt and Super
    ASSERT_TRUE(hotkey.isRegistered());
    // The old combination goes first. Were its grab still alive, both presses would count and the
    // total would reach 2, which the second check after the pause catches.
    xdotool({"key", "ctrl+shift+4"});
    xdotool({"key", "alt+super+5"});
    EXPECT_TRUE(eventually([&] { return presses == 1; }));
    QTest::qWait(300);
    EXPECT_EQ(presses, 1);
    EXPECT_EQ(hotkey.storedLabel(), QStringLiteral("Alt+Super+5"));
}

TEST_F(GlobalShortcut, ACombinationAnotherProgramHoldsFailsSilentlyAndWorksOnceItIsFree) {
    hotkey.resetStored();
    // Another X client takes Control-Shift-5 first.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(other), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // The checked request waits for the server's answer, so the grab is surely in place before the
    // hotkey tries the same combination. A null error means it was granted.
    xcb_generic_error_t* error = xcb_request_check(
        other, xcb_grab_key_checked(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, 14,
                                    XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    ASSERT_EQ(error, nullptr);

    // 23 with 0x1200 is the Ctrl+Shift+5 the label below shows. The server refuses a second
    // client's grab of the same key and modifiers, so registration has to fail.
    hotkey.setShortcut(23, 0x1200);
    EXPECT_FALSE(hotkey.isRegistered());
    EXPECT_EQ(hotkey.storedLabel(), QStringLiteral("Ctrl+Shift+5")); // stored and shown all the same
    xdotool({"key", "ctrl+shift+5"});
    QTest::qWait(300);
    EXPECT_EQ(presses, 0);

    // The server drops a client's grabs when its connection closes, which frees the combination.
    xcb_disconnect(other);
    // Called without a callback this time; the press counted below shows that the one given in the
    // fixture's constructor is still in use.
    hotkey.registerShortcut();
    EXPECT_TRUE(hotkey.isRegistered());
    xdotool({"key", "ctrl+shift+5"});
    EXPECT_TRUE(eventually([&] { return presses == 1; }));
}

// The region selection of maim wants pauses between the pointer steps, and Escape held down to cancel.
class RegionCapture : public OnDisplay {
protected:
    // `done` tells a capture still running from one that has ended; after that, either `path` or
    // `failure` is set for the outcomes handled here.
    struct Result {
        bool done = false;
        std::optional<fs::path> path;
        std::optional<ScreenshotCaptureError::Kind> failure;
    };

    void start() {
        // The lambda captures nothing and takes references as parameters, because the lambda
        // object is gone once this statement ends while the coroutine lives on. Those references
        // point into the fixture, so a test must wait for `done` before it finishes. The error is
        // caught inside, as nobody awaits this task.
        [](const ScreenshotCapture& capture, Result& out) -> QCoro::Task<> {
            try {
                out.path = co_await capture.captureScreenshot();
            } catch (const ScreenshotCaptureError& error) {
                out.failure = error.kind();
            }
            out.done = true;
        }(capture, result);
        // Nothing signals that the selection has begun, and a drag or an Escape sent earlier would
        // be lost.
        QTest::qWait(700); // until maim holds the pointer
    }

    ScreenshotCapture capture;
    Result result;
};

TEST_F(RegionCapture, ADraggedRegionBecomesAPngOfItsSize) {
    start();
    testing::dragRegion(100, 100, 300, 250);
    ASSERT_TRUE(eventually([&] { return result.done; }));
    ASSERT_TRUE(result.path.has_value());
    EXPECT_EQ(result.path->parent_path(), home.runtime() / "QuandrelCapture");
    const QImage image(QString::fromStdString(result.path->string()));
    ASSERT_FALSE(image.isNull());
    // From 100,100 to 300,250 is 200 by 150; the 2 pixels of slack allow for how the edges are
    // counted.
    EXPECT_NEAR(image.width(), 200, 2);
    EXPECT_NEAR(image.height(), 150, 2);
}

TEST_F(RegionCapture, EscapeDuringTheSelectionCancelsAndLeavesNoFile) {
    start();
    testing::holdEscape();
    ASSERT_TRUE(eventually([&] { return result.done; }));
    EXPECT_EQ(result.failure, ScreenshotCaptureError::Kind::cancelled);
    std::error_code ignored;
    // With an error code a missing folder gives false and not an exception, so this passes only if
    // the folder exists and is empty.
    EXPECT_TRUE(fs::is_empty(home.runtime() / "QuandrelCapture", ignored));
}

TEST_F(OnDisplay, TheFrontApplicationIsTheActiveWindowsClass) {
    QProcess message;
    // -name changes the instance and leaves the class as Xmessage. The window can thus be found by
    // one name while the check proves that the other is reported.
    message.start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("frontcheck"),
                                               QStringLiteral("in front")});
    ASSERT_TRUE(message.waitForStarted());
    // Both --sync options make xdotool wait, first for the window to appear and then for it to
    // become active, so the query does not race the window manager.
    xdotool({"search", "--sync", "--classname", "frontcheck", "windowactivate", "--sync"});
    EXPECT_EQ(frontApplicationName(), QStringLiteral("Xmessage"));
    message.kill();
    message.waitForFinished();
}

TEST_F(OnDisplay, APropertyReadGivesExactlyTheValuesBytesOfItsTypeAndFormat) {
    xcb_connection_t* connection = X11Queries::connection();
    ASSERT_NE(connection, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t name = X11Queries::atom(connection, "QUANDREL_TEST_PROPERTY");
    ASSERT_NE(name, xcb_atom_t{XCB_ATOM_NONE});
    const std::uint32_t cardinals[] = {0x11223344, 0x55667788, 0x99aabbcc};
    const char text[] = "abc";

    // `format`, `items` and `data` describe what is written, `readType` and `readFormat` what is
    // asked for. A `readFormat` of 0 accepts whatever format is stored, as the 32-bit and 8-bit
    // rows show; a mismatch expects no value.
    struct Case {
        const char* what;
        std::uint8_t format;
        std::uint32_t items;
        const void* data;
        std::uint32_t readType;
        std::uint8_t readFormat;
        std::optional<QByteArray> expected;
    };
    const Case cases[] = {
        {"three 32-bit items are twelve bytes", 32, 3, cardinals, XCB_ATOM_CARDINAL, 0,
         QByteArray(reinterpret_cast<const char*>(cardinals), sizeof cardinals)},
        {"the format asked for", 32, 3, cardinals, XCB_ATOM_CARDINAL, 32,
         QByteArray(reinterpret_cast<const char*>(cardinals), sizeof cardinals)},
        {"another format", 32, 3, cardinals, XCB_ATOM_CARDINAL, 16, std::nullopt},
        {"another type", 32, 3, cardinals, XCB_ATOM_STRING, 0, std::nullopt},
        {"8-bit text", 8, 3, text, XCB_ATOM_STRING, 0, QByteArray("abc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The written type follows the format and not `readType`, which is how the "another type"
        // row stores a CARDINAL and asks for a STRING.
        const std::uint32_t type = c.format == 8 ? XCB_ATOM_STRING : XCB_ATOM_CARDINAL;
        // Replace mode discards the value, type and format left by the previous case. The server
        // handles one connection's requests in order, so the read that follows sees this write
        // without a separate sync.
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, root, name, type, c.format, c.items, c.data);
        EXPECT_EQ(X11Queries::property(connection, root, name, c.readType, c.readFormat), c.expected);
    }
    xcb_delete_property(connection, root, name);
    EXPECT_EQ(X11Queries::property(connection, root, name, XCB_ATOM_CARDINAL), std::nullopt) << "deleted";
    EXPECT_EQ(X11Queries::property(connection, root, XCB_ATOM_NONE, XCB_ATOM_CARDINAL), std::nullopt);
    // A selection nobody owns reads as the none window, a plain value and not an absent one.
    EXPECT_EQ(X11Queries::selectionOwner(connection, X11Queries::atom(connection, "QUANDREL_NOBODYS_SELECTION")),
              std::uint32_t{XCB_WINDOW_NONE});
}

TEST_F(OnDisplay, TheNotePanelTakesTheKeyboardFromTheFrontApplication) {
    QProcess message;
    message.start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("typing"),
                                               QStringLiteral("focus here")});
    ASSERT_TRUE(message.waitForStarted());
    // The other program must really hold the focus first, or the panel would have nothing to take
    // it from.
    xdotool({"search", "--sync", "--classname", "typing", "windowactivate", "--sync"});

    ScreenshotNotePanel notes;
    // The outer optional is filled once ask() ends; the inner one is its answer, empty when the
    // user dismissed the panel.
    std::optional<std::optional<QString>> answer;
    [](ScreenshotNotePanel& panel, std::optional<std::optional<QString>>& out) -> QCoro::Task<> {
        out = co_await panel.ask("/nonexistent.png");
    }(notes, answer);
    // Keys typed before the panel is active would go to the xmessage window.
    ASSERT_TRUE(eventually([&] { return notes.panel() != nullptr && notes.panel()->isActiveWindow(); }));
    xdotool({"type", "--delay", "20", "see this"});
    // Shift+Return breaks the line and plain Return submits, so the answer is two lines without a
    // trailing newline.
    xdotool({"key", "shift+Return"});
    xdotool({"type", "--delay", "20", "ok"});
    xdotool({"key", "Return"});
    ASSERT_TRUE(eventually([&] { return answer.has_value(); }));
    EXPECT_EQ(*answer, std::optional<QString>(QStringLiteral("see this\nok")));
    message.kill();
    message.waitForFinished();
}

// Saves the card as the user sees it when QUANDREL_VIEW_DIR names a folder, for a look by eye.
TEST_F(OnDisplay, TheNoteCardShowsTheCaptureTheTitleTheNoteAndTheCounter) {
    const fs::path capture = home.path() / "capture.png";
    QImage picture(640, 400, QImage::Format_RGB32);
    picture.fill(QColor(40, 90, 160));
    {
        QPainter painter(&picture);
        for (int y = 0; y < 400; y += 40) {
            // Odd rows start 40 further right: y 0 begins at x 0, y 40 at x 40. With steps of 80
            // this makes a checkerboard, whose scaling or cropping is easy to see.
            for (int x = (y / 40) % 2 * 40; x < 640; x += 80) {
                painter.fillRect(x, y, 40, 40, QColor(230, 180, 60));
            }
        }
    }
    ASSERT_TRUE(picture.save(QString::fromStdString(capture.string())));

    ScreenshotNotePanel notes;
    std::optional<std::optional<QString>> answer;
    // The path is taken by value, so the coroutine keeps its own copy across suspension.
    [](ScreenshotNotePanel& panel, fs::path file, std::optional<std::optional<QString>>& out) -> QCoro::Task<> {
        out = co_await panel.ask(file);
    }(notes, capture, answer);
    ASSERT_TRUE(eventually([&] { return notes.panel() != nullptr && notes.panel()->isActiveWindow(); }));
    xdotool({"type", "--delay", "10", "The button on the right does nothing"});
    QTest::qWait(200);
    // The width stays 420 although the picture is 640 wide.
    EXPECT_EQ(notes.panel()->width(), 420);
    if (const char* folder = std::getenv("QUANDREL_VIEW_DIR")) {
        // grab() renders the panel alone; the maim call after it records the whole screen, with
        // the panel as it stands among the other windows.
        notes.panel()->grab().save(QString::fromUtf8(folder) + QStringLiteral("/note-panel.png"));
        QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("maim > %1/note-panel-screen.png")
                                                                            .arg(QString::fromUtf8(folder))});
    }
    xdotool({"key", "Escape"});
    ASSERT_TRUE(eventually([&] { return answer.has_value(); }));
    // Escape ends the question with an empty inner answer, the typed text notwithstanding.
    EXPECT_EQ(*answer, std::nullopt);
}

} // namespace
} // namespace quandrel
