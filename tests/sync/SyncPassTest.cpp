// Whole sync passes against the in-memory bucket.

#include "sync/DriverFixture.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/sync/SyncTransferError.h"

#include <gmock/gmock.h>

namespace quandrel::testing {
namespace {

using ::testing::ElementsAre;
using Fault = InMemoryS3::Fault;

// Each test arranges the local folders and the in-memory bucket, runs one or more whole passes of
// the driver, and compares what both sides hold with the driver's snapshot and its saved state.
// The operation count a pass reports is the main evidence: a following pass that reports 0 shows
// that the two sides and the snapshot agree. Failures are injected through the bucket's fault
// hook, which stays in force over later passes until it is replaced or emptied. The driver lives
// through the whole test, so its snapshot, held stamps and reachable mark carry over from pass to
// pass.
class SyncPass : public DriverTest {
protected:
    // Runs a pass and returns the operation counts its progress callback received.
    std::vector<std::int64_t> pass() {
        std::vector<std::int64_t> counts;
        // When sync throws, the counts are lost with it, so the tests of failures look at the
        // snapshot and the bucket instead.
        driver().sync([&](std::int64_t count) { counts.push_back(count); });
        return counts;
    }

    // Tells only that the file exists, not which pass wrote it. A test that has already had a good
    // pass must remove the file first to show that a later one saved nothing.
    bool stateSaved() const { return std::filesystem::exists(stateFolder() / "sync-state.json"); }

