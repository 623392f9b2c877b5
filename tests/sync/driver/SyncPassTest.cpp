// Whole sync passes against the in-memory bucket.

#include "sync/DriverFixture.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/storage/S3Endpoint.h"
#include "Quandrel/sync/local/InboxImport.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <gmock/gmock.h>

namespace quandrel::testing {
namespace {

using ::testing::ElementsAre;
using Fault = InMemoryS3::Fault;

class SyncPass : public DriverTest {
protected:
    // Runs a pass and returns the operation counts its progress callback received.
    std::vector<std::int64_t> pass() {
        std::vector<std::int64_t> counts;
        driver().sync([&](std::int64_t count) { counts.push_back(count); });
        return counts;
    }

    bool stateSaved() const { return std::filesystem::exists(stateFolder() / "sync-state.json"); }

    // Fails every request for which `matches` holds.
    void failRequests(std::function<bool(const InMemoryS3::Request&)> matches, Fault fault) {
        bucket->setFaultHook([matches, fault](const InMemoryS3::Request& request) -> std::optional<Fault> {
            return matches(request) ? std::optional<Fault>(fault) : std::nullopt;
        });
    }
};

TEST_F(SyncPass, EmptyOnBothSidesSavesAndMarksReachable) {
    EXPECT_THAT(pass(), ElementsAre(0));
    EXPECT_TRUE(stateSaved());
    EXPECT_TRUE(std::filesystem::exists(stateFolder() / "activity.json"));
    EXPECT_TRUE(driver().isReachable());
}

TEST_F(SyncPass, UploadsDownloadsAndThenConverges) {
    writeFile(file("inbox", "a.pdf"), "document");
    writeFile(file("archive", "old.txt"), "old");
    bucket->putObject("outbox/result.txt", "answer");

    EXPECT_THAT(pass(), ElementsAre(3));
    EXPECT_EQ(bucket->text("inbox/a.pdf"), "document");
    EXPECT_EQ(bucket->text("archive/old.txt"), "old");
    EXPECT_EQ(readFile(file("outbox", "result.txt")), "answer");

    // The inbox upload leaves a re-upload stamp equal to this pass's scan, and no held stamp.
    EXPECT_EQ(driver().snapshot().at("reupload:inbox/a.pdf"), scanned(Folder::inbox, "a.pdf"));
    EXPECT_FALSE(driver().heldLocal().contains("a.pdf"));
    std::vector<std::pair<ActivityKind, std::string>> activity;
    for (const auto& event : driver().lastActivity()) {
        activity.emplace_back(event.kind, event.name);
    }
    // Newest first: the planner runs the inbox, then the outbox, then the archive.
    EXPECT_THAT(activity, ElementsAre(std::pair(ActivityKind::movedToDone, std::string("old.txt")),
                                      std::pair(ActivityKind::resultInOutbox, std::string("result.txt")),
                                      std::pair(ActivityKind::uploadedInbox, std::string("a.pdf"))));
    EXPECT_EQ(StorageDriver::loadActivity(), driver().lastActivity());
    EXPECT_EQ(StorageDriver::loadSyncState().files, driver().snapshot());

    EXPECT_THAT(pass(), ElementsAre(0));
}

TEST_F(SyncPass, AnInboxFileTheBotArchivedIsMovedAndNotFetchedAgain) {
    for (const bool encryption : {false, true}) {
        SCOPED_TRACE(encryption ? "encryption on" : "encryption off");
        bucket->clear();
        std::filesystem::remove_all(root());
        driver().snapshot().clear();
        driver().setEncryptionEnabled(encryption);
        writeFile(file("inbox", "scan.pdf"), std::string(200, 's'));
        EXPECT_THAT(pass(), ElementsAre(1));
        ASSERT_TRUE(bucket->renameObject("inbox/scan.pdf", "archive/scan.pdf"));

        EXPECT_THAT(pass(), ElementsAre(1));
        EXPECT_FALSE(std::filesystem::exists(file("inbox", "scan.pdf")));
        EXPECT_EQ(readFile(file("archive", "scan.pdf")), std::string(200, 's'));
        const auto fetchesBefore = requestsTo("GET", "archive/scan.pdf").size();
        EXPECT_THAT(pass(), ElementsAre(0));
        EXPECT_EQ(requestsTo("GET", "archive/scan.pdf").size(), fetchesBefore);
    }
}

TEST_F(SyncPass, LegacyDoneObjectsMoveToTheArchive) {
    bucket->putObject("done/report.pdf", "r");
    bucket->putObject("done/sub/notes.txt", "n");
    bucket->putObject("done/.keep", "");
    bucket->putObject("done/x.reason.json", "{}");
    bucket->putObject("done/folder/", "");
    failRequests([](const auto& r) { return r.method == "PUT" && r.key == "archive/notes.txt"; },
                 Fault::withStatus(500));
    pass();

    EXPECT_EQ(bucket->text("archive/report.pdf"), "r");
    EXPECT_FALSE(bucket->contains("done/report.pdf"));
    EXPECT_TRUE(bucket->contains("done/sub/notes.txt")) << "a failed copy keeps the object for the next pass";
    EXPECT_FALSE(bucket->contains("archive/notes.txt"));
    for (const char* key : {"done/.keep", "done/x.reason.json", "done/folder/"}) {
        EXPECT_TRUE(bucket->contains(key)) << key;
    }

    bucket->setFaultHook({});
    pass();
    EXPECT_EQ(bucket->text("archive/notes.txt"), "n");
    EXPECT_FALSE(bucket->contains("done/sub/notes.txt"));
    EXPECT_EQ(readFile(file("archive", "notes.txt")), "n");
}

TEST_F(SyncPass, LocalDoneFolderJoinsTheArchive) {
    writeFile(root() / "done" / "legacy.txt", "l");
    pass();
    EXPECT_EQ(readFile(file("archive", "legacy.txt")), "l");
    EXPECT_EQ(bucket->text("archive/legacy.txt"), "l");
}

TEST_F(SyncPass, QuarantineItemsWithTheirReasons) {
    bucket->putObject("quarantine/a.pdf", "aaaa");
    bucket->putObject("quarantine/a.pdf.reason.json", R"({"code":"too_large","message":"Too big."})");
    bucket->putObject("quarantine/b.pdf", "b");
    bucket->putObject("quarantine/B.pdf", "B");
    bucket->putObject("quarantine/B.pdf.reason.json", R"({"code":7,"message":"Odd code."})");
    bucket->putObject("quarantine/c.pdf", "c");
    bucket->putObject("quarantine/c.pdf.reason.json", "not JSON");
    bucket->putObject("quarantine/.keep", "");
    bucket->putObject("quarantine/", "");
    pass();

    using Item = RemoteQuarantineItem;
    EXPECT_THAT(driver().lastQuarantineItems(),
                ElementsAre(Item{"B.pdf", 1, std::nullopt, "Odd code."}, Item{"a.pdf", 4, "too_large", "Too big."},
                            Item{"b.pdf", 1, std::nullopt, std::nullopt},
                            Item{"c.pdf", 1, std::nullopt, std::nullopt}));
}

TEST_F(SyncPass, QuarantinedInboxFilesAreHeldBack) {
    writeFile(file("inbox", "a.pdf"), "held");
    writeFile(file("inbox", "z.txt"), "free");
    bucket->putObject("quarantine/a.pdf", "held");
    pass();

    EXPECT_EQ(driver().heldLocal(), (StampMap{{"a.pdf", scanned(Folder::inbox, "a.pdf")}}));
    EXPECT_THAT(driver().heldInboxNames(), ElementsAre("a.pdf"));
    EXPECT_FALSE(bucket->contains("inbox/a.pdf"));
    EXPECT_TRUE(bucket->contains("inbox/z.txt"));

    // Without the quarantine listing the held stamp still keeps the file back.
    failRequests(
        [](const auto& r) {
            return r.method == "GET" && r.hasQuery("prefix") && r.query.at("prefix") == "quarantine/";
        },
        Fault::withStatus(403));
    pass();
    EXPECT_TRUE(driver().lastQuarantineItems().empty());
    EXPECT_THAT(driver().heldInboxNames(), ElementsAre("a.pdf"));
    EXPECT_FALSE(bucket->contains("inbox/a.pdf"));
}

TEST_F(SyncPass, AFolderThatCannotBeListedEndsThePassWithoutDeleting) {
    writeFile(file("outbox", "r.txt"), "r");
    pass();
    bucket->putObject("inbox/keep.pdf", "k");
    pass();
    ASSERT_TRUE(driver().snapshot().contains("inbox/keep.pdf"));
    std::filesystem::remove(stateFolder() / "sync-state.json");

    // The inbox folder is replaced by a file: the listing fails, and nothing may conclude it is empty.
    std::filesystem::remove_all(root() / "inbox");
    writeFile(root() / "inbox", "not a folder");
    EXPECT_THROW(pass(), std::filesystem::filesystem_error);
    EXPECT_TRUE(bucket->contains("inbox/keep.pdf"));
    EXPECT_TRUE(requestsTo("DELETE").empty());
    EXPECT_FALSE(stateSaved());
    EXPECT_TRUE(driver().isReachable());
}

// A sync folder that is gone while the snapshot remembers its files (moved away, an unmounted volume, a link to
// nowhere) is no deletion of those files: the bucket keeps them and, where the folder can be made again, they
// come back down. A file the user deletes inside a folder that is there still deletes its object.
TEST_F(SyncPass, AMissingSyncFolderIsNoDeletion) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& root)> makeMissing;
        bool restored;
    };
    const std::vector<Case> cases{
        {"moved away", [](const auto& root) { std::filesystem::rename(root, root.parent_path() / "moved"); }, true},
        {"volume unmounted",
         [](const auto& root) {
             for (const char* folder : {"inbox", "outbox", "archive"}) {
                 std::filesystem::remove_all(root / folder);
             }
         },
         true},
        {"one folder gone", [](const auto& root) { std::filesystem::remove_all(root / "outbox"); }, true},
        {"dangling link",
         [](const auto& root) {
             std::filesystem::rename(root, root.parent_path() / "moved");
             std::filesystem::create_directory_symlink(root.parent_path() / "unmounted/Quandrel", root);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bucket->clear();
        std::filesystem::remove_all(root());
        std::filesystem::remove_all(home() / "moved");
        driver().snapshot().clear();
        writeFile(file("inbox", "sent.pdf"), "sent");
        writeFile(file("archive", "old.txt"), "old");
        bucket->putObject("outbox/r.txt", "result");
        pass();
        ASSERT_EQ(bucket->keys().size(), 3u);
        const auto deletesBefore = requestsTo("DELETE").size();

        c.makeMissing(root());
        if (!c.restored) {
            EXPECT_THROW(pass(), std::filesystem::filesystem_error);
            EXPECT_EQ(requestsTo("DELETE").size(), deletesBefore);
            EXPECT_EQ(bucket->keys().size(), 3u);
            continue;
        }
        pass();
        EXPECT_EQ(readFile(file("outbox", "r.txt")), "result");
        EXPECT_EQ(readFile(file("archive", "old.txt")), "old");
        EXPECT_EQ(readFile(file("inbox", "sent.pdf")), "sent");
        EXPECT_TRUE(std::filesystem::exists(file("inbox", ".keep")));
        EXPECT_THAT(pass(), ElementsAre(0));
        EXPECT_EQ(requestsTo("DELETE").size(), deletesBefore);
        EXPECT_EQ(bucket->keys().size(), 3u);

        // One file deleted by the user in a folder that is there still deletes its object.
        std::filesystem::remove(file("archive", "old.txt"));
        pass();
        EXPECT_FALSE(bucket->contains("archive/old.txt"));
        EXPECT_TRUE(bucket->contains("inbox/sent.pdf"));
    }
}

// Without the records of the last pass (the state file lost, cut off or garbled) every file present on both
// sides looks new on both: only the ones whose contents really differ become conflict copies.
TEST_F(SyncPass, LostStateMakesNoConflictCopiesOfIdenticalFiles) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& stateFile)> lose;
        bool encryption;
    };
    const std::vector<Case> cases{
        {"removed", [](const auto& state) { std::filesystem::remove(state); }, false},
        {"emptied", [](const auto& state) { writeFile(state, ""); }, false},
        {"truncated",
         [](const auto& state) {
             const std::string saved = readFile(state);
             writeFile(state, saved.substr(0, saved.size() / 2));
         },
         false},
        {"removed, encryption on", [](const auto& state) { std::filesystem::remove(state); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bucket->clear();
        std::filesystem::remove_all(root());
        driver().snapshot().clear();
        driver().setEncryptionEnabled(c.encryption);
        const auto stored = [&](const std::string& text) {
            return c.encryption ? ContentCrypt::encrypt(asBytes(text), "passphrase", "") : toBytes(text);
        };
        writeFile(file("inbox", "sent.pdf"), "sent");
        writeFile(file("archive", "old.txt"), "old");
        bucket->putObject("outbox/r.txt", stored("result"));
        pass();
        // A genuine difference that no record explains.
        writeFile(file("outbox", "both.txt"), "mine");
        bucket->putObject("outbox/both.txt", stored("theirs"));
        const auto keysBefore = bucket->keys();

        c.lose(stateFolder() / "sync-state.json");
        driver().applyEnvironment({});
        driver().setEncryptionEnabled(c.encryption);
        ASSERT_TRUE(driver().snapshot().empty());
        pass();

        EXPECT_EQ(namesIn(root() / "inbox"), std::set<std::string>{"sent.pdf"});
        EXPECT_EQ(namesIn(root() / "archive"), std::set<std::string>{"old.txt"});
        EXPECT_EQ(namesIn(root() / "outbox"),
                  (std::set<std::string>{"r.txt", "both.txt", "both.txt.conflict-1772355907"}));
        EXPECT_EQ(readFile(file("outbox", "both.txt")), "theirs");
        EXPECT_EQ(bucket->keys(), keysBefore);
        EXPECT_THAT(pass(), ElementsAre(1)) << "the conflict copy goes up";
        EXPECT_THAT(pass(), ElementsAre(0));
    }
}

// A failure that belongs to one file leaves the others to sync: the pass carries out everything else, saves what
// succeeded and then ends with that file's failure.
TEST_F(SyncPass, AFailureOfOneFileDoesNotStopTheOthers) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* failedName;
    };
    const std::vector<Case> cases{
        // Reading /proc/self/mem from its start fails (nothing is mapped there), for root as well.
        {"an inbox file that cannot be read",
         [&] { std::filesystem::create_symlink("/proc/self/mem", file("inbox", "bad.pdf")); }, "bad.pdf"},
        {"a plain result while encryption is on",
         [&] {
             driver().setEncryptionEnabled(true);
             bucket->putObject("outbox/bad.txt", "plain");
         },
         "bad.txt"},
        {"an object the server refuses",
         [&] {
             bucket->putObject("outbox/bad.txt", "refused");
             failRequests([](const auto& r) { return r.method == "GET" && r.key == "outbox/bad.txt"; },
                          Fault::withStatus(400));
         },
         "bad.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bucket->clear();
        bucket->setFaultHook({});
        std::filesystem::remove_all(root());
        std::filesystem::remove_all(stateFolder());
        driver().snapshot().clear();
        driver().setEncryptionEnabled(false);
        std::filesystem::create_directories(root() / "inbox");
        c.arrange();
        const bool encrypted = driver().encryptionEnabled();
        writeFile(file("inbox", "good.pdf"), "good");
        bucket->putObject("outbox/good.txt",
                          encrypted ? ContentCrypt::encrypt(asBytes("result"), "passphrase", "") : toBytes("result"));
        try {
            pass();
            ADD_FAILURE() << "pass succeeded";
        } catch (const SyncTransferError& error) {
            EXPECT_EQ(error.fileName(), c.failedName);
        }
        EXPECT_TRUE(bucket->contains("inbox/good.pdf"));
        EXPECT_EQ(readFile(file("outbox", "good.txt")), "result");
        const auto saved = StorageDriver::loadSyncState().files;
        EXPECT_TRUE(saved.contains("inbox/good.pdf"));
        EXPECT_TRUE(saved.contains("outbox/good.txt"));
        EXPECT_TRUE(driver().isReachable());
    }
}

