// The settings window's encryption switch against a real keyring: run inside its own D-Bus session with an
// unlocked keyring daemon (tests/sync/keychain-with-keyring.sh).

#include "app/WindowFixture.h"

#include "Quandrel/app/SettingsWindow.h"
#include "Quandrel/sync/KeychainStore.h"

#include <QCheckBox>

namespace quandrel::testing {
namespace {

class SettingsKeyring : public WindowTest {
protected:
    SettingsKeyring() : WindowTest(true) {}

    // A click starts work that ends later, so the keyring may be read only after the driver is
    // idle, for which this waits up to 20 seconds. The short wait afterwards lets events still in
    // the queue be handled.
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

// Leaves an item in the keyring, so it has to come after the test that needs an empty one.
TEST_F(SettingsKeyring, TheSwitchStoresItsValueInTheStoredMapAndKeepsTheRest) {
    KeychainStore::CredentialMap stored = pairedCredentials();
    // Starting from "off" makes the first click turn encryption on and the second turn it off
    // again.
    stored["QUANDREL_ENCRYPTION"] = "off";
    KeychainStore::save(stored);
    SettingsWindow window(controller());
    window.show();
    QCheckBox* box = window.findChild<QCheckBox*>(QStringLiteral("encryption"));

    clickAndWait(box);
    std::optional<KeychainStore::CredentialMap> after = KeychainStore::load();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->at("QUANDREL_ENCRYPTION"), "on");
    // The switch's own entry now differs ("on" against "off"), so it is taken out of both maps;
    // whatever remains must be equal, which shows that saving dropped or changed no other
    // credential.
    after->erase("QUANDREL_ENCRYPTION");
    stored.erase("QUANDREL_ENCRYPTION");
    EXPECT_EQ(*after, stored);

    clickAndWait(box);
    after = KeychainStore::load();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->at("QUANDREL_ENCRYPTION"), "off");
}

} // namespace
} // namespace quandrel::testing
