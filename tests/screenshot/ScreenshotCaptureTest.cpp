// The region capture through a stand-in capture tool, its private folder, and the name captures are uploaded under.

#include "Quandrel/core/util/PrivateTemporaryFolder.h"
#include "Quandrel/screenshot/ScreenshotCapture.h"
#include "Quandrel/sync/controller/ScreenshotFileName.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"
#include "ScreenshotTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QLocale>
#include <QRegularExpression>
#include <QTest>
#include <QTimeZone>

#include <chrono>
#include <fstream>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

using testing::namesIn;

class ScreenCapture : public ::testing::Test {
protected:
    ScreenCapture() {
        testing::qtApplication();
        ::setenv("DISPLAY", ":99", 1); // the stand-in tool never talks to it
    }

    // A capture tool that runs `body` with the path as $2 (maim is called as `maim --select PATH`).
    ScreenshotCapture toolThat(const std::string& body) {
        return ScreenshotCapture(testing::standInTool(home.path() / "tool.sh", body));
    }

    fs::path captureFolder() const { return home.runtime() / "QuandrelCapture"; }

    testing::TemporaryHome home;
};

// The outcome of one capture. The exception is caught inside a coroutine: waiting on a task from outside one
// does not hand its exception on.
struct Outcome {
    std::optional<fs::path> path;
    std::optional<ScreenshotCaptureError::Kind> kind;
    std::string message;
    bool fileSystemError = false;
};

QCoro::Task<Outcome> outcomeOf(const ScreenshotCapture& capture) {
    Outcome outcome;
    try {
        auto captured = capture.captureScreenshot();
        outcome.path = co_await captured;
    } catch (const ScreenshotCaptureError& error) {
        outcome.kind = error.kind();
        outcome.message = error.what();
    } catch (const fs::filesystem_error&) {
        outcome.fileSystemError = true;
    }
    co_return outcome;
}

Outcome captureWith(const ScreenshotCapture& capture) {
    return QCoro::waitFor(outcomeOf(capture));
}

ScreenshotCaptureError::Kind failureOf(const ScreenshotCapture& capture, std::string* message = nullptr) {
    const Outcome outcome = captureWith(capture);
    if (message != nullptr) {
        *message = outcome.message;
    }
    if (!outcome.kind) {
        ADD_FAILURE() << "no capture error";
        return ScreenshotCaptureError::Kind::failed;
    }
    return *outcome.kind;
}

TEST_F(ScreenCapture, APictureLandsInThePrivateFolderUnderAFreshUuidName) {
    const ScreenshotCapture capture = toolThat("[ \"$1\" = --select ] && printf 'PNG' > \"$2\"");
    const fs::path first = *captureWith(capture).path;
    const fs::path second = *captureWith(capture).path;

    EXPECT_EQ(first.parent_path(), captureFolder());
    EXPECT_NE(first, second);
    const QRegularExpression uuidName(QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.png$"));
    EXPECT_TRUE(uuidName.match(QString::fromStdString(first.filename().string())).hasMatch()) << first;
    EXPECT_EQ(fs::file_size(first), 3u);
    struct stat info {};
    ASSERT_EQ(::lstat(captureFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ScreenCapture, OutcomesOfTheTool) {
    struct Case {
        const char* tool;
        ScreenshotCaptureError::Kind kind;
        const char* message;
    };
    for (const Case c : {
             // Escape or a right click: maim ends with status 1, whatever it left behind.
             Case{"exit 1", ScreenshotCaptureError::Kind::cancelled, ""},
             Case{"printf x > \"$2\"; exit 1", ScreenshotCaptureError::Kind::cancelled, ""},
             Case{"kill -9 $$", ScreenshotCaptureError::Kind::cancelled, ""},
             Case{": > \"$2\"", ScreenshotCaptureError::Kind::cancelled, ""},
             Case{"exit 0", ScreenshotCaptureError::Kind::failed, "Couldn't capture the screen."},
         }) {
        std::string message;
        EXPECT_EQ(failureOf(toolThat(c.tool), &message), c.kind) << c.tool;
        EXPECT_EQ(message, c.message) << c.tool;
    }
    // Whatever the tool left, nothing stays: a cancelled capture is nobody's.
    EXPECT_THAT(namesIn(captureFolder()), IsEmpty());
}

// A quit cannot wait for the user's selection: cancel() ends the tool at once, also one that ignores SIGTERM,
// and the capture ends as cancelled without a file.
TEST_F(ScreenCapture, CancelEndsTheToolAndLeavesNothing) {
    const fs::path pidFile = home.path() / "tool.pid";
    for (const char* ignoreTerm : {"", "trap '' TERM; "}) {
        SCOPED_TRACE(ignoreTerm);
        fs::remove(pidFile);
        const ScreenshotCapture capture = toolThat(std::string(ignoreTerm) + testing::writesItsPidTo(pidFile) +
                                                   "printf 'half a pic' > \"$2\"\nexec sleep 600");
        std::optional<Outcome> outcome;
        [](const ScreenshotCapture& c, std::optional<Outcome>& into) -> QCoro::Task<> {
            into = co_await outcomeOf(c);
        }(capture, outcome);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(pidFile); }, 15000));
        const pid_t pid = testing::pidIn(pidFile);
        ASSERT_GT(pid, 0);

        capture.cancel();

        // Ended and reaped before cancel() returned.
        EXPECT_NE(::kill(pid, 0), 0);
        EXPECT_THAT(namesIn(captureFolder()), IsEmpty());
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 15000));
        EXPECT_EQ(outcome->kind, ScreenshotCaptureError::Kind::cancelled);
        EXPECT_THAT(namesIn(captureFolder()), IsEmpty());
    }
}

