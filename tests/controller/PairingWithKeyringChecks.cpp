// Pairing through the controller into a real secret store. Run inside a session bus of its own with an
// unlocked keyring (tests/sync/desktop/keychain-with-keyring.sh).

#include "ControllerFixture.h"

#include "core/pairing/PairingVectors.h"
#include "core/pairing/SealedRecords.h"
#include "support/SecretServiceWatch.h"
#include "support/TlsTestServer.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/pairing/PairingError.h"
#include "Quandrel/sync/desktop/KeychainStore.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace quandrel::testing {
namespace {

using namespace std::chrono_literals;

// The longest lateness of a 20 ms timer on the main thread while it lives.
class StallMeter {
public:
    StallMeter()
    {
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, std::chrono::milliseconds(m_sinceTick.restart()));
        });
        m_sinceTick.start();
        m_timer.start();
    }
    std::chrono::milliseconds longest() const { return m_longest; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    std::chrono::milliseconds m_longest{0};
};

class PairingWithKeyring : public ControllerTest {
protected:
    PairingWithKeyring()
    {
        bucket = std::make_shared<InMemoryS3>("quandrel-box");
        platform.confirmation = confirmation;
        KeychainStore::save({}); // no pairing stored by an earlier test
    }

    // A controller started on `stored` in the keyring: paired, and its first pass over.
    std::unique_ptr<SyncController> startedOn(const StorageDriver::CredentialMap& stored)
    {
        KeychainStore::save(stored);
        auto sync = std::make_unique<SyncController>(platform, trusting());
        sync->start();
        EXPECT_TRUE(waitFor([&] { return sync->paired(); }));
        EXPECT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() != SyncStatus::syncing; }));
        return sync;
    }

    // The record the bot's host serves from now on.
    void serve(const nlohmann::json& plaintext)
    {
        std::lock_guard lock(m_recordMutex);
        m_record = pairing_vectors::sealedRecordJson(plaintext.dump());
    }

    std::shared_ptr<FakeConfirmation> confirmation = std::make_shared<FakeConfirmation>();
    std::mutex m_recordMutex;
    std::string m_record = pairing_vectors::recordJson();
    TlsTestServer server{[this](const std::string&) {
        std::lock_guard lock(m_recordMutex);
        return TlsTestServer::httpResponse(200, m_record);
    }};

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
    ASSERT_TRUE(waitFor([&] { return again->paired(); }));
    EXPECT_TRUE(again->encryptionEnabled());
    again->setEncryptionEnabled(false);
    again->applyEncryptionSetting(); // waits for the start's pass to end
    ASSERT_TRUE(waitFor([&] { return !again->driverBusy(); }));
    EXPECT_EQ(KeychainStore::load()->at("QUANDREL_ENCRYPTION"), "off");
    EXPECT_FALSE(again->driver().encryptionEnabled());
    EXPECT_TRUE(confirmation->asked.empty()); // the form asks nothing
}

const QString pairingLink()
{
    return QStringLiteral("quandrel://pair?h=bot.example&i=rec42&c=") + QString::fromStdString(pairing_vectors::code);
}

