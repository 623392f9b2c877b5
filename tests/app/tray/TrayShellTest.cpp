/*
 * Drives a TrayShell whose callbacks do nothing but record, then compares the counts and
 * rectangles they gathered. Without a tray the shell has no icon, says so once and shows the menu
 * as a top-level window; with one it draws an icon and opens or toggles the menu at the icon's
 * geometry. A changed application palette makes it draw the icon again.
 */
#include "app/AppTestSupport.h"

#include "Quandrel/app/tray/TrayShell.h"

#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace quandrel {
namespace {

// Records what the shell asks of the menu window and what it says.
struct Recorder {
    QStringList said;
    int topLevelShows = 0;
    QList<QRect> toggles;
    QList<QRect> opens;
    int iconsDrawn = 0;

    // The callbacks capture this, so the Recorder must neither move nor go away before the shell
    // does. Tests declare it ahead of the shell, which makes it the last of the two to be
    // destroyed.
    TrayShell::Options options(bool trayAvailable)
    {
        return {
            .trayAvailable = trayAvailable,
            .icon = [this] {
                ++iconsDrawn;
                QPixmap pixmap(16, 16);
                pixmap.fill(Qt::black);
                return QIcon(pixmap);
            },
            .toolTip = [] { return QStringLiteral("Quandrel – Up to date"); },
            .menu = {.toggleAt = [this](const QRect& at) { toggles << at; },
                     .openAt = [this](const QRect& at) { opens << at; },
                     .showAsTopLevel = [this] { ++topLevelShows; }},
            .say = [this](const QString& text) { said << text; },
        };
    }
};

class TrayShellTest : public ::testing::Test {
protected:
    void SetUp() override { test::application(); }
};

TEST_F(TrayShellTest, WithoutATraySaysSoOnceAndShowsTheWindowAtStartAndOnEveryActivate)
{
    Recorder recorder;
    TrayShell shell(recorder.options(false));
    EXPECT_EQ(shell.trayIcon(), nullptr);

    shell.start();
    EXPECT_EQ(recorder.said, QStringList{TrayShell::noTrayMessage});
    EXPECT_EQ(recorder.topLevelShows, 1);

    shell.activate();
    shell.activate();
    shell.refresh();
    // One showing from start and one from each activate make 3; refresh adds neither a showing nor
    // a second message.
    EXPECT_EQ(recorder.topLevelShows, 3);
    EXPECT_EQ(recorder.said.size(), 1);
    EXPECT_TRUE(recorder.toggles.isEmpty());
    EXPECT_TRUE(recorder.opens.isEmpty());
}

TEST_F(TrayShellTest, WithATrayShowsTheIconAndOpensTheWindowUnderItOnlyWhenAsked)
{
    Recorder recorder;
    TrayShell shell(recorder.options(true));
    ASSERT_NE(shell.trayIcon(), nullptr);

    shell.start();
    EXPECT_TRUE(recorder.said.isEmpty());
    EXPECT_EQ(recorder.topLevelShows, 0);
    EXPECT_TRUE(recorder.toggles.isEmpty());
    EXPECT_FALSE(shell.trayIcon()->icon().isNull());
    EXPECT_EQ(shell.trayIcon()->toolTip(), QStringLiteral("Quandrel – Up to date"));

    // Activate opens the window (which leaves an open one open); only a click toggles it.
    shell.activate();
    shell.activate();
    EXPECT_EQ(recorder.opens, (QList<QRect>{shell.trayGeometry(), shell.trayGeometry()}));
    EXPECT_TRUE(recorder.toggles.isEmpty());
    shell.toggle();
    EXPECT_EQ(recorder.toggles.size(), 1);
    EXPECT_EQ(recorder.topLevelShows, 0);
}

TEST_F(TrayShellTest, AThemeChangeDrawsTheIconAgain)
{
    Recorder recorder;
    TrayShell shell(recorder.options(true));
    shell.start();
    // Start may already have drawn the icon, so the test counts from here.
    const int before = recorder.iconsDrawn;

    const QPalette original = QGuiApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::WindowText, Qt::white);
    QGuiApplication::setPalette(dark);
    // Putting the palette back keeps the change from later tests and is itself a second change,
    // hence at least two more drawings.
    QGuiApplication::setPalette(original);
    EXPECT_GE(recorder.iconsDrawn, before + 2);
}

} // namespace
} // namespace quandrel