// A local name that no object key can carry is not sent (the gateway would refuse it, or its key would break
// every listing without key encoding); it is named in the program log once, and the pass succeeds.
TEST_F(SyncPass, NamesNoKeyCanCarryAreLeftOutAndLoggedOnce) {
    writeFile(file("inbox", "caf\xe9.txt"), "a Latin-1 name");
    writeFile(file("inbox", "bell\x07.txt"), "a control character");
    writeFile(file("inbox", "tab\tname.txt"), "XML carries a tab");
    EXPECT_THAT(pass(), ElementsAre(1));
    EXPECT_THAT(pass(), ElementsAre(0));
    EXPECT_EQ(bucket->keys("inbox/"), std::vector<std::string>{"inbox/tab\tname.txt"});
    const std::string log = readFile(stateFolder() / "quandrel.log");
    std::size_t lines = 0;
    for (auto at = log.find("not synced"); at != std::string::npos; at = log.find("not synced", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
}

// Only a failure of the network counts as offline; one inside this process (a header the transport refuses,
// memory) does not.
TEST_F(SyncPass, FailuresInsideThisProcessAreNotOffline) {
    class Throwing : public HttpTransport {
    public:
        explicit Throwing(std::function<void()> fail) : m_fail(std::move(fail)) {}
        std::optional<HttpResponse> send(const HttpRequest&, const CancellationToken&) override {
            m_fail();
            return std::nullopt;
        }

    private:
        std::function<void()> m_fail;
    };
    const auto failureOf = [](std::function<void()> fail) {
        S3Client::Seams seams;
        seams.transport = std::make_shared<Throwing>(std::move(fail));
        seams.sleeper = [](auto, const auto&) {};
        S3Client client(*S3Endpoint::parse("http://s3.test"), "access", "secret", "quandrel", "auto", seams);
        try {
            client.request("GET", std::string("k"));
        } catch (...) {
            return std::current_exception();
        }
        return std::exception_ptr();
    };
    EXPECT_TRUE(StorageDriver::isOfflineError(failureOf([] { throw HttpTransportError("Could not connect"); })));
    EXPECT_FALSE(StorageDriver::isOfflineError(failureOf([] { throw std::invalid_argument("Invalid header"); })));
    EXPECT_FALSE(StorageDriver::isOfflineError(failureOf([] { throw std::bad_alloc(); })));
}

TEST_F(SyncPass, NoNetworkMarksTheBucketUnreachable) {
    failRequests([](const auto&) { return true; }, Fault::transport());
    try {
        pass();
        ADD_FAILURE() << "pass succeeded";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    }
    EXPECT_FALSE(driver().isReachable());
    EXPECT_FALSE(stateSaved());

    // Another failure that is not the network's leaves the mark alone; a good pass clears it.
    failRequests([](const auto&) { return true; }, Fault::withStatus(403));
    EXPECT_THROW(pass(), S3ClientError);
    EXPECT_FALSE(driver().isReachable());
    EXPECT_FALSE(driver().lastPassFinished());
    // Nor does a pass that ran to its end past one file's failure.
    writeFile(file("inbox", "bad.txt"), "bad");
    failRequests([](const auto& r) { return r.method == "PUT" && r.key == "inbox/bad.txt"; }, Fault::withStatus(400));
    EXPECT_THROW(pass(), SyncTransferError);
    EXPECT_TRUE(driver().lastPassFinished());
    EXPECT_FALSE(driver().isReachable());
    bucket->setFaultHook({});
    pass();
    EXPECT_TRUE(driver().isReachable());
}

TEST_F(SyncPass, UnpairedPassFailsWithMissingCredentials) {
    StorageDriver& d = driver(false);
    try {
        d.sync();
        ADD_FAILURE() << "pass succeeded";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::missingCredentials);
    }
    EXPECT_TRUE(d.isReachable());
}

TEST_F(SyncPass, AFailedOperationStopsThePassAndTheNextOneConverges) {
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        writeFile(file("inbox", name), name);
    }
    failRequests([](const auto& r) { return r.method == "PUT" && r.key == "inbox/c"; }, Fault::withStatus(500));
    try {
        pass();
        ADD_FAILURE() << "pass succeeded";
    } catch (const SyncTransferError& error) {
        EXPECT_EQ(error.op(), SyncOp::upload(Folder::inbox, "c"));
        EXPECT_EQ(error.fileName(), "c");
        EXPECT_THROW(std::rethrow_exception(error.underlying()), S3ClientError);
    }
    // The first two are recorded and saved, the failed one recorded nothing, the last two never ran.
    EXPECT_TRUE(driver().snapshot().contains("inbox/a"));
    EXPECT_TRUE(driver().snapshot().contains("inbox/b"));
    EXPECT_FALSE(driver().snapshot().contains("inbox/c"));
    EXPECT_EQ(driver().lastActivity().size(), 2u);
    EXPECT_FALSE(bucket->contains("inbox/d"));
    EXPECT_EQ(StorageDriver::loadSyncState().files, driver().snapshot());
    EXPECT_EQ(StorageDriver::loadActivity().size(), 2u);
    EXPECT_TRUE(driver().isReachable()) << "a server error is no network failure";

    bucket->setFaultHook({});
    EXPECT_THAT(pass(), ElementsAre(3));
    EXPECT_EQ(bucket->keys("inbox/").size(), 5u);
    EXPECT_EQ(StorageDriver::loadSyncState().files, driver().snapshot());
    EXPECT_EQ(StorageDriver::loadActivity().size(), 5u);
    EXPECT_THAT(pass(), ElementsAre(0));
}

