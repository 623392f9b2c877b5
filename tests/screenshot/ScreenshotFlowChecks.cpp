// The whole screenshot flow on a real display, through the controller, against the S3 gateway: the shortcut
// pressed with xdotool, a region dragged in maim, a note typed into the panel, the upload and its archive copy.

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/screenshot/KeyNotePanel.h"
#include "Quandrel/screenshot/NoteEditor.h"
#include "Quandrel/screenshot/ScreenshotHotkey.h"
#include "Quandrel/screenshot/X11ScreenshotService.h"
#include "Quandrel/storage/S3Client.h"
#include "Quandrel/sync/controller/SyncController.h"
#include "DisplayTestSupport.h"
#include "ScreenshotTestSupport.h"
#include "support/S3Gateway.h"
#include "support/ScratchBucket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Drives the screenshot flow end to end: the fixture writes a settings file into a temporary home,
// starts a controller on the real shortcut and screenshot services, and waits for it to pair. Each
// test then presses the shortcut through xdotool and drags a region or holds Escape in maim, and
// two tests go on into the note panel. The outcome is read from three places: the capture folder,
// the bucket and the archive folder. Since all of this happens in other processes or in the event
// loop, steps are awaited with eventually(), and a fixed wait precedes each check that something
// has not happened.
constexpr const char* deviceId = "mac-shot";
constexpr const char* deviceSecret = "screenshot-device-secret";

using testing::eventually;
using testing::xdotool;

std::string text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// maim processes started by this program.
int capturesRunning() {
    // Each /proc/<pid>/stat begins with pid, name in parentheses, state and parent pid. Entries
    // without such a file fail the extraction and are skipped. Only direct children of this
    // process count, so a maim started elsewhere on the display does not disturb the tests. A
    // child that has exited still counts until it is reaped, so a count of 0 also means that it
    // was reaped.
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, name, state, parent;
        if (stat >> pid >> name >> state >> parent && name == "(maim)" && std::stoi(parent) == ::getpid()) {
            ++count;
        }
    }
    return count;
}

class ScreenshotFlow : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip below leaves the other members null, and TearDown() still runs after it;
        // resetting an empty pointer does nothing.
        testing::qtApplication(false);
        m_gateway = testing::s3GatewayFromEnvironment();
        if (!m_gateway) {
            GTEST_SKIP() << "QUANDREL_S3_ENV is unset: run through ctest";
        }
        home = std::make_unique<testing::TemporaryHome>();

        m_bucket = std::make_unique<testing::ScratchBucket>(*m_gateway, "quandrel-shot-");
        // Borrowed from m_bucket, so it must not be used once TearDown() has reset the bucket.
        bot = &m_bucket->client();
        fs::create_directories(home->path() / ".quandrel");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the controller is built.
        std::ofstream(home->path() / ".quandrel/mac.env")
            << "QUANDREL_ENDPOINT=" << m_gateway->endpoint << "\nQUANDREL_ACCESS_KEY=" << m_gateway->accessKey
            << "\nQUANDREL_SECRET_KEY=" << m_gateway->secretKey << "\nQUANDREL_BUCKET=" << m_bucket->name()
            << "\nQUANDREL_DEVICE_ID=" << deviceId << "\nQUANDREL_DEVICE_SECRET=" << deviceSecret
            << "\nQUANDREL_DEVICE_LABEL=Screenshot Mac\nQUANDREL_ENCRYPTION=off\n";

        // The services are shared with the controller, which lets a test reach the note panel that
        // the running flow has opened.
        hotkey = std::make_shared<ScreenshotHotkey>();
        screenshots = std::make_shared<X11ScreenshotService>();
        ControllerPlatform platform;
        platform.shortcut = hotkey;
        platform.screenshot = screenshots;
        sync = std::make_unique<SyncController>(platform);
        sync->start();
        // Tests start from a paired, idle controller; otherwise a status change from start-up
        // could be taken for one made by the flow.
        ASSERT_TRUE(eventually([this] { return sync->paired() && !sync->driverBusy(); }));
    }

    void TearDown() override {
        // The controller goes before the bucket it works with. The temporary home is declared
        // first among the members and so outlives both.
        sync.reset();
        m_bucket.reset();
    }

    // Presses the shortcut and waits until maim holds the pointer.
    void pressShortcut() {
        xdotool({"key", "ctrl+shift+4"});
        ASSERT_TRUE(eventually([] { return capturesRunning() == 1; }));
        // A running process has not necessarily grabbed the pointer yet. A drag sent too early
        // would go to the window underneath.
        QTest::qWait(600);
    }

    KeyNotePanel* notePanel() const { return screenshots->notePanel().panel(); }
    // Needs an open panel: notePanel() is null before the question is shown and after it is
    // answered.
    NoteEditor* editor() const { return notePanel()->findChild<NoteEditor*>(); }

    std::vector<std::string> keys(const std::string& prefix) const {
        std::vector<std::string> result;
        for (const S3Object& object : bot->listObjects(prefix)) {
            result.push_back(object.key);
        }
        return result;
    }

    fs::path captureFolder() const { return home->runtime() / "QuandrelCapture"; }
    std::vector<std::string> captures() const { return testing::namesIn(captureFolder()); }

    std::unique_ptr<testing::TemporaryHome> home;
    S3Client* bot = nullptr;
    std::shared_ptr<ScreenshotHotkey> hotkey;
    std::shared_ptr<X11ScreenshotService> screenshots;
    std::unique_ptr<SyncController> sync;

private:
    std::optional<testing::S3Gateway> m_gateway;
    std::unique_ptr<testing::ScratchBucket> m_bucket;
};

