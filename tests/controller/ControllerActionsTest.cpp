// The controller's user actions: file intake and links, pairing failures, the review list, settings,
// screenshots and the files it opens.

#include "ControllerFixture.h"

#include "core/pairing/PairingVectors.h"
#include "support/TlsTestServer.h"

#include "Quandrel/core/documents/PromptMeta.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/sync/desktop/KeychainStore.h"
#include "Quandrel/sync/controller/ResourceFiles.h"

#include <QTimeZone>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

namespace quandrel::testing {
namespace {

using Fault = InMemoryS3::Fault;

class ControllerActions : public ControllerTest {};

// ---- Taking files in. ----

TEST_F(ControllerActions, SendingThreeFilesCopiesAllAndAddsOneEventNamingTheFirstCopy)
{
    SyncController& sync = controller();
    writeFile(file("inbox", "report.pdf"), "already there");
    const auto source = home() / "docs";
    writeFile(source / "report.pdf", "1");
    writeFile(source / "b.txt", "2");
    writeFile(source / "c.txt", "3");
    std::filesystem::create_directories(source / "folder");

    sync.sendToInbox({fileUrl(source / "report.pdf"), fileUrl(source / "folder"), fileUrl(source / "b.txt"),
                      QUrl(QStringLiteral("https://example.com/x")), fileUrl(source / "c.txt")});
    ASSERT_TRUE(waitFor([&] { return !sync.recentActivity().empty(); }));

    // Whole copies under their names, and no temporary file left beside them.
    EXPECT_EQ(namesIn(root() / "inbox"), (std::set<std::string>{".keep", "b.txt", "c.txt", "report-2.pdf", "report.pdf"}));
    EXPECT_EQ(readFile(file("inbox", "report-2.pdf")), "1");
    EXPECT_EQ(readFile(file("inbox", "b.txt")), "2");
    EXPECT_EQ(readFile(file("inbox", "c.txt")), "3");
    ASSERT_EQ(sync.recentActivity().size(), 1U);
    const ActivityEvent& event = sync.recentActivity().front();
    EXPECT_EQ(event.name, "report-2.pdf");
    EXPECT_EQ(event.kind, ActivityKind::uploadedInbox);
    EXPECT_EQ(event.id.size(), 36U);
    EXPECT_EQ(event.at, controllerTime());
    EXPECT_EQ(sync.status(), SyncStatus::offline); // unpaired: no pass
    EXPECT_EQ(bucket->requestCount(), 0U);
}

TEST_F(ControllerActions, SendingToAPairedControllerRequestsAPassAndNothingCopiedChangesNothing)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    const int before = passesSeen();
    const auto recent = sync.recentActivity();

    // Imports run in their order: once the second is shown, the first (which copied nothing) has ended unseen.
    const auto source = home() / "new.txt";
    writeFile(source, "n");
    sync.sendToInbox({fileUrl(home() / "missing.txt")});
    sync.sendToInbox({fileUrl(source)});
    ASSERT_TRUE(waitFor([&] { return sync.recentActivity().size() > recent.size(); }));
    EXPECT_EQ(sync.recentActivity().size(), recent.size() + 1);
    EXPECT_EQ(sync.recentActivity().front().name, "new.txt");
    EXPECT_EQ(sync.status(), SyncStatus::syncing);
    ASSERT_TRUE(waitFor([this] { return bucket->contains("inbox/new.txt"); }));
    ASSERT_TRUE(waitIdle());
    EXPECT_GT(passesSeen(), before);
}

TEST_F(ControllerActions, AFailedCopyIsReportedAndSetsError)
{
    SyncController& sync = controller();
    std::filesystem::create_directories(root());
    writeFile(root() / "inbox", "a file where the inbox folder belongs");
    const auto source = home() / "a.txt";
    writeFile(source, "a");

    sync.sendToInbox({fileUrl(source)});
    ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }));
    EXPECT_TRUE(sync.lastError().has_value());
    EXPECT_TRUE(sync.lastErrorDetail().has_value());
    EXPECT_TRUE(sync.recentActivity().empty());
    EXPECT_NE(readFile(logFilePath()), "");
}

// A file the size of a large scan, written as a sparse file so that making it costs nothing.
std::filesystem::path bigFile(const std::filesystem::path& path, std::uintmax_t size)
{
    writeFile(path, "head");
    std::filesystem::resize_file(path, size);
    return path;
}

