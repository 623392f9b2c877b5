#pragma once

// The application's windows on the real controller, whose driver works on an in-memory bucket and a Trash that
// keeps what it receives. Each test has its own HOME and XDG folders; the platform's file opener records what it
// was asked to open, and the login item writes a real autostart entry below the test's XDG_CONFIG_HOME.

#include "support/InMemoryS3.h"
#include "sync/DriverFixture.h"
#include "sync/Fixtures.h"

#include "Quandrel/app/desktop/LoginItem.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QApplication>
#include <QLocale>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quandrel::testing {

// One application for the whole process, on the offscreen platform unless the run names another.
inline QApplication& testApplication() {
    static QApplication* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "quandrel-app-test";
        static char* argv[] = {name, nullptr};
        // Never destroyed: widgets of the tests may still be queued for deletion when the process ends.
        return new QApplication(argc, argv);
    }();
    return *application;
}

class RecordingFileOpener : public FileOpenerService {
public:
    void open(const std::filesystem::path& file) override { opened.push_back(file); }
    std::vector<std::filesystem::path> opened;
};

class WindowTest : public ::testing::Test {
protected:
    // `ownSession`: the run provides its own D-Bus session (with a keyring); otherwise the session address is
    // cleared, so nothing can reach the developer's keyring.
    explicit WindowTest(bool ownSession = false) {
        testApplication();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        if (!ownSession) {
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        }
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
            const char* value = std::getenv(name);
            m_oldEnvironment.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        std::filesystem::create_directories(home() / ".local/share");
        std::filesystem::create_directories(root());
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home() / ".local/share").c_str(), 1);
    }

    ~WindowTest() override {
        m_controller.reset();
        for (const auto& [name, value] : m_oldEnvironment) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

    // The controller, made on first use; `paired` gives its driver the test credentials.
    SyncController& controller(bool paired = true) {
        if (!m_controller) {
            ControllerPlatform platform;
            platform.fileOpener = opener;
            platform.loginItem = std::make_shared<LoginItem>(autostartFolder(), QStringLiteral("/usr/bin/quandrel"));
            SyncController::Options options;
            options.root = root();
            options.driver.client = seamsFor(bucket);
            options.driver.trash = trash;
            options.acknowledgementsFile = acknowledgementsFile;
            m_controller = std::make_unique<SyncController>(std::move(platform), std::move(options));
            if (paired) {
                m_controller->driver().applyEnvironment(pairedCredentials());
            }
        }
        return *m_controller;
    }

    // Runs one pass through the controller and waits for its end.
    void syncAndWait() {
        SyncController& sync = controller();
        sync.syncNow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return sync.status() != SyncStatus::syncing && !sync.driverBusy(); }, 20000))
            << "the pass did not end";
    }

    // The storage-side worker's rejection of an inbox file.
    void quarantine(const std::string& name, std::string_view content = "held") {
        bucket->putObject("quarantine/" + name, content);
        bucket->putObject("quarantine/" + name + ".reason.json",
                          R"({"code":"disallowed_type","message":"Type not allowed"})");
    }

    std::filesystem::path home() const { return m_home.path() / "home"; }
    std::filesystem::path root() const { return home() / "Quandrel"; }
    std::filesystem::path configHome() const { return home() / ".config"; }
    std::filesystem::path autostartFolder() const { return configHome() / "autostart"; }
    std::filesystem::path logFile() const { return home() / ".quandrel" / "quandrel.log"; }
    std::string logText() const { return readFile(logFile()); }

    TempDir m_home;
    std::shared_ptr<InMemoryS3> bucket = std::make_shared<InMemoryS3>();
    std::shared_ptr<RecordingTrash> trash = std::make_shared<RecordingTrash>(m_home.path() / "trash");
    std::shared_ptr<RecordingFileOpener> opener = std::make_shared<RecordingFileOpener>();
    std::optional<std::filesystem::path> acknowledgementsFile;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_oldEnvironment;
    std::unique_ptr<SyncController> m_controller;
};

} // namespace quandrel::testing