// A quit ends the pass in the middle of its second upload. The first one reached the bot, which takes it away
// (the inbox object goes) before the application starts again: the restart must not send it a second time.
TEST_F(SyncPass, AQuitDuringAnUploadKeepsTheRecordsOfTheOnesBeforeSoARestartSendsThemOnce) {
    writeFile(file("inbox", "a-invoice.pdf"), "first");
    writeFile(file("inbox", "b-invoice.pdf"), "second");
    failRequests(
        [this](const auto& r) {
            if (r.method != "PUT" || r.key != "inbox/b-invoice.pdf") {
                return false;
            }
            driver().cancellation()->cancel();
            return true;
        },
        Fault::transport());
    try {
        pass();
        ADD_FAILURE() << "pass succeeded";
    } catch (const SyncTransferError& error) {
        EXPECT_EQ(error.fileName(), "b-invoice.pdf");
        EXPECT_THROW(std::rethrow_exception(error.underlying()), CancelledError);
    }
    bucket->setFaultHook({});
    ASSERT_TRUE(bucket->deleteObject("inbox/a-invoice.pdf"));

    restart();
    pass();
    EXPECT_EQ(requestsTo("PUT", "inbox/a-invoice.pdf").size(), 1u);
    EXPECT_EQ(bucket->text("inbox/b-invoice.pdf"), "second");
    EXPECT_THAT(pass(), ElementsAre(0));
}

