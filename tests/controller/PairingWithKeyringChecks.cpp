// Pairing through the controller into a real secret store. Run inside a session bus of its own with an
// unlocked keyring (tests/sync/keychain-with-keyring.sh).

#include "ControllerFixture.h"

#include "core/pairing/PairingVectors.h"
#include "support/TlsTestServer.h"

#include "Quandrel/sync/KeychainStore.h"

namespace quandrel::testing {
namespace {

class PairingWithKeyring : public ControllerTest {
protected:
    PairingWithKeyring() { bucket = std::make_shared<InMemoryS3>("quandrel-box"); }

    TlsTestServer server{[](const std::string&) { return TlsTestServer::httpResponse(200, pairing_vectors::recordJson()); }};

    SyncController::Options trusting()
    {
        SyncController::Options result = options();
        result.pairingFetch = PairingFetch({std::chrono::seconds(20), server.caFile(), {server.connectTo()}});
        return result;
    }
};

TEST_F(PairingWithKeyring, APairingStoresTheCredentialsAppliesThemAndStartsSyncing)
{
    auto sync = std::make_unique<SyncController>(platform, trusting());
    sync->start();
    ASSERT_FALSE(sync->paired());
    sync->report(std::make_exception_ptr(std::runtime_error("earlier failure")));

    sync->pair(QStringLiteral("quandrel://pair?h=bot.example&i=rec42&c=") +
               QString::fromStdString(pairing_vectors::code));
    ASSERT_TRUE(waitFor([&] { return sync->paired(); }, 30'000));
    EXPECT_TRUE(sync->encryptionEnabled()); // the record turns encryption on; the switch shows it at once
    EXPECT_FALSE(sync->lastError().has_value());
    EXPECT_FALSE(sync->lastErrorDetail().has_value());
    EXPECT_NE(sync->findChild<QTimer*>(QStringLiteral("syncTimer")), nullptr);

    const auto stored = KeychainStore::load();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, pairing_vectors::credentials);

    ASSERT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() == SyncStatus::synced; }));

    // The next start finds the stored credentials; switching encryption off is kept in the store.
    sync.reset();
    auto again = std::make_unique<SyncController>(platform, trusting());
    again->start();
    EXPECT_TRUE(again->paired());
    EXPECT_TRUE(again->encryptionEnabled());
    again->setEncryptionEnabled(false);
    again->applyEncryptionSetting(); // waits for the start's pass to end
    ASSERT_TRUE(waitFor([&] { return !again->driverBusy(); }));
    EXPECT_EQ(KeychainStore::load()->at("QUANDREL_ENCRYPTION"), "off");
    EXPECT_FALSE(again->driver().encryptionEnabled());
}

} // namespace
} // namespace quandrel::testing
