/*
 * Checks that a window registry makes a window from its registered scene on request and hands the
 * same one back while it lives. Each scene pairs an id with a title, a size and a factory; show()
 * goes through the id, and window() tells which widget the registry currently holds for it. The
 * fixture's factory counts its runs, which lets the tests tell a window brought back from one made
 * anew.
 */
#include "app/AppTestSupport.h"

#include "Quandrel/app/windows/WindowRegistry.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace quandrel {
namespace {

class WindowRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt needs the application object before the first widget is constructed, so this comes
        // before anything can run the factory.
        test::application();
        registry.registerScene(QStringLiteral("settings"), {QStringLiteral("Quandrel Settings"), QSize(440, 600), [this] {
                                                                 ++made;
                                                                 return new QLabel(QStringLiteral("settings"));
                                                             }});
    }

    WindowRegistry registry;
    int made = 0;
};

TEST_F(WindowRegistryTest, FirstRequestMakesTheWindowWithItsTitleAndSize)
{
    QWidget* window = registry.show(QStringLiteral("settings"));
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isWindow());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quandrel Settings"));
    EXPECT_EQ(window->size(), QSize(440, 600));
    EXPECT_EQ(registry.window(QStringLiteral("settings")), window);
}

TEST_F(WindowRegistryTest, LaterRequestsBringBackTheSameWindowAlsoAfterItWasClosed)
{
    QWidget* first = registry.show(QStringLiteral("settings"));
    QWidget* second = registry.show(QStringLiteral("settings"));
    EXPECT_EQ(first, second);

    // The pointer is used again after close(), so this relies on closing to hide the window
    // without deleting it.
    first->close();
    EXPECT_FALSE(first->isVisible());
    QWidget* third = registry.show(QStringLiteral("settings"));
    EXPECT_EQ(third, first);
    EXPECT_TRUE(third->isVisible());

    // Qt still counts a minimized window as visible, so isVisible() could not show that it was
    // restored.
    first->showMinimized();
    registry.show(QStringLiteral("settings"));
    EXPECT_FALSE(first->isMinimized());
    EXPECT_EQ(made, 1);
}

TEST_F(WindowRegistryTest, EachIdHasItsOwnWindow)
{
    registry.registerScene(QStringLiteral("log"),
                           {QStringLiteral("Quandrel Log"), QSize(560, 400), [] { return new QLabel(QStringLiteral("log")); }});
    QWidget* settings = registry.show(QStringLiteral("settings"));
    QWidget* log = registry.show(QStringLiteral("log"));
    EXPECT_NE(settings, log);
    EXPECT_EQ(log->windowTitle(), QStringLiteral("Quandrel Log"));
    EXPECT_EQ(log->size(), QSize(560, 400));
}

TEST_F(WindowRegistryTest, AWindowThatSizedItselfToItsContentKeepsThatSize)
{
    // The factory's own 440 x 731 must win over the scene's 440 x 600, which applies to a widget
    // that was never resized.
    registry.registerScene(QStringLiteral("tall"), {QStringLiteral("Quandrel Settings"), QSize(440, 600), [] {
                               auto* window = new QLabel(QStringLiteral("every row"));
                               window->resize(440, 731);
                               return window;
                           }});
    EXPECT_EQ(registry.show(QStringLiteral("tall"))->size(), QSize(440, 731));
}

TEST_F(WindowRegistryTest, AnIdWithoutSceneOpensNothing)
{
    // GoogleTest builds a new fixture for each test, so the "log" scene registered in another test
    // is absent here.
    EXPECT_EQ(registry.show(QStringLiteral("log")), nullptr);
    EXPECT_EQ(registry.window(QStringLiteral("log")), nullptr);
    EXPECT_FALSE(registry.hasScene(QStringLiteral("log")));
}

TEST_F(WindowRegistryTest, AWindowDeletedElsewhereIsMadeAgain)
{
    // Deleting the widget directly must not leave a dangling pointer behind: window() gives null,
    // and the next show() runs the factory a second time.
    delete registry.show(QStringLiteral("settings"));
    EXPECT_EQ(registry.window(QStringLiteral("settings")), nullptr);
    EXPECT_NE(registry.show(QStringLiteral("settings")), nullptr);
    EXPECT_EQ(made, 2);
}

} // namespace
} // namespace quandrel