TEST_F(ControllerActions, ABigImportIsCopiedWhileTheMainThreadWaitsAndAppearsOnlyWhole)
{
    SyncController& sync = controller();
    constexpr std::uintmax_t size = 64ull << 20;
    const auto source = bigFile(home() / "scan.pdf", size);

    sync.sendToInbox({fileUrl(source)});
    EXPECT_TRUE(sync.recentActivity().empty()); // nothing is shown before the copy is done

    // The main thread runs no events here, so the copy can only be made elsewhere; and the name shows up only
    // once the file behind it is whole.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::error_code missing;
    std::uintmax_t seen = 0;
    while ((seen = std::filesystem::file_size(file("inbox", "scan.pdf"), missing), missing) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(missing) << "the copy did not appear while the main thread waited";
    EXPECT_EQ(seen, size);

    ASSERT_TRUE(waitFor([&] { return !sync.recentActivity().empty(); }));
    EXPECT_EQ(sync.recentActivity().front().name, "scan.pdf");
}

TEST_F(ControllerActions, AnImportDuringPassesNeverReachesTheBucketCutOff)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    constexpr std::uintmax_t size = 256ull << 20;
    const auto source = bigFile(home() / "big.bin", size);

    // Passes follow one another for the whole copy.
    QTimer passes;
    passes.setInterval(5);
    QObject::connect(&passes, &QTimer::timeout, &sync, [&sync] { sync.syncNow(); });
    passes.start();
    sync.sendToInbox({fileUrl(source)});
    ASSERT_TRUE(waitFor([&] { return !sync.recentActivity().empty() && sync.recentActivity().front().name == "big.bin"; },
                        120'000));
    passes.stop();
    ASSERT_TRUE(waitIdle(120'000));
    sync.syncNow();
    ASSERT_TRUE(waitIdle(120'000));

    // One upload, of the whole file: never an object that ends early.
    ASSERT_TRUE(bucket->contains("inbox/big.bin"));
    EXPECT_EQ(bucket->object("inbox/big.bin")->data.size(), size);
    int uploads = 0;
    for (const auto& request : bucket->requests()) {
        const bool single = request.method == "PUT" && !request.hasQuery("uploadId");
        const bool completed = request.method == "POST" && request.hasQuery("uploadId");
        if (request.key == "inbox/big.bin" && (single || completed))
            ++uploads;
    }
    EXPECT_EQ(uploads, 1);
}

TEST_F(ControllerActions, QuitDuringABigImportEndsTheCopyAndLeavesNoPartialFile)
{
    SyncController& sync = controller();
    constexpr std::uintmax_t size = 2ull << 30;
    const auto source = bigFile(home() / "huge.bin", size);
    const auto copying = [this] {
        for (const std::string& name : namesIn(root() / "inbox"))
            if (name.starts_with(".quandrel-import-"))
                return true;
        return false;
    };

    sync.sendToInbox({fileUrl(source)});
    ASSERT_TRUE(waitFor(copying, 60'000));
    destroyController(); // waits for the import worker, which stops between two chunks

    EXPECT_FALSE(copying());
    // Either the quit came first and nothing arrived, or the copy was already whole.
    std::error_code missing;
    const std::uintmax_t arrived = std::filesystem::file_size(file("inbox", "huge.bin"), missing);
    EXPECT_TRUE(missing || arrived == size);
}

TEST_F(ControllerActions, OpenTakesTheFilesInBeforeAnyPairingStarts)
{
    SyncController::Options unreachable = options();
    unreachable.pairingFetch =
        PairingFetch({std::chrono::seconds(5), "", {"bot.example:443:127.0.0.1:" + std::to_string(unusedLoopbackPort())}});
    SyncController sync(platform, std::move(unreachable));
    const auto source = home() / "a.txt";
    writeFile(source, "a");

    sync.start();
    sync.open({QUrl(QStringLiteral("quandrel://pair?h=bot.example&i=rec42&c=k7qp-2mzx")), fileUrl(source),
               QUrl(QStringLiteral("mailto:someone@example.com"))});
    // The copy has happened by the time the pairing starts; the pairing then fails on its own.
    ASSERT_TRUE(waitFor([&] { return !sync.recentActivity().empty(); }));
    EXPECT_TRUE(std::filesystem::exists(file("inbox", "a.txt")));
    EXPECT_EQ(sync.status(), SyncStatus::offline);
    ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }));
    EXPECT_FALSE(sync.paired());
    EXPECT_TRUE(sync.lastErrorDetail().has_value());
}

// Until the start-up's look at the keyring has ended nobody knows whether this computer is paired, so links wait
// for it; a quit meanwhile drops them without a word.
TEST_F(ControllerActions, LinksWaitForTheStartUpLookAtTheKeyringAndAQuitDropsThem)
{
    SyncController& sync = controller();
    QStringList offered;
    sync.start();
    sync.open({QUrl(QStringLiteral("quandrel://pair?h=127.0.0.1&i=rec42&c=k7qp-2mzx"))}, [&](const QString& link) {
        offered << link;
        return true;
    });
    EXPECT_FALSE(sync.credentialsChecked());
    EXPECT_TRUE(offered.isEmpty());

    sync.shutdown();
    // The look holds the driver until it ends.
    ASSERT_TRUE(waitFor([&] { return !sync.driverBusy(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(offered.isEmpty());
    EXPECT_FALSE(sync.lastError().has_value());
    EXPECT_FALSE(std::filesystem::exists(logFilePath()));
}

// ---- Pairing. ----

// The bot's host, serving `answer` for every pairing record.
class PairingTest : public ControllerTest {
protected:
    TlsTestServer server{[this](const std::string&) { return answer; }};
    std::optional<std::string> answer = TlsTestServer::httpResponse(200, pairing_vectors::recordJson());

    // Options whose pairing fetch trusts the host.
    SyncController::Options trusting()
    {
        SyncController::Options result = options();
        result.pairingFetch = PairingFetch({std::chrono::seconds(20), server.caFile(), {server.connectTo()}});
        return result;
    }
};

class PairingFailures : public PairingTest {
protected:
    SyncController& pairingController()
    {
        m_sync = std::make_unique<SyncController>(platform, trusting());
        return *m_sync;
    }
    void pairAndWait(SyncController& sync, const QString& input)
    {
        sync.pair(input);
        ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }, 30'000));
    }
    std::unique_ptr<SyncController> m_sync;
};

TEST_F(PairingFailures, EachFailureIsReportedAndLeavesTheControllerUnpaired)
{
    struct Case {
        const char* label;
        QString input;
        std::optional<std::string> answer;
    };
    const QString link = QStringLiteral("quandrel://pair?h=bot.example&i=rec42&c=") +
                         QString::fromStdString(pairing_vectors::code);
    const std::vector<Case> cases = {
        {"not a link", QStringLiteral("hello there"), answer},
        {"refused by the host", link, TlsTestServer::httpResponse(404, "gone")},
        {"wrong code", QStringLiteral("quandrel://pair?h=bot.example&i=rec42&c=WRONG-CODE"), answer},
        {"not a record", link, TlsTestServer::httpResponse(200, "<html>")},
        // A good record: the keyring cannot be reached in these tests, so the save fails.
        {"keychain save fails", link, answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        answer = c.answer;
        SyncController& sync = pairingController();
        pairAndWait(sync, c.input);
        EXPECT_FALSE(sync.paired());
        EXPECT_FALSE(sync.driver().hasCredentials());
        EXPECT_TRUE(sync.lastError().has_value());
        ASSERT_TRUE(sync.lastErrorDetail().has_value());
        EXPECT_EQ(syncTimer(), nullptr);
        EXPECT_EQ(m_sync->findChild<QTimer*>(QStringLiteral("syncTimer")), nullptr);
        if (std::string(c.label) == "keychain save fails") {
            EXPECT_EQ(sync.lastErrorDetail(), QString::fromStdString(KeychainStore::saveErrorMessage()));
        }
    }
    EXPECT_EQ(bucket->requestCount(), 0U);
}

// An opened link goes first to whoever takes it (the pairing form), once the files are in; the controller pairs
// only with a link left to it.
TEST_F(PairingFailures, OpenOffersEachLinkOnceTheFilesAreInAndPairsOnlyWithOnesLeftToIt)
{
    answer = TlsTestServer::httpResponse(404, "gone");
    SyncController& sync = pairingController();
    const auto source = home() / "a.txt";
    writeFile(source, "a");
    const QString code = QString::fromStdString(pairing_vectors::code);
    const QString taken = QStringLiteral("quandrel://pair?h=bot.example&i=taken&c=") + code;
    const QString left = QStringLiteral("quandrel://pair?h=bot.example&i=left&c=") + code;
    QStringList offered;
    bool filesFirst = true;
    sync.start();
    sync.open({QUrl(taken), fileUrl(source), QUrl(left)}, [&](const QString& link) {
        filesFirst = filesFirst && std::filesystem::exists(file("inbox", "a.txt"));
        offered << link;
        return link == taken;
    });
    ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }, 30'000));
    EXPECT_TRUE(filesFirst);
    EXPECT_EQ(offered, (QStringList{taken, left}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(requests[0].starts_with("GET /pair?id=left ")) << requests[0];
}

TEST_F(ControllerActions, RecheckingWithMacEnvPairsAndRequestsOnePass)
{
    SyncController& sync = startAndLoad();
    sync.recheckPairing();
    EXPECT_FALSE(sync.paired());
    EXPECT_EQ(syncTimer(), nullptr);

    sync.report(std::make_exception_ptr(std::runtime_error("earlier failure")));
    writeMacEnv([] {
        auto credentials = pairedCredentials();
        credentials["QUANDREL_ENCRYPTION"] = "on";
        return credentials;
    }());
    sync.recheckPairing();
    EXPECT_TRUE(sync.paired());
    EXPECT_TRUE(sync.encryptionEnabled());
    EXPECT_FALSE(sync.lastError().has_value());
    EXPECT_TRUE(sync.lastErrorDetail().has_value()); // only the short message is cleared
    ASSERT_NE(syncTimer(), nullptr);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(passesSeen(), 1); // the two requests ran as one pass
    EXPECT_EQ(sync.status(), SyncStatus::synced);
}

// A pairing beside the encryption switch, on a keyring of the test's own.
class PairingBesideTheSwitch : public PairingTest {
protected:
    PairingBesideTheSwitch()
    {
        bucket = std::make_shared<InMemoryS3>("quandrel-box"); // the pairing record's
        platform.confirmation = confirmation;
        adjustOptions = [this](SyncController::Options& made) {
            made = trusting();
            made.keyring = keyring;
        };
    }
    std::shared_ptr<FakeKeyring> keyring = std::make_shared<FakeKeyring>();
    std::shared_ptr<FakeConfirmation> confirmation = std::make_shared<FakeConfirmation>();
};

// The switch reads the stored map, sets its flag in it and writes it back. A pairing saved in between would be
// written over with the earlier pairing, which the next start would then sync with: the pairing saves in its turn.
TEST_F(PairingBesideTheSwitch, APairingIsNotWrittenOverByTheSwitchsEditOfTheKeyring)
{
    StorageDriver::CredentialMap earlier = pairedCredentials();
    earlier["QUANDREL_BUCKET"] = "earlier-box";
    keyring->stored = earlier;
    SyncController& sync = controller();
    sync.start();
    ASSERT_TRUE(waitFor([&] { return sync.paired(); }));
    ASSERT_TRUE(waitIdle());

    // The switch has read the stored map; the keyring's answer is on its way.
    keyring->holdLookups();
    sync.setEncryptionEnabled(true);
    sync.applyEncryptionSetting();
    ASSERT_TRUE(waitFor([&] { return keyring->heldLookups() == 1; }));
    // A link, accepted meanwhile: once the question has been answered, the pairing is ready to save.
    confirmation->answer = true;
    sync.open({QUrl(QStringLiteral("quandrel://pair?h=bot.example&i=rec42&c=") +
                    QString::fromStdString(pairing_vectors::code))});
    ASSERT_TRUE(waitFor([&] { return !confirmation->asked.empty(); }, 30'000));
    keyring->releaseLookups();

    ASSERT_TRUE(waitFor([&] { return keyring->saves == 2; }, 30'000));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(keyring->stored, pairing_vectors::credentials);
    EXPECT_EQ(sync.driver().env().at("QUANDREL_BUCKET"), "quandrel-box");
}

// ---- Review. ----

TEST_F(ControllerActions, ReviewItemsListQuarantinedFilesFirstAndHeldOnesOnce)
{
    writeFile(file("inbox", "a.pdf"), "a");
    writeFile(file("inbox", "c.txt"), "c");
    bucket->putObject("quarantine/c.txt", "c");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    bucket->deleteObject("quarantine/c.txt"); // c.txt stays held on this machine only
    bucket->putObject("quarantine/a.pdf", "quarantined a");
    bucket->putObject("quarantine/a.pdf.reason.json", R"({"reason":"signature-invalid","message":"bad signature"})");
    bucket->putObject("quarantine/b.pdf", "bb");
    sync.syncNow();
    ASSERT_TRUE(waitIdle());

    const std::vector<ReviewItem> items = sync.reviewItems();
    ASSERT_EQ(items.size(), 3U);
    EXPECT_EQ(items[0].name, QStringLiteral("a.pdf"));
    EXPECT_TRUE(items[0].remote);
    EXPECT_EQ(items[0].size, 13);
    EXPECT_EQ(items[1].name, QStringLiteral("b.pdf"));
    EXPECT_TRUE(items[1].remote);
    EXPECT_EQ(items[2], (ReviewItem{QStringLiteral("c.txt"), QStringLiteral("Inbox copy still on this computer"),
                                    std::nullopt, false}));
}

TEST_F(ControllerActions, DeletingARowRemovesItAtOnceAndAFailureBringsItBack)
{
    bucket->putObject("quarantine/q.pdf", "q");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(sync.quarantineItems().size(), 1U);

    RequestLatch latch;
    holdRequests(
        latch, [](const InMemoryS3::Request& request) { return request.method == "DELETE"; }, Fault::withStatus(500));
    sync.deleteReviewItem(QStringLiteral("q.pdf"));
    EXPECT_TRUE(sync.quarantineItems().empty());
    EXPECT_TRUE(sync.reviewItems().empty());
    ASSERT_TRUE(waitFor([&] { return latch.blocked() == 1; }));
    latch.release();

    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::error);
    EXPECT_TRUE(sync.lastError().has_value());
    ASSERT_EQ(sync.quarantineItems().size(), 1U);
    EXPECT_EQ(sync.quarantineItems().front().name, "q.pdf");
}

TEST_F(ControllerActions, ARowBeingDeletedStaysAwayWhenAPassEndsBeforeTheDeletionRuns)
{
    bucket->putObject("quarantine/q.pdf", "q");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());

    RequestLatch passLatch;
    RequestLatch deleteLatch;
    bucket->setFaultHook([&](const InMemoryS3::Request& request) -> std::optional<Fault> {
        if (request.method == "PUT")
            passLatch.block();
        if (request.method == "DELETE")
            deleteLatch.block();
        return std::nullopt;
    });
    writeFile(file("inbox", "new.txt"), "n");
    sync.syncNow();
    ASSERT_TRUE(waitFor([&] { return passLatch.blocked() == 1; }));
    sync.deleteReviewItem(QStringLiteral("q.pdf"));
    passLatch.release();

    ASSERT_TRUE(waitFor([&] { return deleteLatch.blocked() == 1; }));
    EXPECT_EQ(sync.status(), SyncStatus::synced); // the pass has ended and published
    EXPECT_TRUE(sync.quarantineItems().empty());
    deleteLatch.release();
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(sync.quarantineItems().empty());
    EXPECT_FALSE(bucket->contains("quarantine/q.pdf"));
}

TEST_F(ControllerActions, ApprovingAndDeletingPublishTheDriversStateOnSuccess)
{
    writeFile(file("inbox", "keep.pdf"), "k");
    bucket->putObject("quarantine/keep.pdf", "k");
    bucket->putObject("quarantine/drop.pdf", "d");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(sync.quarantineItems().size(), 2U);

    sync.approveReviewItem(QStringLiteral("keep.pdf"));
    EXPECT_EQ(sync.quarantineItems().size(), 2U); // unchanged until the approval ends
    sync.deleteReviewItem(QStringLiteral("drop.pdf"));
    ASSERT_TRUE(waitIdle());
    EXPECT_TRUE(sync.quarantineItems().empty());
    EXPECT_TRUE(sync.heldInboxNames().isEmpty());
    EXPECT_TRUE(bucket->contains("inbox/keep.pdf"));
    EXPECT_FALSE(bucket->contains("quarantine/drop.pdf"));
    EXPECT_NE(sync.status(), SyncStatus::error);
}

TEST_F(ControllerActions, AnApprovalAskedForAgainWhileItRunsUploadsTheFileOnce)
{
    writeFile(file("inbox", "keep.pdf"), "k");
    bucket->putObject("quarantine/keep.pdf", "k");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    const QString name = QStringLiteral("keep.pdf");
    const auto isUpload = [](const InMemoryS3::Request& request) {
        return request.method == "PUT" && request.key == "inbox/keep.pdf";
    };
    RequestLatch latch;
    holdRequests(latch, isUpload);
    int changes = 0;
    QObject::connect(&sync, &SyncController::changed, [&changes] { ++changes; });

    EXPECT_FALSE(sync.approvalInFlight(name));
    sync.approveReviewItem(name);
    EXPECT_TRUE(sync.approvalInFlight(name));
    EXPECT_GT(changes, 0) << "the rows learn at once that the approval runs";
    EXPECT_FALSE(sync.approvalInFlight(QStringLiteral("other.pdf")));
    // The button again, a double click's second click, the context menu: before and while the upload runs.
    sync.approveReviewItem(name);
    ASSERT_TRUE(waitFor([&] { return latch.blocked() == 1; }));
    sync.approveReviewItem(name);
    latch.release();

    ASSERT_TRUE(waitFor([&] { return !sync.approvalInFlight(name); }));
    ASSERT_TRUE(waitIdle()); // a second approval queued behind the first would hold the gate still
    const auto requests = bucket->requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), isUpload), 1);
    EXPECT_TRUE(sync.quarantineItems().empty());
    EXPECT_NE(sync.status(), SyncStatus::error);
}

TEST_F(ControllerActions, AFailedApprovalIsReportedAndKeepsTheRow)
{
    bucket->putObject("quarantine/q.pdf", "q");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    bucket->setFaultHook([](const InMemoryS3::Request& request) -> std::optional<Fault> {
        if (request.method == "PUT")
            return Fault::withStatus(403);
        return std::nullopt;
    });
    bucket->deleteObject("quarantine/q.pdf"); // the approval cannot fetch it either

    sync.approveReviewItem(QStringLiteral("q.pdf"));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::error);
    EXPECT_TRUE(sync.lastError().has_value());
    EXPECT_EQ(sync.quarantineItems().size(), 1U);
    // Ended, though failed: the row's Approve may be tried again.
    EXPECT_FALSE(sync.approvalInFlight(QStringLiteral("q.pdf")));
}

// ---- Settings. ----

TEST_F(ControllerActions, LaunchAtLoginReadsBackTheStateAndReportsAFailureOnlyAsDetail)
{
    SyncController& sync = controller();
    EXPECT_FALSE(sync.launchAtLogin());
    sync.setLaunchAtLogin(true);
    EXPECT_TRUE(sync.launchAtLogin());

    loginItem->failure = "the autostart folder is read-only";
    sync.setLaunchAtLogin(false);
    EXPECT_TRUE(sync.launchAtLogin());
    EXPECT_EQ(sync.lastErrorDetail(), QStringLiteral("the autostart folder is read-only"));
    EXPECT_FALSE(sync.lastError().has_value());
    EXPECT_EQ(sync.status(), SyncStatus::offline);
    EXPECT_EQ(readFile(logFilePath()), "Launch at login: the autostart folder is read-only\n");

    loginItem->failure.reset();
    loginItem->needsApproval = true;
    sync.setLaunchAtLogin(true);
    EXPECT_FALSE(sync.launchAtLogin());
}

TEST_F(ControllerActions, MissingSeamsSkipTheirSteps)
{
    SyncController sync(ControllerPlatform{}, options());
    sync.start();
    EXPECT_FALSE(sync.launchAtLogin());
    sync.setLaunchAtLogin(true);
    EXPECT_FALSE(sync.launchAtLogin());
    EXPECT_EQ(sync.screenshotShortcutLabel(), QStringLiteral("Ctrl+Shift+4"));
    sync.resetScreenshotShortcut();
    EXPECT_EQ(sync.screenshotShortcutLabel(), QStringLiteral("Ctrl+Shift+4"));
    writeFile(logFilePath(), "line\n");
    sync.openLogFile();
    sync.openAcknowledgements();

    sync.requestScreenshot();
    ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }));
    EXPECT_NE(sync.lastErrorDetail()->indexOf(QStringLiteral("X11")), -1);
}

TEST_F(ControllerActions, TheEncryptionSwitchSetsTheDriversFlag)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    EXPECT_FALSE(sync.driver().encryptionEnabled());
    sync.setEncryptionEnabled(true);
    sync.applyEncryptionSetting(); // the keyring cannot be reached: ignored
    EXPECT_TRUE(sync.driver().encryptionEnabled());
    EXPECT_EQ(sync.status(), SyncStatus::synced);
}

TEST_F(ControllerActions, ReloadingSettingsFetchesTheAllowlistAndAFailedFetchClearsIt)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    bucket->putObject(".quandrel/allowlist.json", R"({"version": 1, "allowedDevices": [], "allowedEmailSenders": [],
        "allowedExtensions": ["*"], "maxSizeBytes": 10, "encryption": false})");
    loginItem->enabled = true;
    sync.reloadSettings();
    ASSERT_TRUE(waitFor([&] { return sync.launchAtLogin(); }));
    EXPECT_TRUE(sync.allowlist().has_value());

    bucket->deleteObject(".quandrel/allowlist.json");
    loginItem->enabled = false;
    sync.reloadSettings();
    ASSERT_TRUE(waitFor([&] { return !sync.launchAtLogin(); }));
    EXPECT_FALSE(sync.allowlist().has_value());
}

TEST_F(ControllerActions, TheSidebarHintStaysDismissed)
{
    controller().start();
    EXPECT_TRUE(controller().showSidebarHint());
    controller().dismissSidebarHint();
    EXPECT_FALSE(controller().showSidebarHint());
    EXPECT_TRUE(QSettings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"))
                    .value(QStringLiteral("quandrel.dismissedSidebarHint"))
                    .toBool());
    destroyController();
    controller().start();
    EXPECT_FALSE(controller().showSidebarHint());
}

TEST_F(ControllerActions, ResettingTheShortcutRegistersTheDefaultAgain)
{
    SyncController& sync = controller();
    sync.start();
    EXPECT_EQ(sync.screenshotShortcutLabel(), QStringLiteral("Alt+Super+S"));
    sync.resetScreenshotShortcut();
    EXPECT_EQ(shortcut->resets, 1);
    EXPECT_EQ(shortcut->registrations, 2);
    EXPECT_EQ(sync.screenshotShortcutLabel(), QStringLiteral("Ctrl+Shift+4"));
}

// ---- Screenshots. ----

TEST_F(ControllerActions, ACancelledCaptureChangesNothingAndFreesTheShortcut)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    screenshot->captureFailure = std::make_exception_ptr(ScreenshotCaptureError::cancelled());
    shortcut->handler();
    ASSERT_TRUE(waitFor([&] { return screenshot->captures == 1; }));
    QTest::qWait(20);
    EXPECT_EQ(sync.status(), SyncStatus::synced);
    EXPECT_FALSE(sync.lastError().has_value());
    EXPECT_FALSE(sync.lastErrorDetail().has_value());
    shortcut->handler(); // not busy any more
    ASSERT_TRUE(waitFor([&] { return screenshot->captures == 2; }));
}

TEST_F(ControllerActions, ACaptureFailureIsReported)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    screenshot->captureFailure = std::make_exception_ptr(ScreenshotCaptureError::permission());
    sync.requestScreenshot();
    ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }));
    // X11 has no capture permission to allow: the menu points at the details, which say what happened.
    EXPECT_EQ(sync.lastError(), QStringLiteral("Couldn't sync. See Details…"));
    EXPECT_EQ(sync.lastErrorDetail(), QString::fromUtf8(ScreenshotCaptureError::permission().what()));
}