TEST_F(ScreenCapture, RemovingLeftoversEmptiesTheFolderAndKeepsItPrivate) {
    fs::create_directories(captureFolder() / "odd folder");
    std::ofstream(captureFolder() / "A1B2.png") << "an earlier run's capture";
    std::ofstream(captureFolder() / "odd folder/inside") << "x";
    ScreenshotCapture::removeLeftovers();
    EXPECT_THAT(namesIn(captureFolder()), IsEmpty());
    struct stat info {};
    ASSERT_EQ(::lstat(captureFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(ScreenCapture, AMissingToolFailsWithAMessageNamingIt) {
    std::string message;
    const ScreenshotCapture capture(QStringLiteral("quandrel-no-such-capture-tool"));
    EXPECT_EQ(failureOf(capture, &message), ScreenshotCaptureError::Kind::failed);
    EXPECT_THAT(message, ::testing::HasSubstr("quandrel-no-such-capture-tool"));
}

TEST_F(ScreenCapture, WithoutAnXDisplayTheCaptureIsUnavailableAndSaysSo) {
    ::unsetenv("DISPLAY");
    std::string message;
    EXPECT_EQ(failureOf(toolThat("printf PNG > \"$2\""), &message), ScreenshotCaptureError::Kind::failed);
    EXPECT_THAT(message, ::testing::HasSubstr("X11"));
    EXPECT_FALSE(fs::exists(captureFolder()));
}

TEST_F(ScreenCapture, TheFolderGoesUnderTheTemporaryDirectoryWithoutARuntimeDirectory) {
    ::unsetenv("XDG_RUNTIME_DIR");
    const fs::path tmp = home.path() / "tmp";
    fs::create_directories(tmp);
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string saved = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const fs::path shot = *captureWith(toolThat("printf PNG > \"$2\"")).path;
    oldTmp ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    EXPECT_EQ(shot.parent_path(), tmp / "QuandrelCapture");
}

// The shared temporary folder is open to every account; the capture folder is used only as a real folder of this
// user, private to it.
class CaptureFolderSafety : public ScreenCapture {};

TEST_F(CaptureFolderSafety, ALinkInItsPlaceIsRefusedAndNothingIsWrittenThere) {
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, captureFolder());
    EXPECT_TRUE(captureWith(toolThat("printf PNG > \"$2\"")).fileSystemError);
    EXPECT_THAT(namesIn(elsewhere), IsEmpty());
    // Nor is anything removed there.
    std::ofstream(elsewhere / "theirs.png") << "not ours";
    ScreenshotCapture::removeLeftovers();
    EXPECT_EQ(namesIn(elsewhere), std::vector<std::string>{"theirs.png"});
}

TEST_F(CaptureFolderSafety, AFileInItsPlaceIsRefused) {
    std::ofstream(captureFolder()) << "not a folder";
    EXPECT_TRUE(captureWith(toolThat("printf PNG > \"$2\"")).fileSystemError);
}

TEST_F(CaptureFolderSafety, AWiderModeIsNarrowedBeforeUse) {
    fs::create_directories(captureFolder());
    ::chmod(captureFolder().c_str(), 0777);
    EXPECT_TRUE(captureWith(toolThat("printf PNG > \"$2\"")).path.has_value());
    struct stat info {};
    ASSERT_EQ(::lstat(captureFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(CaptureFolderSafety, AFolderOfAnotherAccountIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only the superuser can give a folder to another account";
    }
    fs::create_directories(captureFolder());
    ASSERT_EQ(::chown(captureFolder().c_str(), 65534, 65534), 0);
    ::chmod(captureFolder().c_str(), 0700);
    EXPECT_TRUE(captureWith(toolThat("printf PNG > \"$2\"")).fileSystemError);
    EXPECT_THAT(namesIn(captureFolder()), IsEmpty());
}

std::chrono::system_clock::time_point at(const QDateTime& time) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

TEST(ScreenshotFileName, LocalTimeWithAsciiDigitsWhateverTheLocale) {
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Asia/Kolkata");
    ::tzset();
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    // 08:33:09 UTC is 14:03:09 in India (+05:30).
    const QDateTime time(QDate(2026, 3, 5), QTime(8, 33, 9), QTimeZone::utc());
    EXPECT_EQ(screenshotFileName(at(time)), "2026-03-05-140309.png");
    // Two captures within one second share the name; their temporary files do not.
    EXPECT_EQ(screenshotFileName(at(time.addMSecs(999))), "2026-03-05-140309.png");
    // 24-hour hours, and the local date, which may be the next day's.
    EXPECT_EQ(screenshotFileName(at(QDateTime(QDate(2026, 12, 31), QTime(20, 0, 0), QTimeZone::utc()))),
              "2027-01-01-013000.png");
    QLocale::setDefault(QLocale::c());
    oldTz.isNull() ? qunsetenv("TZ") : qputenv("TZ", oldTz);
    ::tzset();
}

} // namespace
} // namespace quandrel
