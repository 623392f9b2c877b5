// The controller's start-up, the triggers of a pass and how passes queue, the status it shows, its one failure
// path and the glyph's wink.

#include "ControllerFixture.h"

#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/wording/ErrorCopy.h"

#include <QElapsedTimer>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quandrel::testing {
namespace {

using Fault = InMemoryS3::Fault;

// Adds nothing to ControllerTest; it gives these tests a suite name of their own. Googletest
// builds a new fixture object for each test, so faults, latches and files set through its members
// belong to one test.
class ControllerPasses : public ControllerTest {};

TEST_F(ControllerPasses, StartingTwiceSetsUpEverythingOnceAndRunsOnePass)
{
    SyncController& sync = startPaired();
    // The second call has to find the first one's work. A repeated set-up would show below as a
    // second entry in `installed`, a count of 2 or a second syncTimer child.
    sync.start();

    EXPECT_EQ(folderIcon->installed, std::vector<std::filesystem::path>{root()});
    EXPECT_EQ(dropTarget->installs, 1);
    EXPECT_EQ(shortcut->registrations, 1);
    EXPECT_EQ(sync.screenshotShortcutLabel(), QStringLiteral("Alt+Super+S"));
    EXPECT_EQ(sync.findChildren<QTimer*>(QStringLiteral("syncTimer")).size(), 1);
    // An ASSERT, since the next two lines dereference the pointer.
    ASSERT_NE(syncTimer(), nullptr);
    EXPECT_EQ(syncTimer()->interval(), 20'000);
    EXPECT_TRUE(syncTimer()->isActive());
    EXPECT_TRUE(sync.paired());
    EXPECT_TRUE(std::filesystem::is_directory(root() / "inbox"));
    EXPECT_TRUE(sync.showSidebarHint());

    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::synced);
    EXPECT_TRUE(sync.lastSync().has_value());
    // Counted after the controller has gone idle: a second pass would have queued behind the first
    // and not shown up earlier.
    EXPECT_EQ(passesSeen(), 1);
}

TEST_F(ControllerPasses, AnUnpairedStartStaysOfflineAndAChangeInTheFolderRequestsNoPass)
{
    SyncController& sync = startAndLoad();
    EXPECT_FALSE(sync.waitingForKeyring()); // no secret service at all: nothing to wait for
    EXPECT_FALSE(sync.paired());
    EXPECT_EQ(syncTimer(), nullptr);

    writeFile(file("inbox", "a.txt"), "hello");
    QTest::qWait(1500); // past the watcher's latency and debounce
    EXPECT_EQ(sync.status(), SyncStatus::offline);
    EXPECT_EQ(sync.menuStatus(), MenuStatus::offline());
    // The status alone would not settle it, as a pass that fails on the network also leaves
    // offline. An empty request count shows that no pass reached the bucket.
    EXPECT_EQ(bucket->requestCount(), 0U);
}

TEST_F(ControllerPasses, AChangeInThePairedFolderRequestsAPass)
{
    SyncController& sync = startPaired();
    // The start's own pass must be over before the file appears; otherwise that pass could upload
    // a.txt and the test would succeed without the watcher.
    ASSERT_TRUE(waitIdle());
    writeFile(file("inbox", "a.txt"), "hello");
    ASSERT_TRUE(waitFor([this] { return bucket->contains("inbox/a.txt"); }));
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::synced);
}

TEST_F(ControllerPasses, TheTimerTickRequestsAPass)
{
    startPaired();
    ASSERT_TRUE(waitIdle());
    // Read once idle, so the start's own pass is already in the number and a rise can't come from
    // it.
    const int before = passesSeen();
    // Changing the interval of a running QTimer restarts it with the new value, so the next tick
    // comes after 10 ms instead of 20 seconds.
    syncTimer()->setInterval(10);
    ASSERT_TRUE(waitFor([&] { return passesSeen() > before; }));
}