TEST_F(ControllerActions, ACancelledNoteRemovesTheCapture)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    screenshot->note.reset();
    sync.requestScreenshot();
    ASSERT_TRUE(waitFor([&] { return screenshot->asked.size() == 1; }));
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(screenshot->lastCapture); }));
    EXPECT_EQ(sync.status(), SyncStatus::synced);
    EXPECT_TRUE(bucket->keys("inbox/screenshots/").empty());
}

TEST_F(ControllerActions, AnUploadedScreenshotIsPublishedAndAFailedOneStaysOnlyInTheArchive)
{
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    sync.requestScreenshot();
    sync.requestScreenshot(); // busy: ignored
    ASSERT_TRUE(waitFor([&] { return !bucket->keys("inbox/screenshots/").empty(); }));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(screenshot->dismissals, 1);
    EXPECT_FALSE(std::filesystem::exists(screenshot->lastCapture));
    const auto keys = bucket->keys("inbox/screenshots/");
    ASSERT_EQ(keys.size(), 1U);
    EXPECT_TRUE(keys.front().ends_with(".png"));
    ASSERT_FALSE(sync.recentActivity().empty());
    EXPECT_EQ("inbox/screenshots/" + sync.recentActivity().front().name, keys.front());

    bucket->setFaultHook([](const InMemoryS3::Request& request) -> std::optional<Fault> {
        if (request.method == "PUT")
            return Fault::withStatus(403);
        return std::nullopt;
    });
    sync.requestScreenshot(); // within the same second: the same name
    ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }));
    EXPECT_EQ(sync.lastError(), QStringLiteral("Couldn't reach your Quandrel folder"));
    // The temporary file (in memory) is gone; the capture is kept in the archive, beside the first.
    EXPECT_FALSE(std::filesystem::exists(screenshot->lastCapture));
    const std::string first = std::filesystem::path(keys.front()).filename().string();
    const std::string second = first.substr(0, first.size() - 4) + "-2.png";
    const auto archive = root() / "archive/screenshots";
    EXPECT_EQ(namesIn(archive), (std::set<std::string>{first, second}));
    EXPECT_EQ(readFile(archive / first), "PNG bytes 1");
    EXPECT_EQ(readFile(archive / second), "PNG bytes 2");
}