TEST_F(SyncPass, ANetworkFailureOfAnOperationMarksTheBucketUnreachable) {
    writeFile(file("inbox", "a"), "a");
    failRequests([](const auto& r) { return r.method == "PUT"; }, Fault::transport());
    EXPECT_THROW(pass(), SyncTransferError);
    EXPECT_FALSE(driver().isReachable());
}

TEST_F(SyncPass, ManyVanishedResultsWaitForConfirmation) {
    for (const char* name : {"r1", "r2", "r3", "r4"}) {
        bucket->putObject(std::string("outbox/") + name, name);
    }
    pass();
    bucket->clear();
    pass();
    EXPECT_THAT(driver().pendingTrash(), ElementsAre("outbox/r1", "outbox/r2", "outbox/r3", "outbox/r4"));
    EXPECT_EQ(namesIn(root() / "outbox").size(), 4u) << "nothing goes before the user decides";

    driver().confirmPendingTrash();
    EXPECT_EQ(trash->trashed().size(), 4u);
    EXPECT_THAT(pass(), ElementsAre(0));
}

// A fetched result is recorded so that the next listing of the same object agrees with it, whatever form the
// object is stored in: nothing is fetched twice.
TEST_F(SyncPass, AFetchedResultIsNotFetchedAgainWhateverItsStoredForm) {
    struct Case {
        const char* name;
        bool encryption;
        bool storedEncrypted;
    };
    const std::string result(70'000, 'r'); // more than one chunk, so the stored size differs from the file's
    for (const Case& c : {Case{"plain, encryption off", false, false}, Case{"Crypt v1, encryption off", false, true},
                          Case{"Crypt v1, encryption on", true, true}}) {
        SCOPED_TRACE(c.name);
        bucket->clear();
        startAfresh();
        driver().setEncryptionEnabled(c.encryption);
        const Bytes stored =
            c.storedEncrypted ? ContentCrypt::encrypt(asBytes(result), "passphrase", "") : toBytes(result);
        bucket->putObject("outbox/r.bin", stored);

        EXPECT_THAT(pass(), ElementsAre(1));
        EXPECT_EQ(readFile(file("outbox", "r.bin")), result);
        const auto fetchesBefore = requestsTo("GET", "outbox/r.bin").size();
        EXPECT_THAT(pass(), ElementsAre(0));
        EXPECT_EQ(requestsTo("GET", "outbox/r.bin").size(), fetchesBefore);
    }
}

// A file whose last change is only a moment old may still be being written: in every synced folder a pass leaves
// it alone, says when it will have settled, and a pass from then on sends it whole.
TEST_F(SyncPass, AFileWrittenAMomentAgoWaitsUntilItHasSettled) {
    for (const char* folder : {"inbox", "outbox", "archive"}) {
        SCOPED_TRACE(folder);
        bucket->clear();
        startAfresh();
        writeFile(file(folder, "scan.pdf"), "the whole scan");
        const FileStamp written = scanned(*Folders::fromRaw(folder), "scan.pdf");
        const auto writtenAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(written.mtimeMs));

        clock = writtenAt + std::chrono::milliseconds(2'500);
        EXPECT_THAT(pass(), ElementsAre(0));
        EXPECT_FALSE(bucket->contains(std::string(folder) + "/scan.pdf"));
        EXPECT_FALSE(driver().snapshot().contains(std::string(folder) + "/scan.pdf"));
        EXPECT_EQ(driver().settlesAt(), writtenAt + StorageDriver::defaultSettleTime);

        clock = writtenAt + StorageDriver::defaultSettleTime;
        EXPECT_THAT(pass(), ElementsAre(1));
        EXPECT_EQ(bucket->text(std::string(folder) + "/scan.pdf"), "the whole scan");
        EXPECT_EQ(driver().settlesAt(), std::nullopt);
    }
}

// A pass that meets a file changing under its upload goes on with the others and says when to try that one again.
TEST_F(SyncPass, AnUploadAbandonedForAChangingFileIsNoFailureAndIsTriedOnceItSettles) {
    writeFile(file("inbox", "a.txt"), "a");
    writeFile(file("inbox", "b.txt"), "b");
    bucket->setFaultHook([&](const InMemoryS3::Request& request) -> std::optional<Fault> {
        if (request.method == "GET" && !request.key && request.query.at("prefix") == "archive/") {
            writeFile(file("inbox", "a.txt"), "a, and more");
        }
        return std::nullopt;
    });
    EXPECT_THAT(pass(), ElementsAre(2));
    EXPECT_FALSE(bucket->contains("inbox/a.txt"));
    EXPECT_EQ(bucket->text("inbox/b.txt"), "b");
    EXPECT_EQ(driver().settlesAt(), clock + StorageDriver::defaultSettleTime);

    bucket->setFaultHook({});
    EXPECT_THAT(pass(), ElementsAre(1));
    EXPECT_EQ(bucket->text("inbox/a.txt"), "a, and more");
}

// While a pass downloads a file, the user's own file of the same name arrives: dropped on the menu, saved there by
// another program, or an edit of the file the pass was about to replace. The download lands, and the user's bytes
// are kept beside it under a conflict copy name, which the next pass sends up like any new file.
TEST_F(SyncPass, AFileThatArrivesWhileItsDownloadRunsIsKeptBesideIt) {
    enum class Arrival { dropped, saved, edited };
    struct Case {
        const char* name;
        const char* folder;
        Arrival arrival;
    };
    for (const Case& c : {Case{"dropped on the menu", "inbox", Arrival::dropped},
                          Case{"saved by another program", "outbox", Arrival::saved},
                          Case{"the planned file edited", "outbox", Arrival::edited}}) {
        SCOPED_TRACE(c.name);
        bucket->clear();
        startAfresh();
        const std::string key = std::string(c.folder) + "/report.pdf";
        const auto target = root() / c.folder / "report.pdf";
        if (c.arrival == Arrival::edited) {
            bucket->putObject(key, "the bot's first report");
            pass();
            ASSERT_EQ(readFile(target), "the bot's first report");
        }
        bucket->putObject(key, "the bot's report");
        bucket->setFaultHook([&](const InMemoryS3::Request& request) -> std::optional<Fault> {
            if (request.method == "GET" && request.key == key) {
                bucket->setFaultHook({});
                if (c.arrival == Arrival::dropped) {
                    writeFile(home() / "report.pdf", "the user's report");
                    EXPECT_EQ(copyIntoInbox({"file://" + (home() / "report.pdf").string()}, root()),
                              std::vector<std::string>{"report.pdf"});
                } else {
                    writeFile(target, "the user's report");
                }
            }
            return std::nullopt;
        });
        pass();

        EXPECT_EQ(readFile(target), "the bot's report");
        const std::string aside = "report.pdf.conflict-1772355907";
        EXPECT_EQ(readFile(root() / c.folder / aside), "the user's report");
        pass();
        EXPECT_EQ(bucket->text(std::string(c.folder) + "/" + aside), "the user's report");
        EXPECT_EQ(bucket->text(key), "the bot's report");
        EXPECT_THAT(pass(), ElementsAre(0));
    }
}

} // namespace
} // namespace quandrel::testing