TEST_F(ControllerPasses, APassShowsItsPlannedCountWhileItRunsAndSyncedAfterwards)
{
    writeFile(file("inbox", "a.txt"), "a");
    writeFile(file("inbox", "b.txt"), "b");
    writeFile(file("inbox", "c.txt"), "c");
    RequestLatch latch;
    // In place before the start, so no upload can slip through. With each PUT held the pass can't
    // finish, which gives the test a steady moment to look at the syncing status.
    holdRequests(latch, [](const InMemoryS3::Request& request) { return request.method == "PUT"; });
    SyncController& sync = startPaired();
    EXPECT_EQ(sync.status(), SyncStatus::syncing);

    // The count comes from the plan and not from finished uploads: it reaches 3 while all three
    // PUTs are still held.
    ASSERT_TRUE(waitFor([&] { return sync.pendingFiles() == 3; }));
    EXPECT_EQ(sync.menuStatus(), MenuStatus::syncing(3));
    EXPECT_TRUE(sync.driverBusy());
    // Must come before waitIdle, as the held pass can't end without it.
    latch.release();

    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::synced);
    EXPECT_EQ(sync.menuStatus(), MenuStatus::upToDate());
    EXPECT_TRUE(sync.lastSync().has_value());
    EXPECT_EQ(sync.pendingFiles(), 3); // kept after the pass; shown only while syncing
}

TEST_F(ControllerPasses, RequestsDuringARunningPassJoinIntoOneQueuedPass)
{
    writeFile(file("inbox", "a.txt"), "a");
    RequestLatch latch;
    holdRequests(latch, [](const InMemoryS3::Request& request) { return request.method == "PUT"; });
    SyncController& sync = startPaired();
    // A blocked upload proves that the first pass is already running, so the three requests that
    // follow meet a busy driver and not a pass still to start.
    ASSERT_TRUE(waitFor([&] { return latch.blocked() == 1; }));
    sync.syncNow();
    sync.syncNow();
    sync.syncNow();
    EXPECT_EQ(passesSeen(), 1);
    latch.release();

    // Three requests during one pass make one more pass: the total goes from 1 to 2, not to 4.
    ASSERT_TRUE(waitFor([&] { return passesSeen() == 2; }));
    ASSERT_TRUE(waitIdle());
    // Gives a wrongly queued third pass time to start before the count is checked again.
    QTest::qWait(50);
    EXPECT_EQ(passesSeen(), 2);
    EXPECT_EQ(sync.status(), SyncStatus::synced);
}

TEST_F(ControllerPasses, APassRequestedDuringAnApprovalWaitsAndShowsSyncingOnlyOnceItRuns)
{
    // The first pass lists this object as a review item, which gives the approval something to act
    // on.
    bucket->putObject("quarantine/q.pdf", "held bytes");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(sync.quarantineItems().size(), 1U);

    RequestLatch latch;
    // Holds just the approval's write of the file into the inbox, so the driver is busy with
    // something that is not a pass.
    holdRequests(latch, [](const InMemoryS3::Request& request) {
        return request.method == "PUT" && request.key == "inbox/q.pdf";
    });
    sync.approveReviewItem(QStringLiteral("q.pdf"));
    ASSERT_TRUE(waitFor([&] { return latch.blocked() == 1; }));
    sync.syncNow();
    // The requested pass is still waiting behind the approval, so the status keeps the last pass's
    // result although the driver is busy.
    EXPECT_EQ(sync.status(), SyncStatus::synced);
    EXPECT_TRUE(sync.driverBusy());
    // Taken while the approval is held, so both passes that follow the release are counted from
    // here.
    const int before = passesSeen();
    latch.release();

    ASSERT_TRUE(waitFor([&] { return passesSeen() == before + 2; })); // the approval's own pass, then ours
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::synced);
    EXPECT_TRUE(sync.quarantineItems().empty());
}

// The same refused upload is read in two ways. After a network failure the status stays offline
// until a pass succeeds; after a success it becomes an error. The modes run in this order to show
// both: network, refusedUpload, none, refusedUpload.
TEST_F(ControllerPasses, OfflineLastsUntilAPassSucceeds)
{
    writeFile(file("inbox", "a.txt"), "a");
    enum class Mode { network, refusedUpload, none };
    // Atomic because the hook reads it on the thread that makes the requests while the test
    // changes it on the main thread.
    std::atomic<Mode> mode{Mode::network};
    bucket->setFaultHook([&mode](const InMemoryS3::Request& request) -> std::optional<Fault> {
        if (mode == Mode::network)
            return Fault::transport();
        if (mode == Mode::refusedUpload && request.method == "PUT")
            return Fault::withStatus(403);
        return std::nullopt;
    });
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::offline);
    EXPECT_EQ(sync.menuStatus(), MenuStatus::offline());
    EXPECT_TRUE(sync.lastError().has_value());

    // The bucket answers again, but the upload is refused with 403, so the pass still fails and
    // offline stays.
    mode = Mode::refusedUpload;
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::offline);

    mode = Mode::none;
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::synced);
    EXPECT_FALSE(sync.lastError().has_value());
    EXPECT_FALSE(sync.lastErrorDetail().has_value());

    // a.txt went up in the successful pass, so a new file is needed for a PUT that can be refused.
    writeFile(file("inbox", "b.txt"), "b");
    mode = Mode::refusedUpload;
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::error);
    EXPECT_EQ(sync.menuStatus(), MenuStatus::needsAttention());
}