TEST_F(ControllerActions, AScreenshotWhoseArchiveCopyFailsKeepsItsOnlyFileAndSaysSo)
{
    // Before the start, so that the pass it causes is over before the flow begins.
    writeFile(root() / "archive/screenshots", "a file where the folder belongs");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    sync.requestScreenshot();
    ASSERT_TRUE(waitFor([&] { return sync.status() == SyncStatus::error; }));
    EXPECT_EQ(readFile(screenshot->lastCapture), "PNG bytes 1");
    EXPECT_TRUE(bucket->keys("inbox/screenshots/").empty());
}

// Two captures an hour apart at the end of summer time share their local time: the second is kept beside the
// first, in the archive and in the bucket, and replaces neither.
TEST_F(ControllerActions, ACaptureNeverReplacesAnEarlierOneOfTheSameName)
{
    const QByteArray oldTz = qgetenv("TZ");
    qputenv("TZ", "Europe/Berlin");
    ::tzset();
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    const auto utc = [](int hour, int minute) {
        const QDateTime time(QDate(2025, 10, 26), QTime(hour, minute), QTimeZone::utc());
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
    };
    for (const auto& at : {utc(0, 30), utc(1, 30)}) {
        setControllerTime(at);
        const std::size_t before = bucket->keys("inbox/screenshots/").size();
        sync.requestScreenshot();
        ASSERT_TRUE(waitFor([&] { return bucket->keys("inbox/screenshots/").size() == before + 1; }));
        ASSERT_TRUE(waitIdle());
    }
    oldTz.isNull() ? qunsetenv("TZ") : qputenv("TZ", oldTz);
    ::tzset();

    EXPECT_EQ(bucket->keys("inbox/screenshots/"),
              (std::vector<std::string>{"inbox/screenshots/2025-10-26-023000-2.png",
                                        "inbox/screenshots/2025-10-26-023000.png"}));
    EXPECT_EQ(toString(bucket->object("inbox/screenshots/2025-10-26-023000.png")->data), "PNG bytes 1");
    EXPECT_EQ(toString(bucket->object("inbox/screenshots/2025-10-26-023000-2.png")->data), "PNG bytes 2");
    const auto archive = root() / "archive/screenshots";
    EXPECT_EQ(readFile(archive / "2025-10-26-023000.png"), "PNG bytes 1");
    EXPECT_EQ(readFile(archive / "2025-10-26-023000-2.png"), "PNG bytes 2");
    EXPECT_EQ(sync.recentActivity().front().name, "2025-10-26-023000-2.png");
    EXPECT_NE(sync.status(), SyncStatus::error);
}

