#pragma once

// What the menu's widget tests share: the offscreen application with the HOME it made for the process, and a
// controller over the in-memory bucket with the platform services a test plugs in (none by default), paired
// through ~/.quandrel/mac.env when a test asks for it.

#include "app/AppTestSupport.h"
#include "support/InMemoryS3.h"
#include "sync/DriverFixture.h"
#include "sync/Fixtures.h"

#include "Quandrel/sync/controller/SyncController.h"

#include <QApplication>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace quandrel::testing {

// The shared offscreen application, named as the real one so that QSettings() is the application's file.
inline QApplication& testApplication()
{
    QApplication& app = quandrel::test::application();
    static const bool named = [] {
        QCoreApplication::setOrganizationName(QStringLiteral("Quandrel"));
        QCoreApplication::setApplicationName(QStringLiteral("Quandrel"));
        return true;
    }();
    (void)named;
    return app;
}

// The process's HOME, which the shared application made (Qt keeps the settings path it found first).
inline const std::filesystem::path& testHome()
{
    testApplication();
    static const std::filesystem::path home = [] {
        const std::filesystem::path path = std::filesystem::canonical(std::getenv("HOME"));
        std::filesystem::create_directories(path / ".local/share");
        return path;
    }();
    return home;
}

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest()
    {
        testApplication();
        // A fresh account for every test: no sync folder, no state files, no preferences.
        std::filesystem::remove_all(home() / "Quandrel");
        std::filesystem::remove_all(home() / ".quandrel");
        QSettings().clear();
        QSettings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel")).clear();
    }

    std::filesystem::path home() const { return testHome(); }
    std::filesystem::path root() const { return home() / "Quandrel"; }

    SyncController& controller()
    {
        if (!m_controller) {
            SyncController::Options options;
            options.root = root();
            options.driver.client = seamsFor(bucket);
            options.driver.trash = trash;
            m_controller = std::make_unique<SyncController>(platform, std::move(options));
        }
        return *m_controller;
    }

    // Credentials in ~/.quandrel/mac.env that pair the controller with the in-memory bucket.
    void writeMacEnv()
    {
        std::filesystem::create_directories(home() / ".quandrel");
        std::ofstream env(home() / ".quandrel" / "mac.env");
        for (const auto& [key, value] : pairedCredentials())
            env << key << "=" << value << "\n";
    }

    // Pairs through mac.env and waits for the first pass to end.
    void pairAndSettle()
    {
        writeMacEnv();
        controller().recheckPairing(); // runs once the start has read the keyring
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller().paired(); }, 10'000));
        settle();
    }

    // Waits until no pass runs.
    void settle()
    {
        EXPECT_TRUE(QTest::qWaitFor(
            [this] { return controller().status() != SyncStatus::syncing && !controller().driverBusy(); }, 10000));
        QCoreApplication::processEvents();
    }

    // The services the controller is made with; none unless a test plugs one in before the first controller().
    ControllerPlatform platform;
    std::shared_ptr<InMemoryS3> bucket = std::make_shared<InMemoryS3>();
    std::shared_ptr<RecordingTrash> trash = std::make_shared<RecordingTrash>(testHome().parent_path() / "trash");

private:
    std::unique_ptr<SyncController> m_controller;
};

} // namespace quandrel::testing
