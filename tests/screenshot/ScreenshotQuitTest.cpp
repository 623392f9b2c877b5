// Quitting in the middle of the screenshot flow: the controller with the real screen steps on the offscreen
// platform and a stand-in capture tool. The tool ends with the controller, the note question with it, and no
// capture stays behind.

#include "Quandrel/screenshot/KeyNotePanel.h"
#include "Quandrel/screenshot/X11ScreenshotService.h"
#include "Quandrel/sync/controller/SyncController.h"
#include "ScreenshotTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTest>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

using testing::namesIn;

class ScreenshotQuit : public ::testing::Test {
protected:
    ScreenshotQuit() {
        testing::qtApplication();
        ::setenv("DISPLAY", ":99", 1); // the stand-in tool never talks to it
    }

    // A controller whose capture tool runs `body` with the path as $2 after writing its pid to pidFile().
    SyncController& controllerWithTool(const std::string& body) {
        const QString tool = testing::standInTool(home.path() / "tool.sh", testing::writesItsPidTo(pidFile()) + body);
        screenshots = std::make_shared<X11ScreenshotService>(ScreenshotCapture(tool));
        ControllerPlatform platform;
        platform.screenshot = screenshots;
        SyncController::Options options;
        options.root = home.path() / "Quandrel";
        sync = std::make_unique<SyncController>(platform, options);
        return *sync;
    }

    fs::path pidFile() const { return home.path() / "tool.pid"; }
    fs::path captureFolder() const { return home.runtime() / "QuandrelCapture"; }

    testing::TemporaryHome home;
    std::shared_ptr<X11ScreenshotService> screenshots;
    std::unique_ptr<SyncController> sync;
};

TEST_F(ScreenshotQuit, DuringTheSelectionTheToolEndsWithTheController) {
    SyncController& controller = controllerWithTool("printf 'half a pic' > \"$2\"\nexec sleep 600");
    controller.requestScreenshot();
    ASSERT_TRUE(QTest::qWaitFor([this] { return fs::exists(pidFile()); }, 15000));
    const pid_t tool = testing::pidIn(pidFile());
    ASSERT_GT(tool, 0);

    controller.shutdown();

    // Ended and reaped before shutdown() returned, with what it wrote.
    EXPECT_NE(::kill(tool, 0), 0) << "the capture tool still runs";
    EXPECT_THAT(namesIn(captureFolder()), IsEmpty());
    EXPECT_FALSE(controller.lastError().has_value());
    EXPECT_FALSE(fs::exists(home.path() / "Quandrel/archive/screenshots"));
}

TEST_F(ScreenshotQuit, WhileTheNoteIsAskedThePanelGoesAndTheCaptureWithIt) {
    SyncController& controller = controllerWithTool("printf 'PNG' > \"$2\"");
    controller.requestScreenshot();
    ASSERT_TRUE(QTest::qWaitFor(
        [this] { return screenshots->notePanel().panel() != nullptr && screenshots->notePanel().panel()->isVisible(); },
        15000));
    EXPECT_EQ(namesIn(captureFolder()).size(), 1u);

    controller.shutdown();

    EXPECT_EQ(screenshots->notePanel().panel(), nullptr);
    EXPECT_THAT(namesIn(captureFolder()), IsEmpty());
    EXPECT_FALSE(fs::exists(home.path() / "Quandrel/archive/screenshots"));
    EXPECT_FALSE(controller.lastError().has_value());
}

} // namespace
} // namespace quandrel