TEST_F(ScreenshotFlow, ShortcutRegionNoteAndSendUploadTheSignedCaptureAndKeepACopy) {
    QProcess front;
    // -name sets only the window's instance name, which the search below matches. The class stays
    // "Xmessage", and that is what the upload must give as the source application.
    front.start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("editor"), QStringLiteral("work")});
    ASSERT_TRUE(front.waitForStarted());
    xdotool({"search", "--sync", "--classname", "editor", "windowactivate", "--sync"});

    pressShortcut();
    testing::dragRegion(200, 150, 440, 330);
    // xdotool types into whichever window has the focus, so the panel must be active, not merely
    // present.
    ASSERT_TRUE(eventually([this] { return notePanel() != nullptr && notePanel()->isActiveWindow(); }));
    xdotool({"type", "--delay", "15", "Why is this red?"});
    xdotool({"key", "shift+Return"});
    // Waits for the last simulated key to be handled, so that the pasted text lands after the line
    // break.
    ASSERT_TRUE(eventually([this] { return editor()->toPlainText() == QStringLiteral("Why is this red?\n"); }));
    // Scripts and emoji that a keyboard simulation cannot type are pasted.
    editor()->insertPlainText(QStringLiteral("שלום 👍🏽\r\nnext line"));
    xdotool({"key", "Return"});

    ASSERT_TRUE(eventually([this] { return keys("inbox/screenshots/").size() == 1; }));
    const std::string key = keys("inbox/screenshots/").front();
    EXPECT_THAT(key, MatchesRegex("inbox/screenshots/[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}\\.png"));
    const S3GetResult object = bot->get(key);
    const std::string bytes = text(object.data);
    // A PNG file starts with the byte 0x89, hence the offset of 1.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");

    // The break typed with Shift+Return and the pasted CR LF must both arrive as a single line
    // feed.
    const std::string note = "Why is this red?\nשלום 👍🏽\nnext line";
    const auto& meta = object.metadata;
    EXPECT_EQ(meta.at("quandrel-kind"), "screenshot");
    EXPECT_EQ(QUrl::fromPercentEncoding(QByteArray::fromStdString(meta.at("quandrel-prompt"))).toStdString(), note);
    EXPECT_EQ(meta.at("quandrel-source-app"), "Xmessage");
    EXPECT_EQ(meta.at("quandrel-device-id"), deviceId);
    EXPECT_EQ(meta.at("quandrel-content-size"), std::to_string(bytes.size()));
    // The signature covers five fields joined by line feeds, with none at the end: device id,
    // object key, byte count, upload time and note. The note enters as plain UTF-8, not in the
    // percent-encoded form stored in the metadata.
    const std::string signedText = std::string(deviceId) + "\n" + key + "\n" + std::to_string(bytes.size()) + "\n" +
                                   meta.at("quandrel-uploaded-at") + "\n" + note;
    EXPECT_EQ(meta.at("quandrel-sig"), Crypto::hex(Crypto::hmacSha256(deviceSecret, signedText)));

    const fs::path archived = home->path() / "Quandrel/archive/screenshots" / fs::path(key).filename();
    EXPECT_EQ(readFile(archived), bytes);
    // The temporary capture goes once the upload has returned to the controller.
    EXPECT_TRUE(eventually([this] { return captures().empty(); })) << captures().size();
    EXPECT_NE(sync->status(), SyncStatus::error);
    front.kill();
    front.waitForFinished();
}

TEST_F(ScreenshotFlow, EscapeDuringTheSelectionEndsSilentlyAndTwoPressesStartOneFlow) {
    const SyncStatus before = sync->status();
    const std::optional<QString> errorBefore = sync->lastError();
    xdotool({"key", "ctrl+shift+4"});
    xdotool({"key", "ctrl+shift+4"});
    ASSERT_TRUE(eventually([] { return capturesRunning() == 1; }));
    // Gives a second maim time to appear before the count is checked again.
    QTest::qWait(800);
    EXPECT_EQ(capturesRunning(), 1);
    testing::holdEscape();
    ASSERT_TRUE(eventually([] { return capturesRunning() == 0; }));
    // Leaves time for a late error or panel to show up.
    QTest::qWait(300);
    EXPECT_EQ(sync->status(), before);
    EXPECT_EQ(sync->lastError(), errorBefore);
    EXPECT_EQ(notePanel(), nullptr);
    EXPECT_THAT(captures(), IsEmpty());
    EXPECT_THAT(keys("inbox/screenshots/"), IsEmpty());

    // The flow has ended: the shortcut starts a new one.
    pressShortcut();
    testing::holdEscape();
    EXPECT_TRUE(eventually([] { return capturesRunning() == 0; }));
}

TEST_F(ScreenshotFlow, CancellingTheNoteRemovesTheCaptureAndUploadsNothing) {
    pressShortcut();
    testing::dragRegion(200, 150, 440, 330);
    ASSERT_TRUE(eventually([this] { return notePanel() != nullptr && notePanel()->isActiveWindow(); }));
    // The capture exists on disk while the note is being asked, so its later absence proves a
    // removal.
    EXPECT_EQ(captures().size(), 1u);
    xdotool({"type", "--delay", "15", "never mind"});
    xdotool({"key", "Escape"});
    ASSERT_TRUE(eventually([this] { return captures().empty(); }));
    QTest::qWait(300);
    EXPECT_THAT(keys("inbox/screenshots/"), IsEmpty());
    // The folder may exist as long as it is empty. The existence test comes first because
    // is_empty() throws on a missing path.
    EXPECT_FALSE(fs::exists(home->path() / "Quandrel/archive/screenshots") &&
                 !fs::is_empty(home->path() / "Quandrel/archive/screenshots"));
    EXPECT_NE(sync->status(), SyncStatus::error);
}

} // namespace
} // namespace quandrel