// One file that keeps failing must not freeze the menu: the pass saves and publishes everything else, names the
// file, and after an offline pass still shows offline.
TEST_F(ControllerPasses, APassPastOneFilesFailurePublishesItsListsAndNamesTheFile)
{
    writeFile(file("inbox", "bad.txt"), "bad");
    writeFile(file("inbox", "good.txt"), "good");
    bucket->putObject("quarantine/held.txt", "held");
    // Four results, because their later removal has to exceed the number of local deletions that a
    // pass makes without asking.
    for (const char* name : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"})
        bucket->putObject(std::string("outbox/") + name, "result");
    enum class Mode { network, badFile };
    std::atomic<Mode> mode{Mode::network};
    bucket->setFaultHook([&mode](const InMemoryS3::Request& request) -> std::optional<Fault> {
        // The first pass fails on the network as a whole, which sets the offline status that the
        // later passes must keep.
        if (mode == Mode::network)
            return Fault::transport();
        // From the second mode on a single key is refused; good.txt, the quarantine listing and
        // the outbox downloads go through.
        if (request.method == "PUT" && request.key == "inbox/bad.txt")
            return Fault::withStatus(400);
        return std::nullopt;
    });
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    ASSERT_EQ(sync.status(), SyncStatus::offline);
    EXPECT_TRUE(sync.quarantineItems().empty());

    mode = Mode::badFile;
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.status(), SyncStatus::offline) << "no pass has succeeded since the network failed";
    // The short message is the one for the failing file.
    ASSERT_TRUE(sync.lastErrorDetail().has_value());
    // Rebuilt from the current detail on each call, so it can check the message after both failing
    // passes. It ties lastError to the detail and to the name bad.txt.
    const auto messageForBadFile = [&] {
        return QString::fromStdString(ErrorCopy::message(sync.lastErrorDetail()->toStdString(), "bad.txt"));
    };
    EXPECT_EQ(sync.lastError(), messageForBadFile());
    ASSERT_EQ(sync.quarantineItems().size(), 1U);
    EXPECT_EQ(sync.quarantineItems().front().name, "held.txt");
    EXPECT_TRUE(std::ranges::any_of(sync.recentActivity(),
                                    [](const ActivityEvent& event) { return event.name == "good.txt"; }));
    // Publishing its lists does not make the pass a success: with bad.txt refused, no sync time is
    // recorded.
    EXPECT_FALSE(sync.lastSync().has_value());

    // The bot removes its results; the next pass, failing on bad.txt again, still asks about them.
    for (const char* name : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"})
        bucket->deleteObject(std::string("outbox/") + name);
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    // Four pending names show two things: the failing pass before had downloaded and recorded the
    // results, and this one still compared them with the bucket.
    EXPECT_EQ(sync.pendingTrash().size(), 4);
    EXPECT_EQ(sync.lastError(), messageForBadFile());
}

TEST_F(ControllerPasses, AFailedUploadReportsTheFailingFileAndLogsTheFullText)
{
    writeFile(file("inbox", "report.pdf"), "pdf");
    bucket->setFaultHook([](const InMemoryS3::Request& request) -> std::optional<Fault> {
        // Thrown here instead of returned as a Fault, so the error carries a known text without
        // the file's name.
        if (request.method == "PUT")
            throw HttpTransportError("Connection reset by peer");
        return std::nullopt;
    });
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());

    EXPECT_EQ(sync.status(), SyncStatus::offline);
    ASSERT_TRUE(sync.lastErrorDetail().has_value());
    ASSERT_TRUE(sync.lastError().has_value());
    const std::string detail = sync.lastErrorDetail()->toStdString();
    // The name comes from the failed operation: the error's own text does not mention it.
    EXPECT_EQ(detail.find("report.pdf"), std::string::npos);
    EXPECT_EQ(sync.lastError(), QStringLiteral("Couldn't upload report.pdf – check connection"));
    // The log gets the detail as a line of its own, while the menu gets the short sentence.
    EXPECT_NE(readFile(logFilePath()).find(detail + "\n"), std::string::npos);
}