    // Fails every request for which `matches` holds.
    void failRequests(std::function<bool(const InMemoryS3::Request&)> matches, Fault fault) {
        // Both are captured by value because the hook outlives this call. It answers every
        // matching request, retries included, so a fault the client would retry still ends in a
        // failure.
        bucket->setFaultHook([matches, fault](const InMemoryS3::Request& request) -> std::optional<Fault> {
            return matches(request) ? std::optional<Fault>(fault) : std::nullopt;
        });
    }
};

TEST_F(SyncPass, EmptyOnBothSidesSavesAndMarksReachable) {
    // The callback runs even when there is nothing to do, with a count of 0.
    EXPECT_THAT(pass(), ElementsAre(0));
    EXPECT_TRUE(stateSaved());
    EXPECT_TRUE(std::filesystem::exists(stateFolder() / "activity.json"));
    EXPECT_TRUE(driver().isReachable());
}

TEST_F(SyncPass, UploadsDownloadsAndThenConverges) {
    writeFile(file("inbox", "a.pdf"), "document");
    writeFile(file("archive", "old.txt"), "old");
    bucket->putObject("outbox/result.txt", "answer");

    // Two uploads and one download.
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
    // What was written to disk must read back equal to what the driver holds in memory, since a
    // new process starts from the files.
    EXPECT_EQ(StorageDriver::loadActivity(), driver().lastActivity());
    EXPECT_EQ(StorageDriver::loadSyncState().files, driver().snapshot());

    EXPECT_THAT(pass(), ElementsAre(0));
}

TEST_F(SyncPass, AnInboxFileTheBotArchivedIsMovedAndNotFetchedAgain) {
    for (const bool encryption : {false, true}) {
        SCOPED_TRACE(encryption ? "encryption on" : "encryption off");
        bucket->clear();
        std::filesystem::remove_all(root());
        // Both sides have just been emptied; entries left from the first round would make the
        // missing files look like deletions.
        driver().snapshot().clear();
        driver().setEncryptionEnabled(encryption);
        writeFile(file("inbox", "scan.pdf"), std::string(200, 's'));
        EXPECT_THAT(pass(), ElementsAre(1));
        // Plays the bot: the object changes its key on the server without the driver taking part.
        ASSERT_TRUE(bucket->renameObject("inbox/scan.pdf", "archive/scan.pdf"));

        EXPECT_THAT(pass(), ElementsAre(1));
        EXPECT_FALSE(std::filesystem::exists(file("inbox", "scan.pdf")));
        EXPECT_EQ(readFile(file("archive", "scan.pdf")), std::string(200, 's'));
        // Counted after the pass that dealt with the rename, so the check below is about the third
        // pass alone.
        const auto fetchesBefore = requestsTo("GET", "archive/scan.pdf").size();
        EXPECT_THAT(pass(), ElementsAre(0));
        EXPECT_EQ(requestsTo("GET", "archive/scan.pdf").size(), fetchesBefore);
    }
}

TEST_F(SyncPass, LegacyDoneObjectsMoveToTheArchive) {
    bucket->putObject("done/report.pdf", "r");
    // The subfolder is dropped on the way: this one becomes archive/notes.txt.
    bucket->putObject("done/sub/notes.txt", "n");
    bucket->putObject("done/.keep", "");
    bucket->putObject("done/x.reason.json", "{}");
    bucket->putObject("done/folder/", "");
    // A copy is a PUT on the new key, so this blocks the move of one object and leaves the other
    // alone.
    failRequests([](const auto& r) { return r.method == "PUT" && r.key == "archive/notes.txt"; },
                 Fault::withStatus(500));
    // The refused copy does not end the pass, or this call would throw. The source may be deleted
    // only after its copy succeeded.
    pass();

    EXPECT_EQ(bucket->text("archive/report.pdf"), "r");
    EXPECT_FALSE(bucket->contains("done/report.pdf"));
    EXPECT_TRUE(bucket->contains("done/sub/notes.txt")) << "a failed copy keeps the object for the next pass";
    EXPECT_FALSE(bucket->contains("archive/notes.txt"));
    // Markers, reason files and folder placeholders are not documents and stay where they are.
    for (const char* key : {"done/.keep", "done/x.reason.json", "done/folder/"}) {
        EXPECT_TRUE(bucket->contains(key)) << key;
    }

    bucket->setFaultHook({});
    pass();
    EXPECT_EQ(bucket->text("archive/notes.txt"), "n");
    EXPECT_FALSE(bucket->contains("done/sub/notes.txt"));
    // The pass that moves the object also brings it down to the local archive.
    EXPECT_EQ(readFile(file("archive", "notes.txt")), "n");
}

TEST_F(SyncPass, LocalDoneFolderJoinsTheArchive) {
    writeFile(root() / "done" / "legacy.txt", "l");
    pass();
    // One pass does both steps: the file changes folder locally and is uploaded from its new
    // place.
    EXPECT_EQ(readFile(file("archive", "legacy.txt")), "l");
    EXPECT_EQ(bucket->text("archive/legacy.txt"), "l");
}

TEST_F(SyncPass, QuarantineItemsWithTheirReasons) {
    bucket->putObject("quarantine/a.pdf", "aaaa");
    bucket->putObject("quarantine/a.pdf.reason.json", R"({"code":"too_large","message":"Too big."})");
    bucket->putObject("quarantine/b.pdf", "b");
    bucket->putObject("quarantine/B.pdf", "B");
    // The code is a number, not a string, so it is dropped while the message is kept.
    bucket->putObject("quarantine/B.pdf.reason.json", R"({"code":7,"message":"Odd code."})");
    bucket->putObject("quarantine/c.pdf", "c");
    // A reason that cannot be parsed costs the item its code and message, but not its place in the
    // list.
    bucket->putObject("quarantine/c.pdf.reason.json", "not JSON");
    bucket->putObject("quarantine/.keep", "");
    bucket->putObject("quarantine/", "");
    pass();

    using Item = RemoteQuarantineItem;
    // In byte order, so B.pdf comes before a.pdf, and the two names that differ only in case stay
    // two items. The size is that of the quarantined object, 4 for "aaaa"; reason files, the
    // marker and the folder placeholder make no items.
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

    // The stamp recorded is the one of the file as it lies in the inbox now; z.txt, not
    // quarantined, gets none.
    EXPECT_EQ(driver().heldLocal(), (StampMap{{"a.pdf", scanned(Folder::inbox, "a.pdf")}}));
    EXPECT_THAT(driver().heldInboxNames(), ElementsAre("a.pdf"));
    EXPECT_FALSE(bucket->contains("inbox/a.pdf"));
    EXPECT_TRUE(bucket->contains("inbox/z.txt"));

    // Without the quarantine listing the held stamp still keeps the file back.
    failRequests(
        [](const auto& r) {
            // Only the listing of the quarantine is refused. hasQuery has to come before at(),
            // which would throw for a GET without a prefix.
            return r.method == "GET" && r.hasQuery("prefix") && r.query.at("prefix") == "quarantine/";
        },
        Fault::withStatus(403));
    // A refused quarantine listing is tolerated: the pass goes on with no items.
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
    // The premise of the test: with this entry in the snapshot, an inbox taken for empty would
    // read as the user having deleted the file, and the object would be deleted too.
    ASSERT_TRUE(driver().snapshot().contains("inbox/keep.pdf"));
    // Left by the good passes above; without it, the check below shows that the failing pass saved
    // nothing.
    std::filesystem::remove(stateFolder() / "sync-state.json");

    // The inbox folder is replaced by a file: the listing fails, and nothing may conclude it is empty.
    std::filesystem::remove_all(root() / "inbox");
    writeFile(root() / "inbox", "not a folder");
    EXPECT_THROW(pass(), std::filesystem::filesystem_error);
    EXPECT_TRUE(bucket->contains("inbox/keep.pdf"));
    EXPECT_TRUE(requestsTo("DELETE").empty());
    EXPECT_FALSE(stateSaved());
    // A failure on the local side says nothing about the network, so the mark stays.
    EXPECT_TRUE(driver().isReachable());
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
    // The 403 proves that a server answered, yet the mark is lifted only by a pass that succeeds.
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
    // Missing credentials are not a network failure either.
    EXPECT_TRUE(d.isReachable());
}

TEST_F(SyncPass, AFailedOperationStopsThePassAndTheNextOneConverges) {
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        writeFile(file("inbox", name), name);
    }
    // The third of five uploads fails, so there is work before it and work after it to look at.
    failRequests([](const auto& r) { return r.method == "PUT" && r.key == "inbox/c"; }, Fault::withStatus(500));
    try {
        pass();
        ADD_FAILURE() << "pass succeeded";
    } catch (const SyncTransferError& error) {
        // The error names the operation that failed and wraps the client's own error as its cause.
        EXPECT_EQ(error.op(), SyncOp::upload(Folder::inbox, "c"));
        EXPECT_EQ(error.fileName(), "c");
        EXPECT_THROW(std::rethrow_exception(error.underlying()), S3ClientError);
    }
    // The first two stay applied in memory, the last two never ran, nothing was saved.
    EXPECT_TRUE(driver().snapshot().contains("inbox/a"));
    EXPECT_TRUE(driver().snapshot().contains("inbox/b"));
    EXPECT_FALSE(driver().snapshot().contains("inbox/c"));
    EXPECT_EQ(driver().lastActivity().size(), 2u);
    EXPECT_FALSE(bucket->contains("inbox/d"));
    EXPECT_FALSE(stateSaved());
    EXPECT_TRUE(driver().isReachable()) << "a server error is no network failure";