TEST_F(PairingWithKeyring, ALinkWhilePairedAsksFirstAndCancelChangesNothing)
{
    StorageDriver::CredentialMap earlier = pairedCredentials();
    earlier["QUANDREL_BUCKET"] = "earlier-box";
    auto sync = startedOn(earlier);
    const SyncStatus status = sync->status();
    const StorageDriver::CredentialMap applied = sync->driver().env();

    // The fake answers at once, so the link's course has ended when the question shows.
    sync->open({QUrl(pairingLink())});
    ASSERT_TRUE(waitFor([&] { return !confirmation->asked.empty(); }, 30'000));
    EXPECT_EQ(confirmation->asked.front(),
              std::make_pair(QStringLiteral("s3.example.net"), QStringLiteral("quandrel-box")));
    EXPECT_EQ(KeychainStore::load(), earlier);
    EXPECT_EQ(sync->driver().env(), applied);
    EXPECT_EQ(sync->status(), status);

    confirmation->answer = true;
    sync->open({QUrl(pairingLink())});
    ASSERT_TRUE(waitFor([&] { return sync->driver().env().at("QUANDREL_BUCKET") == "quandrel-box"; }, 30'000));
    EXPECT_EQ(confirmation->asked.size(), 2U);
    EXPECT_EQ(KeychainStore::load(), pairing_vectors::credentials);
    ASSERT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() != SyncStatus::syncing; }));
}

// A record that decrypts but is no pairing is reported, and the working pairing stays, in the keyring and in the
// driver: nothing of the record is saved or applied.
TEST_F(PairingWithKeyring, ARecordThatIsNoPairingLeavesTheWorkingPairing)
{
    StorageDriver::CredentialMap earlier = pairedCredentials();
    earlier["QUANDREL_BUCKET"] = "quandrel-box";
    earlier["QUANDREL_ENCRYPTION"] = "on";
    auto sync = startedOn(earlier);
    const StorageDriver::CredentialMap applied = sync->driver().env();

    using nlohmann::json;
    json mixed = pairing_vectors::plaintext();
    mixed["accessKeyId"] = 123;
    mixed["deviceId"] = true;
    mixed["bucket"] = "other-box";
    json ftp = pairing_vectors::plaintext();
    ftp["endpoint"] = "ftp://s3.example.net";
    json farPort = pairing_vectors::plaintext();
    farPort["endpoint"] = "https://s3.example.net:99999";
    const QString refused = QString::fromStdString(PairingError::message(PairingError::Kind::noPairingRecord));
    for (const auto& [label, record] : {std::pair<const char*, json>{"empty object", json::object()},
                                        {"keys of the wrong type", mixed},
                                        {"ftp endpoint", ftp},
                                        {"port beyond 65535", farPort}}) {
        SCOPED_TRACE(label);
        serve(record);
        sync->report(std::make_exception_ptr(std::runtime_error("earlier failure")));
        sync->pair(pairingLink());
        ASSERT_TRUE(waitFor([&] { return sync->lastErrorDetail() == refused; }, 30'000));
        EXPECT_EQ(sync->status(), SyncStatus::error);
        EXPECT_TRUE(sync->paired());
        EXPECT_TRUE(sync->encryptionEnabled());
        EXPECT_EQ(KeychainStore::load(), earlier);
        EXPECT_EQ(sync->driver().env(), applied);
    }
}

// A new pairing leaves nothing of the earlier one behind: what its record leaves out is gone, so the next upload is
// sealed with the new record's passphrases alone, which are all that the new bot knows.
TEST_F(PairingWithKeyring, PairingAgainKeepsNoValueOfTheEarlierPairing)
{
    StorageDriver::CredentialMap earlier = pairedCredentials();
    earlier["QUANDREL_BUCKET"] = "quandrel-box";
    earlier["QUANDREL_ENCRYPTION"] = "on";
    earlier["QUANDREL_CRYPT_PASSWORD2"] = "earlier second password";
    earlier["QUANDREL_DEVICE_LABEL"] = "Earlier label";
    earlier["QUANDREL_ACCOUNT_ID"] = "earlier-account";
    auto sync = startedOn(earlier);

    nlohmann::json record = pairing_vectors::plaintext();
    for (const char* left : {"cryptPassword2", "deviceLabel", "accountId"})
        record.erase(left);
    serve(record);
    sync->pair(pairingLink());
    ASSERT_TRUE(waitFor([&] { return sync->driver().deviceId() == "dev-7"; }, 30'000));
    ASSERT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() != SyncStatus::syncing; }));
    for (const char* key : {"QUANDREL_CRYPT_PASSWORD2", "QUANDREL_DEVICE_LABEL", "QUANDREL_ACCOUNT_ID"})
        EXPECT_FALSE(sync->driver().env().contains(key)) << key;
    EXPECT_EQ(sync->driver().deviceLabel(), "This Mac");

    const auto source = home() / "note.txt";
    writeFile(source, "for the new bot");
    sync->sendToInbox({fileUrl(source)});
    ASSERT_TRUE(waitFor([&] { return bucket->contains("inbox/note.txt"); }));
    const Bytes stored = bucket->object("inbox/note.txt")->data;
    EXPECT_EQ(toString(ContentCrypt::decrypt(stored, "pass one", "")), "for the new bot");
    ASSERT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() != SyncStatus::syncing; }));
}

