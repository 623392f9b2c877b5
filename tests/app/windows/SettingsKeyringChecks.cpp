// The settings window's encryption switch against a real keyring: run inside its own D-Bus session with an
// unlocked keyring daemon (tests/sync/desktop/keychain-with-keyring.sh).

#include "app/windows/WindowFixture.h"

#include "Quandrel/app/menu/MenuBarView.h"
#include "Quandrel/app/pairing/PairingView.h"
#include "Quandrel/app/windows/SettingsWindow.h"
#include "Quandrel/sync/desktop/KeychainStore.h"
#include "support/SecretServiceWatch.h"

#include <QCheckBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>

#include <signal.h>

#include <chrono>

namespace quandrel::testing {
namespace {

class SettingsKeyring : public WindowTest {
protected:
    SettingsKeyring() : WindowTest(true) {}

    void clickAndWait(QCheckBox* box) {
        box->click();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().driverBusy(); }, 20000));
        QTest::qWait(20);
    }
};

// Runs first: the keyring holds no item yet.
TEST_F(SettingsKeyring, WithoutAStoredMapTheSwitchLastsForThisSessionOnly) {
    ASSERT_FALSE(KeychainStore::load().has_value());
    SettingsWindow window(controller());
    window.show();

    clickAndWait(window.findChild<QCheckBox*>(QStringLiteral("encryption")));

    EXPECT_TRUE(controller().driver().encryptionEnabled());
    EXPECT_FALSE(KeychainStore::load().has_value()) << "nothing is stored when nothing was";
}

TEST_F(SettingsKeyring, TheSwitchStoresItsValueInTheStoredMapAndKeepsTheRest) {
    KeychainStore::CredentialMap stored = pairedCredentials();
    stored["QUANDREL_ENCRYPTION"] = "off";
    KeychainStore::save(stored);
    SettingsWindow window(controller());
    window.show();
    QCheckBox* box = window.findChild<QCheckBox*>(QStringLiteral("encryption"));

    clickAndWait(box);
    std::optional<KeychainStore::CredentialMap> after = KeychainStore::load();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->at("QUANDREL_ENCRYPTION"), "on");
    after->erase("QUANDREL_ENCRYPTION");
    stored.erase("QUANDREL_ENCRYPTION");
    EXPECT_EQ(*after, stored);

    clickAndWait(box);
    after = KeychainStore::load();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->at("QUANDREL_ENCRYPTION"), "off");
}

// Leaves a pairing in the keyring.
TEST_F(SettingsKeyring, TheMenuSaysItWaitsForASilentKeyringInsteadOfOfferingThePairingForm) {
    KeychainStore::save(pairedCredentials());
    // The session's keyring daemon, stopped: a keyring that takes every call and answers none.
    const QDBusReply<uint> daemon =
        QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    ASSERT_TRUE(daemon.isValid());
    const pid_t pid = static_cast<pid_t>(daemon.value());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{pid};

    SyncController::Options options;
    options.root = root();
    options.driver.client = seamsFor(bucket);
    options.driver.trash = trash;
    options.keyringTimeout = std::chrono::seconds(1);
    options.keyringRetry = std::chrono::milliseconds(100);
    SyncController sync(ControllerPlatform{}, std::move(options));
    MenuBarView menu(sync, MenuHooks{}, [] {});
    const QLabel* status = menu.findChild<QLabel*>(QStringLiteral("status"));
    ASSERT_NE(status, nullptr);

    sync.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync.waitingForKeyring(); }, 30000));
    EXPECT_EQ(status->text(), QStringLiteral("Waiting for the keyring…"));
    EXPECT_FALSE(menu.pairingView()->isVisibleTo(&menu));
    EXPECT_TRUE(menu.column()->isVisibleTo(&menu));

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync.paired(); }, 60000));
    EXPECT_NE(status->text(), QStringLiteral("Waiting for the keyring…"));
    EXPECT_FALSE(menu.pairingView()->isVisibleTo(&menu));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sync.driverBusy() && sync.status() != SyncStatus::syncing; }, 20000));
}

// Opening the menu while it waits for a locked keyring is the user's turn: the keyring's unlock prompt shows, once
// for each opening, and never for the controller's own retries in between.
TEST_F(SettingsKeyring, OpeningTheMenuWhileItWaitsForALockedKeyringPromptsOncePerOpening) {
    KeychainStore::save(pairedCredentials());
    const SecretServiceWatch watch;
    const SecretServiceWatch::LockedKeyring locked;
    // Every look at the keyring searches it once; the bus hands the watch our calls in their order, so once a
    // retry's search has arrived, so has every prompt before it.
    const auto retriesSeen = [&watch](int retries) {
        const int before = watch.searches();
        return QTest::qWaitFor([&] { return watch.searches() >= before + retries; }, 30000);
    };

    SyncController::Options options;
    options.root = root();
    options.driver.client = seamsFor(bucket);
    options.driver.trash = trash;
    options.keyringRetry = std::chrono::milliseconds(50);
    SyncController sync(ControllerPlatform{}, std::move(options));
    MenuBarView menu(sync, MenuHooks{}, [] {});
    sync.start();
    // Nothing here can show the prompt, so it ends at once as dismissed.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sync.waitingForKeyring(); }, 30000));
    ASSERT_TRUE(retriesSeen(3));
    EXPECT_EQ(watch.prompts(), 1);

    for (int opening = 1; opening <= 2; ++opening) {
        SCOPED_TRACE(opening);
        menu.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return watch.prompts() > opening; }, 30000));
        menu.hide();
        ASSERT_TRUE(retriesSeen(3));
        EXPECT_EQ(watch.prompts(), 1 + opening);
    }
    EXPECT_FALSE(sync.paired());
}

} // namespace
} // namespace quandrel::testing