    bucket->setFaultHook({});
    // Only c, d and e are left: a and b are known from the snapshot in memory, although the failed
    // pass saved nothing.
    EXPECT_THAT(pass(), ElementsAre(3));
    EXPECT_EQ(bucket->keys("inbox/").size(), 5u);
    EXPECT_EQ(StorageDriver::loadSyncState().files, driver().snapshot());
    // The two events of the failed pass were kept in memory and are saved together with the three
    // of this one.
    EXPECT_EQ(StorageDriver::loadActivity().size(), 5u);
    EXPECT_THAT(pass(), ElementsAre(0));
}

TEST_F(SyncPass, ANetworkFailureOfAnOperationMarksTheBucketUnreachable) {
    writeFile(file("inbox", "a"), "a");
    // The listings succeed and only the upload loses its connection, so the driver has to
    // recognise the network failure inside the SyncTransferError.
    failRequests([](const auto& r) { return r.method == "PUT"; }, Fault::transport());
    EXPECT_THROW(pass(), SyncTransferError);
    EXPECT_FALSE(driver().isReachable());
}

TEST_F(SyncPass, ManyVanishedResultsWaitForConfirmation) {
    for (const char* name : {"r1", "r2", "r3", "r4"}) {
        bucket->putObject(std::string("outbox/") + name, name);
    }
    pass();
    // All four results disappear from the bucket at once, which must not be carried over to the
    // local folder unasked.
    bucket->clear();
    pass();
    EXPECT_THAT(driver().pendingTrash(), ElementsAre("outbox/r1", "outbox/r2", "outbox/r3", "outbox/r4"));
    EXPECT_EQ(namesIn(root() / "outbox").size(), 4u) << "nothing goes before the user decides";

    driver().confirmPendingTrash();
    EXPECT_EQ(trash->trashed().size(), 4u);
    // Confirming also settles the snapshot, so the next pass finds nothing left to do.
    EXPECT_THAT(pass(), ElementsAre(0));
}

// A fetched result is recorded so that the next listing of the same object agrees with it, whatever form the
// object is stored in: nothing is fetched twice.
TEST_F(SyncPass, AFetchedResultIsNotFetchedAgainWhateverItsStoredForm) {
    struct Case {
        const char* name;
        // The driver's own setting; the field after it is the form the object has in the bucket.
        // The second case sets them apart: an encrypted object must be read although encryption is
        // off.
        bool encryption;
        bool storedEncrypted;
    };
    const std::string result(70'000, 'r'); // more than one chunk, so the stored size differs from the file's
    for (const Case& c : {Case{"plain, encryption off", false, false}, Case{"Crypt v1, encryption off", false, true},
                          Case{"Crypt v1, encryption on", true, true}}) {
        SCOPED_TRACE(c.name);
        bucket->clear();
        std::filesystem::remove_all(root() / "outbox");
        // The same driver serves all cases, and an entry from the case before would describe
        // another stored form of the same key.
        driver().snapshot().clear();
        driver().setEncryptionEnabled(c.encryption);
        const Bytes stored =
            c.storedEncrypted ? ContentCrypt::encrypt(asBytes(result), "passphrase", "") : toBytes(result);
        bucket->putObject("outbox/r.bin", stored);

        EXPECT_THAT(pass(), ElementsAre(1));
        EXPECT_EQ(readFile(file("outbox", "r.bin")), result);
        const auto fetchesBefore = requestsTo("GET", "outbox/r.bin").size();
        // If the recorded stamp did not match the listing, for instance by holding the size of the
        // decrypted file, the object would look changed and be fetched again here.
        EXPECT_THAT(pass(), ElementsAre(0));
        EXPECT_EQ(requestsTo("GET", "outbox/r.bin").size(), fetchesBefore);
    }
}

} // namespace
} // namespace quandrel::testing