// What the pairing form does with a link the application offers it: takes it while it is in place (this computer
// not paired, the keyring not silent) and pairs with it as if pasted, asking nothing. `took` counts the links it
// took.
SyncController::LinkTaker pairingForm(SyncController& sync, int& took)
{
    return [&sync, &took](const QString& link) {
        if (sync.paired() || sync.waitingForKeyring())
            return false;
        ++took;
        sync.pair(link);
        return true;
    };
}

// A link that starts Quandrel reaches the controller right after its start, before the keyring has said whether
// this computer is paired. It waits for that answer, then goes the way of any link: to the form when unpaired,
// else to the question before a pairing is replaced.
TEST_F(PairingWithKeyring, ALinkThatStartsQuandrelWaitsForTheKeyringsAnswer)
{
    StorageDriver::CredentialMap earlier = pairedCredentials();
    earlier["QUANDREL_BUCKET"] = "earlier-box";
    struct Case {
        const char* label;
        StorageDriver::CredentialMap stored;
        std::size_t questions;
        int takenByForm;
        StorageDriver::CredentialMap storedAfter;
        std::string bucketAfter;
    };
    const std::vector<Case> cases = {
        // Cancel keeps the stored pairing.
        {"paired with another bucket", earlier, 1, 0, earlier, "earlier-box"},
        {"not paired", {}, 0, 1, pairing_vectors::credentials, "quandrel-box"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        KeychainStore::save(c.stored);
        confirmation->asked.clear();
        int taken = 0;
        auto sync = std::make_unique<SyncController>(platform, trusting());
        // As the application hands over what its first start was given.
        sync->start();
        sync->open({QUrl(pairingLink())}, pairingForm(*sync, taken));
        EXPECT_EQ(taken, 0) << "offered before the keyring answered";

        ASSERT_TRUE(waitFor([&] { return !confirmation->asked.empty() || (taken > 0 && sync->paired()); }, 30'000));
        ASSERT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() != SyncStatus::syncing; }));
        EXPECT_EQ(confirmation->asked.size(), c.questions);
        EXPECT_EQ(taken, c.takenByForm);
        EXPECT_EQ(KeychainStore::load(), c.storedAfter);
        EXPECT_TRUE(sync->paired());
        EXPECT_EQ(sync->driver().env().at("QUANDREL_BUCKET"), c.bucketAfter);
    }
}