TEST_F(ControllerPasses, ReportLeavesTheStatusToItsCaller)
{
    // Never started, so the status is still the initial one and a change could come from report()
    // alone.
    SyncController& sync = controller();
    sync.report(std::make_exception_ptr(std::runtime_error("The request timed out.")));
    EXPECT_EQ(sync.status(), SyncStatus::offline);
    // No operation on a file is attached to this error, so the message speaks of the sync as a
    // whole and names no file.
    EXPECT_EQ(sync.lastError(), QStringLiteral("Couldn't sync – check connection"));
    EXPECT_EQ(sync.lastErrorDetail(), QStringLiteral("The request timed out."));
    EXPECT_EQ(readFile(logFilePath()), "The request timed out.\n");
}

// ---- What the menu shows after a pass. ----

TEST_F(ControllerPasses, HeldInboxNamesAloneAreUpToDateButAPendingTrashNeedsAttention)
{
    // c.txt is quarantined while a local copy exists, so it is held; the bot then drops the quarantined copy.
    writeFile(file("inbox", "c.txt"), "c");
    bucket->putObject("quarantine/c.txt", "c");
    for (const char* name : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"})
        bucket->putObject(std::string("outbox/") + name, "result");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    // The quarantined copy is what asks for attention here; once it is gone, the held name c.txt
    // does not.
    EXPECT_EQ(sync.menuStatus(), MenuStatus::needsAttention());

    bucket->deleteObject("quarantine/c.txt");
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.heldInboxNames(), QStringList{QStringLiteral("c.txt")});
    EXPECT_TRUE(sync.quarantineItems().empty());
    EXPECT_EQ(sync.menuStatus(), MenuStatus::upToDate());

    // The bot removes four results: more local deletions than the threshold wait for the user.
    for (const char* name : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"})
        bucket->deleteObject(std::string("outbox/") + name);
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(sync.pendingTrash().size(), 4);
    EXPECT_EQ(sync.menuStatus(), MenuStatus::needsAttention());

    // Keeping acts at once, without a wait: the list is empty on return and the local files stay.
    sync.keepPendingTrashFiles(sync.pendingTrash());
    EXPECT_TRUE(sync.pendingTrash().isEmpty());
    EXPECT_EQ(sync.menuStatus(), MenuStatus::upToDate());
    EXPECT_TRUE(std::filesystem::exists(file("outbox", "r1.txt")));

    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    // Keeping is not remembered. The results are still missing from the bucket, so the next pass
    // asks about the same four again.
    ASSERT_EQ(sync.pendingTrash().size(), 4);
    sync.confirmPendingTrash(sync.pendingTrash());
    // The moves run on the worker; the list empties once they are done.
    ASSERT_TRUE(waitFor([&] { return sync.pendingTrash().isEmpty(); }));
    EXPECT_FALSE(std::filesystem::exists(file("outbox", "r1.txt")));
    EXPECT_EQ(trash->trashed().size(), 4U);
}

// The Trash rows wait behind a running pass. When it leaves the list the user saw, they act on it; when it
// changed the list, they act on nothing and the new list shows.
enum class TrashRow { confirm, keep };
// One click on a Trash row during a pass: which row, whether r5.txt vanishes from the bucket
// meanwhile, and how many names are then pending and files trashed. `name` becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct TrashRowCase {
    const char* name;
    TrashRow row;
    bool botRemovesAnother;
    int pendingAfter;
    std::size_t trashedAfter;
};

class TrashRowsDuringAPass : public ControllerTest, public ::testing::WithParamInterface<TrashRowCase> {};