// Captures live in memory: what an earlier run left is cleared at start, and a quit ends the flow and clears
// the folder once nothing of the flow runs any more.
TEST_F(ControllerActions, StartAndShutdownClearTheCaptureFolderAndShutdownEndsTheScreenshotFlow)
{
    SyncController& sync = controller();
    EXPECT_EQ(screenshot->leftoverSweeps, 0);
    sync.start();
    EXPECT_EQ(screenshot->leftoverSweeps, 1);
    EXPECT_EQ(screenshot->cancels, 0);
    sync.shutdown();
    EXPECT_EQ(screenshot->cancels, 1);
    EXPECT_EQ(screenshot->leftoverSweeps, 2);
    sync.requestScreenshot(); // refused once quitting
    QCoreApplication::processEvents();
    EXPECT_EQ(screenshot->captures, 0);
}

// A capture the user sent before quitting, either still waiting for its turn at the driver or with its upload cut
// off by the quit, is kept in the archive with its note, and the next start sends it: it arrives once, as the flow
// would have sent it.
TEST_F(ControllerActions, ACaptureSentJustBeforeAQuitArrivesOnceAfterTheNextStart)
{
    for (const bool uploadStarted : {false, true}) {
        SCOPED_TRACE(uploadStarted ? "quit during its upload" : "quit while it waits for its turn");
        bucket->clear();
        std::filesystem::remove_all(root());
        std::filesystem::remove_all(stateFolder());
        cancellation = std::make_shared<CancellationToken>();
        screenshot->captures = 0;
        SyncController& sync = startPaired();
        ASSERT_TRUE(waitIdle());
        RequestLatch latch;
        if (uploadStarted) {
            // The upload is under way when the quit comes, and the quit cuts it off.
            holdRequests(
                latch, [](const InMemoryS3::Request& r) { return r.method == "PUT"; }, Fault::transport());
        } else {
            // A pass holds the driver; the screenshot's upload has to wait behind it.
            holdRequests(latch, [](const InMemoryS3::Request& r) { return r.method == "GET" && !r.key; });
            sync.syncNow();
            ASSERT_TRUE(waitFor([&] { return latch.blocked() > 0; }));
        }
        sync.requestScreenshot();
        ASSERT_TRUE(waitFor([&] { return screenshot->captures == 1; }));
        if (uploadStarted)
            ASSERT_TRUE(waitFor([&] { return latch.blocked() > 0; }));
        else
            QCoreApplication::processEvents(); // the flow now waits for its turn

        std::thread release([&] {
            while (!cancellation->isCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            latch.release();
        });
        sync.shutdown();
        release.join();
        destroyController();
        bucket->setFaultHook({});
        const auto archive = root() / "archive/screenshots";
        ASSERT_EQ(namesIn(archive).size(), 1U);
        const std::string name = *namesIn(archive).begin();
        EXPECT_TRUE(bucket->keys("inbox/screenshots/").empty());

        cancellation = std::make_shared<CancellationToken>();
        startPaired();
        ASSERT_TRUE(waitFor([&] { return bucket->contains("inbox/screenshots/" + name); }));
        ASSERT_TRUE(waitIdle());
        const auto object = bucket->object("inbox/screenshots/" + name);
        EXPECT_EQ(toString(object->data), "PNG bytes 1");
        EXPECT_EQ(object->metadata.at("quandrel-prompt"), PromptMeta::encode("look at this"));
        EXPECT_EQ(object->metadata.at("quandrel-source-app"), PromptMeta::encodeSourceApp("Editor"));
        EXPECT_EQ(object->metadata.at("quandrel-kind"), "screenshot");
        EXPECT_EQ(namesIn(archive), std::set<std::string>{name});
        // Sent once: later passes do not send it again.
        const auto putsOf = [&] {
            const auto requests = bucket->requests();
            return std::count_if(requests.begin(), requests.end(), [&](const InMemoryS3::Request& r) {
                return r.method == "PUT" && r.key == "inbox/screenshots/" + name;
            });
        };
        const auto puts = putsOf();
        controller().syncNow();
        ASSERT_TRUE(waitFor([&] { return passesSeen() > 0 && !controller().driverBusy(); }));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(putsOf(), puts);
        destroyController();
    }
}

// ---- Files to open. ----

TEST_F(ControllerActions, TheLogOpensOnlyWhenItExists)
{
    SyncController& sync = controller();
    sync.openLogFile();
    EXPECT_TRUE(fileOpener->opened.empty());
    appendToLogFile("something\n");
    sync.openLogFile();
    EXPECT_EQ(fileOpener->opened, std::vector<std::filesystem::path>{logFilePath()});
}

TEST_F(ControllerActions, AcknowledgementsComeFromTheirFileOrTheFixedText)
{
    SyncController& sync = controller();
    EXPECT_EQ(sync.acknowledgementsText(),
              QStringLiteral("Quandrel uses Apple system frameworks (CryptoKit, URLSession)."));
    writeFile(home() / "Acknowledgements.txt", "Qt — LGPL-3.0\n");
    EXPECT_EQ(sync.acknowledgementsText(), QStringLiteral("Qt — LGPL-3.0\n"));
    sync.openAcknowledgements();
    EXPECT_EQ(fileOpener->opened, std::vector<std::filesystem::path>{home() / "Acknowledgements.txt"});

    // Without the file, the place an installation puts it is opened all the same.
    std::filesystem::remove(home() / "Acknowledgements.txt");
    fileOpener->opened.clear();
    sync.openAcknowledgements();
    EXPECT_EQ(fileOpener->opened, std::vector<std::filesystem::path>{installedResourceFile("Acknowledgements.txt")});
    EXPECT_FALSE(sync.lastError().has_value());
}

} // namespace
} // namespace quandrel::testing