// A locked keyring asks its user through a prompt. The start asks, and so does the user's own action; the retries
// in between look without asking, and pair as soon as the keyring was unlocked elsewhere.
TEST_F(PairingWithKeyring, ALockedKeyringPromptsOncePerUserActionAndPairsByItselfOnceUnlocked)
{
    KeychainStore::save(pairedCredentials());
    const SecretServiceWatch watch;
    const SecretServiceWatch::LockedKeyring locked;
    // Every look at the keyring searches it once; the bus hands the watch our calls in their order, so once a
    // retry's search has arrived, so has every prompt before it.
    const auto retriesSeen = [&watch](int searchesBefore, int retries) {
        return waitFor([&] { return watch.searches() >= searchesBefore + retries; }, 30'000);
    };

    SyncController::Options quickRetries = trusting();
    quickRetries.keyringRetry = 50ms;
    auto sync = std::make_unique<SyncController>(platform, quickRetries);
    sync->start();
    // Nothing here can show the prompt, so it ends at once as dismissed.
    ASSERT_TRUE(waitFor([&] { return sync->waitingForKeyring(); }, 30'000));
    ASSERT_TRUE(retriesSeen(watch.searches(), 5));
    EXPECT_EQ(watch.prompts(), 1);

    // The user's action (the menu, opened twice in a row): one more prompt, and again none on the retries.
    sync->unlockKeyring();
    sync->unlockKeyring();
    ASSERT_TRUE(waitFor([&] { return watch.prompts() >= 2; }, 30'000));
    ASSERT_TRUE(retriesSeen(watch.searches(), 5));
    EXPECT_EQ(watch.prompts(), 2);
    EXPECT_FALSE(sync->paired());
    EXPECT_TRUE(sync->waitingForKeyring());

    SecretServiceWatch::unlock();
    ASSERT_TRUE(waitFor([&] { return sync->paired(); }, 30'000));
    EXPECT_FALSE(sync->waitingForKeyring());
    EXPECT_EQ(sync->driver().env().at("QUANDREL_ACCESS_KEY"), "test-access-key");
    EXPECT_NE(sync->findChild<QTimer*>(QStringLiteral("syncTimer")), nullptr);
    EXPECT_EQ(watch.prompts(), 2);
    ASSERT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() != SyncStatus::syncing; }));
}

// The session's keyring daemon; stopping it makes a keyring that takes every call and answers none.
pid_t keyringDaemon()
{
    const QDBusReply<uint> pid =
        QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets"));
    return pid.isValid() ? static_cast<pid_t>(pid.value()) : 0;
}

TEST_F(PairingWithKeyring, ASilentKeyringIsNotTakenForUnpairedAndPairsByItselfOnceItAnswers)
{
    KeychainStore::save(pairedCredentials());
    // What mac.env holds must not stand in for the keyring's pairing while the keyring is silent.
    StorageDriver::CredentialMap fromFile = pairedCredentials();
    fromFile["QUANDREL_ACCESS_KEY"] = "mac-env-key";
    writeMacEnv(fromFile);
    const pid_t daemon = keyringDaemon();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{daemon};

    SyncController::Options silent = trusting();
    silent.keyringTimeout = 6s;
    silent.keyringRetry = 200ms;
    auto sync = std::make_unique<SyncController>(platform, silent);
    const StallMeter meter;
    sync->start();
    // What the start was given: the file goes in at once, the link waits for the keyring.
    const auto source = home() / "a.txt";
    writeFile(source, "a");
    int taken = 0;
    sync->open({QUrl(pairingLink()), fileUrl(source)}, pairingForm(*sync, taken));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(file("inbox", "a.txt")); }));
    EXPECT_FALSE(sync->credentialsChecked());
    ASSERT_TRUE(waitFor([&] { return sync->waitingForKeyring(); }, 60'000));
    // The 6-second lookup ran elsewhere: the main thread kept its timer going (a bound far above any load).
    EXPECT_LT(meter.longest(), 3s);
    EXPECT_FALSE(sync->paired());
    EXPECT_EQ(sync->findChild<QTimer*>(QStringLiteral("syncTimer")), nullptr);
    // A silent keyring may well hold a pairing: the link asks first, and Cancel leaves it.
    ASSERT_TRUE(waitFor([&] { return !confirmation->asked.empty(); }, 30'000));
    EXPECT_EQ(taken, 0);

    ASSERT_EQ(::kill(daemon, SIGCONT), 0);
    ASSERT_TRUE(waitFor([&] { return sync->paired(); }, 60'000));
    EXPECT_FALSE(sync->waitingForKeyring());
    EXPECT_EQ(sync->driver().env().at("QUANDREL_ACCESS_KEY"), "test-access-key");
    EXPECT_NE(sync->findChild<QTimer*>(QStringLiteral("syncTimer")), nullptr);
    ASSERT_TRUE(waitFor([&] { return !sync->driverBusy() && sync->status() != SyncStatus::syncing; }));
}

} // namespace
} // namespace quandrel::testing