TEST_P(TrashRowsDuringAPass, ActOnTheListShownOrShowTheNewOne)
{
    const TrashRowCase& c = GetParam();
    for (const char* name : {"r1.txt", "r2.txt", "r3.txt", "r4.txt", "r5.txt"})
        bucket->putObject(std::string("outbox/") + name, "result");
    SyncController& sync = startPaired();
    ASSERT_TRUE(waitIdle());
    for (const char* name : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"})
        bucket->deleteObject(std::string("outbox/") + name);
    sync.syncNow();
    ASSERT_TRUE(waitIdle());
    // A copy from before the held pass: the list the user clicked on, even if that pass publishes
    // another.
    const QStringList shown = sync.pendingTrash();
    ASSERT_EQ(shown.size(), 4);

    // A pass holds the driver when the user clicks; the bot removes one more result meanwhile, or nothing.
    RequestLatch latch;
    // Holds the listing of outbox/, so the bot's removal of r5.txt is settled before the pass
    // learns what is there.
    holdRequests(latch, [](const InMemoryS3::Request& request) {
        const auto prefix = request.query.find("prefix");
        return request.method == "GET" && prefix != request.query.end() && prefix->second == "outbox/";
    });
    sync.syncNow();
    ASSERT_TRUE(waitFor([&] { return latch.blocked() > 0; }));
    if (c.botRemovesAnother)
        bucket->deleteObject("outbox/r5.txt");
    // Called while the pass is held, so neither row can act yet. Each hands over `shown`, which is
    // compared with the list the pass leaves.
    if (c.row == TrashRow::confirm)
        sync.confirmPendingTrash(shown);
    else
        sync.keepPendingTrashFiles(shown);
    latch.release();
    ASSERT_TRUE(waitFor([&] { return !sync.driverBusy() && sync.status() != SyncStatus::syncing; }));

    // With r5.txt gone too, the new list has 5 names and differs from the 4 shown, so even a
    // confirm trashes nothing. Unchanged, the list empties, and a confirm trashes its 4 files.
    EXPECT_EQ(sync.pendingTrash().size(), c.pendingAfter);
    EXPECT_EQ(trash->trashed().size(), c.trashedAfter);
    EXPECT_TRUE(std::filesystem::exists(file("outbox", "r5.txt"))) << "never shown, never trashed";
}

INSTANTIATE_TEST_SUITE_P(Cases, TrashRowsDuringAPass,
                         ::testing::Values(TrashRowCase{"ConfirmListUnchanged", TrashRow::confirm, false, 0, 4},
                                           TrashRowCase{"KeepListUnchanged", TrashRow::keep, false, 0, 0},
                                           TrashRowCase{"ConfirmListGrew", TrashRow::confirm, true, 5, 0},
                                           TrashRowCase{"KeepListGrew", TrashRow::keep, true, 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The wink. ----

TEST_F(ControllerPasses, AFreshUploadWinksOnceAndAnOldOneNever)
{
    // `ageSeconds` is how far the controller's clock runs ahead of the driver's, and so how old
    // the upload looks. At 10 it winks, at 15 it no longer does; at -5 the upload seems to lie in
    // the future and still winks.
    struct Case {
        double ageSeconds;
        bool winks;
    };
    for (const Case& c : {Case{10.0, true}, Case{15.0, false}, Case{-5.0, true}}) {
        SCOPED_TRACE(c.ageSeconds);
        // The old controller goes first, so nothing is still using the bucket and the folders when
        // they are emptied. Without a saved state the next start uploads a.txt as new.
        destroyController();
        // Destroying a controller cancels its token; each case starts with a new one, as a new run would.
        cancellation = std::make_shared<CancellationToken>();
        bucket->clear();
        std::filesystem::remove_all(stateFolder());
        std::filesystem::remove_all(root());
        writeFile(file("inbox", "a.txt"), "a");
        setControllerSecondsAfterDriver(c.ageSeconds);
        // Created before startPaired, so the connection below is in place when the pass publishes
        // its upload.
        SyncController& sync = controller();
        bool winked = false;
        // The wink ends by itself, perhaps before waitIdle returns, so the flag remembers that it
        // was seen at any change.
        QObject::connect(&sync, &SyncController::changed, [&] { winked = winked || sync.menuWink(); });
        startPaired();
        ASSERT_TRUE(waitIdle());
        ASSERT_FALSE(sync.recentActivity().empty());
        EXPECT_EQ(winked, c.winks);
        if (c.winks) {
            // The first wink must be over, or the check after the second publish could not tell a
            // new wink from the old one.
            ASSERT_TRUE(waitFor([&] { return !sync.menuWink(); }));
            sync.publishDriverState(); // the same event again
            EXPECT_FALSE(sync.menuWink());
        }
    }
}

TEST_F(ControllerPasses, ASecondWinkKeepsTheGlyphWinkingForItsFullTime)
{
    SyncController& sync = controller();
    sync.wink();
    EXPECT_TRUE(sync.menuWink());
    QTest::qWait(300);
    sync.wink();
    QElapsedTimer sinceSecond;
    // Started right after the second call, so the 300 ms of the first wink do not count towards
    // the bound.
    sinceSecond.start();
    ASSERT_TRUE(waitFor([&] { return !sync.menuWink(); }, 5000));
    // Timers never fire early, so this holds however loaded the machine is.
    EXPECT_GE(sinceSecond.elapsed(), 695);
}

// ---- Weak references and quitting. ----

TEST_F(ControllerPasses, CallbacksAfterTheControllerIsGoneDoNothing)
{
    controller().start();
    const auto dropped = home() / "dropped.txt";
    writeFile(dropped, "x");
    // Copies, so the callbacks can still be called once the controller that registered them is
    // destroyed.
    auto dropHandler = dropTarget->handler;
    auto shortcutHandler = shortcut->handler;
    ASSERT_TRUE(dropHandler && shortcutHandler);
    destroyController();

    dropHandler({fileUrl(dropped)});
    shortcutHandler();
    // Runs the event loop, so anything the two calls might have posted would take effect before
    // the checks.
    QTest::qWait(50);
    EXPECT_FALSE(std::filesystem::exists(file("inbox", "dropped.txt")));
    EXPECT_EQ(screenshot->dismissals, 0);
}

TEST_F(ControllerPasses, QuitDuringALongTransferEndsPromptlyAndLeavesTheStateFileWhole)
{
    // A first pass writes the state file; the next one hangs in an upload that only the quit can end.
    startPaired();
    ASSERT_TRUE(waitIdle());
    const std::string savedState = readFile(stateFolder() / "sync-state.json");
    ASSERT_FALSE(savedState.empty());

    // The hook keeps its own shared pointer to the token, which destroying the controller cancels,
    // so the token is still alive while the upload waits on it.
    auto token = cancellation;
    std::atomic<bool> entered{false};
    bucket->setFaultHook([token, &entered](const InMemoryS3::Request& request) -> std::optional<Fault> {
        if (request.method == "PUT") {
            entered = true;
            // Returns as soon as the token is cancelled. Had the quit not cancelled it, the upload
            // would hang for ten minutes and exceed the 5-second bound.
            token->waitFor(std::chrono::minutes(10));
            return Fault::transport();
        }
        return std::nullopt;
    });
    writeFile(file("inbox", "big.bin"), std::string(1 << 20, 'x'));
    controller().syncNow();
    // Quitting before the upload has begun would not test a transfer in progress.
    ASSERT_TRUE(waitFor([&] { return entered.load(); }));

    QElapsedTimer quitting;
    quitting.start();
    destroyController();
    EXPECT_LT(quitting.elapsed(), 5000);
    // The interrupted pass must not touch the file: its bytes are those the first pass saved, and
    // the next line shows that they are complete JSON.
    EXPECT_EQ(readFile(stateFolder() / "sync-state.json"), savedState);
    EXPECT_TRUE(nlohmann::json::accept(savedState));
}

TEST_F(ControllerPasses, QuitDuringABackOffWaitEndsPromptly)
{
    writeFile(file("inbox", "a.txt"), "a");
    std::atomic<bool> retrying{false};
    bucket->setFaultHook([&retrying](const InMemoryS3::Request& request) -> std::optional<Fault> {
        if (request.method == "PUT") {
            retrying = true;
            // A 503 is worth another try, so the client goes into its back-off wait, which the
            // sleeper below stretches to ten minutes unless the token is cancelled.
            return Fault::withStatus(503);
        }
        return std::nullopt;
    });
    SyncController::Options slow = options();
    slow.driver.client.sleeper = [](std::chrono::nanoseconds, const CancellationToken& token) {
        token.waitFor(std::chrono::minutes(10));
    };
    writeMacEnv();
    // Built here instead of through controller(), because it needs the slow sleeper in its options
    // and is shut down before it is destroyed.
    auto sync = std::make_unique<SyncController>(platform, std::move(slow));
    sync->start();
    ASSERT_TRUE(waitFor([&] { return retrying.load(); }));

    QElapsedTimer quitting;
    quitting.start();
    // Separate from the destructor, so the object is still there to show that a later syncNow
    // sends no request.
    sync->shutdown();
    EXPECT_LT(quitting.elapsed(), 5000);
    const std::size_t requests = bucket->requestCount();
    sync->syncNow(); // nothing starts after quitting
    QTest::qWait(20);
    EXPECT_EQ(bucket->requestCount(), requests);
    sync.reset();
    QTest::qWait(20); // the cancelled pass's continuation finds no controller
}

} // namespace
} // namespace quandrel::testing
