// Which windows the screenshot flow hides before a capture, and that it waits until they are gone.

#include "Quandrel/screenshot/KeyNotePanel.h"
#include "Quandrel/screenshot/MenuBarExtraCloser.h"
#include "ScreenshotTestSupport.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QLabel>

namespace quandrel {
namespace {

using MenuBarExtraCloser::WindowFacts;

// One row of the table: `window` is the input, `menu` the expected verdict, and `what` is printed
// when the two differ.
struct WindowCase {
    const char* what;
    WindowFacts window;
    bool menu;
};

// The screen most rows lie on. Its top is at 0, so a window's y is also its distance from the top
// edge.
const QRect screen(0, 0, 1920, 1080);

class MenuWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(MenuWindowTest, Rules) {
    EXPECT_EQ(MenuBarExtraCloser::isMenuBarExtraWindow(GetParam().window), GetParam().menu) << GetParam().what;
}

// The rows come in near pairs that fix the limits. A class name with MenuBarExtra in it counts at
// any size or place, unless the title or the last flag, set for the note panel, rules it out. An
// untitled plain widget counts by position: 250 wide and 28 below the top passes, while 249 wide
// or 40 below does not. Distance is taken from the window's own screen, so y 1090 on a screen
// starting at 1080 is 10 below. The lower-case title does not match the settings exclusion, so the
// class decides.
INSTANTIATE_TEST_SUITE_P(
    Table, MenuWindowTest,
    ::testing::Values(
        WindowCase{"the menu window", {"quandrel::MenuBarExtraWindow", "", QRect(1600, 30, 300, 500), screen}, true},
        WindowCase{"small, anywhere", {"MenuBarExtraWindow", "", QRect(500, 900, 10, 10), screen}, true},
        WindowCase{"the note panel", {"MenuBarExtraWindow", "", QRect(0, 0, 420, 176), screen, true}, false},
        WindowCase{"settings", {"MenuBarExtraWindow", "Quandrel Settings", QRect(0, 0, 500, 500), screen}, false},
        WindowCase{"log", {"QWidget", "Quandrel Log", QRect(0, 0, 500, 500), screen}, false},
        WindowCase{"screenshot", {"QWidget", "Screenshot to Bot", QRect(0, 0, 500, 500), screen}, false},
        WindowCase{"large status bar", {"StatusBarWindow", "", QRect(0, 500, 200, 60), screen}, true},
        WindowCase{"status bar 22 high", {"StatusBarWindow", "", QRect(0, 500, 300, 22), screen}, false},
        WindowCase{"status bar 22 high at the top", {"StatusBarWindow", "", QRect(0, 0, 300, 22), screen}, false},
        WindowCase{"untitled, 10 below the top", {"QWidget", "", QRect(100, 10, 300, 400), screen}, true},
        WindowCase{"untitled, 28 below the top", {"QWidget", "", QRect(100, 28, 250, 80), screen}, true},
        WindowCase{"untitled, 40 below the top", {"QWidget", "", QRect(100, 40, 300, 400), screen}, false},
        WindowCase{"untitled, narrow at the top", {"QWidget", "", QRect(100, 0, 249, 400), screen}, false},
        WindowCase{"on a second screen's top",
                   {"QWidget", "", QRect(2000, 1090, 300, 400), QRect(1920, 1080, 1920, 1080)}, true},
        WindowCase{"no screen", {"QWidget", "", QRect(0, 0, 300, 400), std::nullopt}, false},
        // The tests are case-sensitive.
        WindowCase{"lower-case class", {"menubarextra", "", QRect(0, 500, 300, 400), screen}, false},
        WindowCase{"lower-case title", {"MenuBarExtra", "quandrel settings", QRect(0, 500, 300, 400), screen},
                   true}));

TEST(MenuWindowDismissal, HidesTheMenuWindowAndLeavesTheOthersUntouched) {
    testing::qtApplication();
    QWidget menu;
    menu.setObjectName(QStringLiteral("menu"));
    menu.setGeometry(100, 0, 300, 400); // untitled, at the screen's top: the menu by its position
    // A value other than 1.0 beforehand, so that the opacity check at the end can tell that it was
    // set back.
    menu.setWindowOpacity(0.5);
    menu.show();
    QWidget settings;
    settings.setWindowTitle(QStringLiteral("Quandrel Settings"));
    // It touches the top and is wide enough to pass for the menu by position; its title is what
    // spares it.
    settings.setGeometry(100, 0, 500, 400);
    settings.show();
    KeyNotePanel notePanel(new QLabel(QStringLiteral("note")));
    // Also untitled, wide and at the top edge, so position alone would take it for the menu.
    notePanel.setGeometry(0, 0, 420, 176);
    notePanel.show();
    QWidget lower;
    // Untitled like the menu, but 200 below the top.
    lower.setGeometry(100, 200, 300, 400);
    lower.show();

    // waitFor runs the event loop until the task has ended, so the checks below see the state its
    // caller would see.
    QCoro::waitFor(MenuBarExtraCloser::dismissMenuBarExtraAndWait());

    EXPECT_FALSE(menu.isVisible());
    EXPECT_EQ(menu.windowOpacity(), 1.0);
    EXPECT_TRUE(settings.isVisible());
    EXPECT_TRUE(notePanel.isVisible());
    EXPECT_TRUE(lower.isVisible());
}

TEST(MenuWindowDismissal, WithNothingToHideItStillEnds) {
    testing::qtApplication();
    // There is no value to check: a wait that depended on a window being hidden would hang here
    // and never reach SUCCEED.
    QCoro::waitFor(MenuBarExtraCloser::dismissMenuBarExtraAndWait());
    SUCCEED();
}

} // namespace
} // namespace quandrel
