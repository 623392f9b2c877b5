// Approving and deleting review items, the screenshot upload and the allowlist fetch, on an in-memory bucket.

#include "sync/driver/ReviewFixture.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/QuandrelError.h"
#include "Quandrel/sync/local/FileChangedError.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <set>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Metadata = std::map<std::string, std::string>;

// The four lines (five with a note) that a signed upload covers, keyed with the paired device secret.
std::string expectedSignature(const std::string& key, std::int64_t size, const std::string& note = {}) {
    // The lines are joined by newlines with none at the end, so a 5-byte "inbox/scan.pdf" gives
    // "mac-1\ninbox/scan.pdf\n5\n2026-03-01T09:05:07Z". The time is a literal, so the result
    // matches an upload only while the driver's clock stands at that second.
    std::string text = "mac-1\n" + key + "\n" + std::to_string(size) + "\n2026-03-01T09:05:07Z";
    // An empty note adds no fifth line, not even a bare newline, so an upload with an empty note
    // has the same signature as one without a note.
    if (!note.empty()) {
        text += "\n" + note;
    }
    return Crypto::hex(Crypto::hmacSha256("device-secret", text));
}

// Tests compare this map as a whole, so an entry too many fails as surely as a missing one. The
// size goes both into the signed text and into its own entry, and the two have to agree.
Metadata signedMetadata(const std::string& key, std::int64_t size, const std::string& note = {}) {
    return {{"quandrel-device-id", "mac-1"},
            {"quandrel-sig", expectedSignature(key, size, note)},
            {"quandrel-uploaded-at", "2026-03-01T09:05:07Z"},
            {"quandrel-content-size", std::to_string(size)}};
}

// A listing is a GET without a key, which sets it apart from fetching an object. The contains
// check has to come before at, which throws for a request that carries no prefix.
bool isListingOf(const InMemoryS3::Request& request, const std::string& prefix) {
    return request.method == "GET" && !request.key && request.query.contains("prefix") &&
           request.query.at("prefix") == prefix;
}

// ---- Approve ----

TEST_F(ReviewOperations, ApprovingALocalInboxFileSendsItSignedClearsTheQuarantineAndRecordsIt) {
    // Both rounds share the same expectations for metadata, snapshot and activity, because
    // encryption may change the stored bytes and nothing else.
    for (const bool encryption : {false, true}) {
        SCOPED_TRACE(encryption ? "encryption on" : "encryption off");
        // Bucket and driver state are both reset, otherwise the second round could pass on the
        // object and the entries the first one left.
        bucket->clear();
        startAfresh();
        driver().setEncryptionEnabled(encryption);
        writeFile(file("inbox", "scan.pdf"), "PDF-1");
        // The quarantined text differs from the local file on purpose: finding "PDF-1" in the
        // inbox object later proves that the local copy was sent and not the stored one.
        quarantine("scan.pdf", "stored copy");
        driver().heldLocal()["scan.pdf"] = scanned(Folder::inbox, "scan.pdf");
        // Emptied so that the checks for one entry, at index 0, count what this approval adds.
        driver().lastActivity().clear();

        driver().approveHeld("scan.pdf");

        const auto object = bucket->object("inbox/scan.pdf");
        ASSERT_TRUE(object);
        EXPECT_EQ(ContentCrypt::isCryptV1(object->data), encryption);
        EXPECT_EQ(toString(encryption ? ContentCrypt::decrypt(object->data, "passphrase", "") : object->data), "PDF-1");
        // 5 is the length of "PDF-1" in both rounds: size and signature describe the plaintext,
        // even when the stored object is a longer encrypted one.
        EXPECT_EQ(object->metadata, signedMetadata("inbox/scan.pdf", 5));
        // The prefix covers the file and its reason document, so both have to be gone.
        EXPECT_THAT(bucket->keys("quarantine/"), IsEmpty());
        EXPECT_FALSE(driver().heldLocal().contains("scan.pdf"));
        EXPECT_EQ(readFile(file("inbox", "scan.pdf")), "PDF-1");
        // The recorded hash is that of the plaintext, whichever form the bucket holds, so it can
        // be compared with the local file.
        EXPECT_EQ(driver().snapshot().at("inbox/scan.pdf").contentHash, Crypto::sha256Hex(std::string("PDF-1")));
        ASSERT_EQ(driver().lastActivity().size(), 1u);
        EXPECT_EQ(driver().lastActivity()[0].kind, ActivityKind::uploadedInbox);
        EXPECT_EQ(driver().lastActivity()[0].name, "scan.pdf");
        EXPECT_EQ(driver().lastActivity()[0].at, clock);
        // The closing pass ran and found nothing held any more.
        EXPECT_THAT(driver().lastQuarantineItems(), IsEmpty());
        EXPECT_THAT(driver().heldInboxNames(), IsEmpty());
        // The list on disk has to equal the one in memory, which shows that the approval saved it
        // and did not merely append to it.
        EXPECT_EQ(StorageDriver::loadActivity(), driver().lastActivity());
    }
}

// The user saves the held file again and approves it while the program is still writing it: nothing goes to the
// bot until the file has stayed unchanged, and the item stays for another approval.
TEST_F(ReviewOperations, ApprovingACopyStillBeingWrittenSendsNothingAndKeepsTheItem) {
    writeFile(file("inbox", "scan.pdf"), "PDF-1, the first p");
    quarantine("scan.pdf", "stored copy");
    driver().heldLocal()["scan.pdf"] = scanned(Folder::inbox, "scan.pdf");
    const FileStamp written = scanned(Folder::inbox, "scan.pdf");
    // Whether a file is still being written is judged by its modification time against this clock.
    // One second after the write is still inside the settle time, so the first approval is
    // refused.
    clock = std::chrono::system_clock::time_point(std::chrono::milliseconds(written.mtimeMs + 1'000));

    try {
        driver().approveHeld("scan.pdf");
        // Reached only if nothing was thrown. It records the failure without throwing, so the
        // handler below does not hide it.
        ADD_FAILURE() << "the approval went ahead";
    } catch (const FileChangedError& error) {
        EXPECT_STREQ(error.what(), "Couldn't approve scan.pdf: it is still being written. Approve it again once it "
                                   "stays unchanged.");
    }
    // The refusal has to come before the upload and before the quarantine delete. A delete without
    // an upload would lose the stored copy while the inbox has nothing in its place.
    EXPECT_FALSE(bucket->contains("inbox/scan.pdf"));
    EXPECT_TRUE(bucket->contains("quarantine/scan.pdf"));
    EXPECT_TRUE(driver().heldLocal().contains("scan.pdf"));

    // The clock now stands at the write plus one second plus the whole settle time. The file has
    // not changed since, so the same call goes through.
    clock += StorageDriver::defaultSettleTime;
    driver().approveHeld("scan.pdf");
    EXPECT_EQ(bucket->text("inbox/scan.pdf"), "PDF-1, the first p");
    EXPECT_FALSE(bucket->contains("quarantine/scan.pdf"));
}

TEST_F(ReviewOperations, ApprovingWithoutALocalCopySendsTheQuarantinedBytesUnencrypted) {
    // With encryption on the stored copy is decrypted first; with it off the bytes go up as fetched, even when
    // they look like Crypt v1. Either way the approved file ends up in the local inbox as a pass would read the
    // object, and later passes leave it be. A long file too: a listing with encryption on reports a plaintext
    // size worked out from the stored one, which for a plain object is not its size.
    const std::string longText(300, 'L');
    // Used in two cases: with encryption on it is opened before sending, with encryption off the
    // very same bytes go up as they are.
    const Bytes sealed = ContentCrypt::encrypt(toBytes("secret"), "passphrase", "");
    // The three forms of the content can differ. For the sealed "secret" with encryption on,
    // stored is the sealed form while sent and local are "secret". With encryption off, stored and
    // sent are both the sealed form and only local is "secret".
    struct Case {
        bool encryption;
        Bytes stored;
        Bytes sent;
        std::string local;
        // A Crypt v1 object read with encryption off is fetched again on every pass: the listing reports its
        // stored size, which never matches the decrypted file.
        bool settled = true;
    };
    for (const Case& c :
         {Case{true, sealed, toBytes("secret"), "secret"},
          Case{true, ContentCrypt::encrypt(toBytes(longText), "passphrase", ""), toBytes(longText), longText},
          Case{false, toBytes("plain"), toBytes("plain"), "plain"}, Case{false, sealed, sealed, "secret", false}}) {
        SCOPED_TRACE(::testing::Message() << c.encryption << " " << c.local.size());
        bucket->clear();
        startAfresh();
        driver().setEncryptionEnabled(c.encryption);
        bucket->putObject("quarantine/x.pdf", c.stored);
        // Counted before the call and compared as a difference, so that puts of earlier rounds do
        // not matter.
        const auto putsBefore = requestsTo("PUT", "inbox/x.pdf").size();

        driver().approveHeld("x.pdf");

        const auto puts = requestsTo("PUT", "inbox/x.pdf");
        // This has to stop the test when it fails, because calling back on an empty list below
        // would be undefined.
        ASSERT_EQ(puts.size(), putsBefore + 1);
        EXPECT_EQ(puts.back().bodySize, c.sent.size());
        EXPECT_EQ(bucket->object("inbox/x.pdf")->data, c.sent);
        // The signed size is that of the bytes sent. In the last case this is the length of the
        // sealed form, not the 6 bytes of "secret".
        EXPECT_EQ(bucket->object("inbox/x.pdf")->metadata,
                  signedMetadata("inbox/x.pdf", static_cast<std::int64_t>(c.sent.size())));
        EXPECT_FALSE(bucket->contains("quarantine/x.pdf"));
        // The quarantined bytes pass through a staged file on their way to the inbox, and it has
        // to be gone once the approval is done.
        EXPECT_THAT(namesIn(staging()), IsEmpty());
        EXPECT_EQ(driver().lastActivity().at(0).name, "x.pdf");
        EXPECT_EQ(readFile(file("inbox", "x.pdf")), c.local);

        if (c.settled) {
            // Starts at -1 so that a pass that never reports a count fails the check too, and is
            // not mistaken for one that planned nothing.
            std::int64_t planned = -1;
            driver().sync([&](std::int64_t count) { planned = count; });
            EXPECT_EQ(planned, 0);
        }
    }
}

// With encryption on, the driver writes the approved bytes to the local inbox itself, and this
// must not overwrite a file that took the name while the upload was running.
TEST_F(ReviewOperations, AnEncryptedApprovalLeavesAFileThatAppearedMeanwhileAlone) {
    driver().setEncryptionEnabled(true);
    bucket->putObject("quarantine/x.pdf", ContentCrypt::encrypt(toBytes("approved"), "passphrase", ""));
    // The user drops a file of the same name while the approval sends the quarantined copy.
    bucket->setFaultHook([this](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
        // Writing from inside the PUT places the user's file at the critical moment: after the
        // driver found no local copy, and before the approved one can arrive in the inbox.
        if (request.method == "PUT" && request.key == "inbox/x.pdf") {
            writeFile(file("inbox", "x.pdf"), "the user's own");
        }
        // No fault is returned, so the upload itself goes on as usual and the hook serves purely
        // as a moment to act.
        return std::nullopt;
    });

    try {
        driver().approveHeld("x.pdf");
    } catch (const SyncTransferError&) {
        // The closing pass decides about the user's file, and cannot read the plain object to compare.
    }

    // Both sides keep their own content: the user's text stays on disk and the approved text stays
    // in the bucket, neither replacing the other.
    EXPECT_EQ(readFile(file("inbox", "x.pdf")), "the user's own");
    EXPECT_EQ(bucket->text("inbox/x.pdf"), "approved");
    EXPECT_FALSE(driver().snapshot().contains("reupload:inbox/x.pdf"));
}

// With encryption off the same: the file that appeared while the quarantined copy went up is the user's, and the
// closing pass keeps it beside the approved object rather than taking it for the approved bytes.
TEST_F(ReviewOperations, AFileThatAppearsDuringAnApprovalIsKept) {
    bucket->putObject("quarantine/x.pdf", "approved");
    bucket->setFaultHook([this](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
        if (request.method == "PUT" && request.key == "inbox/x.pdf") {
            writeFile(file("inbox", "x.pdf"), "the user's own");
        }
        return std::nullopt;
    });

    driver().approveHeld("x.pdf");

    EXPECT_EQ(bucket->text("inbox/x.pdf"), "approved");
    // Collected by content and not by name, since the test leaves open which of the two files
    // keeps "x.pdf" and which gets another name.
    std::set<std::string> kept;
    for (const std::string& local : namesIn(root() / "inbox")) {
        kept.insert(readFile(file("inbox", local)));
    }
    EXPECT_TRUE(kept.contains("the user's own"));
    EXPECT_TRUE(kept.contains("approved"));
}

TEST_F(ReviewOperations, ApprovingWithoutALocalCopyForgetsAStaleInboxStamp) {
    // The file was synced once, then quarantined, then deleted locally: its old stamp is still remembered.
    driver().snapshot()["inbox/x.pdf"] = FileStamp{5, 1000, "old-tag", std::nullopt};
    bucket->putObject("quarantine/x.pdf", "again");

    driver().approveHeld("x.pdf");

    EXPECT_TRUE(bucket->contains("inbox/x.pdf"));
    // A remembered stamp without a local file looks like a local deletion. If the approval left
    // the old stamp in place, the closing pass could delete the object that was just approved.
    EXPECT_THAT(requestsTo("DELETE", "inbox/"), IsEmpty());
    // The local file has to appear as well, which shows that the pass treated the object as new to
    // this machine.
    EXPECT_EQ(readFile(file("inbox", "x.pdf")), "again");
}

TEST_F(ReviewOperations, ApprovingAnObjectSomeoneElseDeletedNeedsALocalCopy) {
    // Both deletes answer 404, as a store that reports missing keys does.
    failRequests([](const auto& r) { return r.method == "DELETE"; }, InMemoryS3::Fault::withStatus(404));
    writeFile(file("inbox", "kept.pdf"), "K");
    driver().heldLocal()["kept.pdf"] = scanned(Folder::inbox, "kept.pdf");

    // Nothing was put into quarantine for this name. The local copy supplies the bytes, and the
    // 404 answers to the deletes count as done, so the approval completes.
    driver().approveHeld("kept.pdf");
    EXPECT_TRUE(bucket->contains("inbox/kept.pdf"));
    EXPECT_FALSE(driver().heldLocal().contains("kept.pdf"));

    // This name has neither a local nor a quarantined copy. The hook touches nothing but DELETE
    // and a 404 there is ignored, so the 404 seen here comes from fetching the quarantined object.
    const auto error = thrownBy<S3ClientError>([&] { driver().approveHeld("gone.pdf"); });
    EXPECT_EQ(error.kind(), S3ClientError::Kind::http);
    EXPECT_EQ(error.status(), 404);
    EXPECT_FALSE(bucket->contains("inbox/gone.pdf"));
}

TEST_F(ReviewOperations, AFailedApprovalUploadRemovesTheStagedCopyAndChangesNothingElse) {
    quarantine("x.pdf", "bytes");
    // The item is held, yet no file of that name is in the local inbox, so the approval has to
    // fetch the quarantined bytes and stage them, which is the path under test.
    driver().heldLocal()["x.pdf"] = FileStamp{5, 1, std::nullopt, "h"};
    failRequests([](const auto& r) { return r.method == "PUT"; }, InMemoryS3::Fault::withStatus(403));

    const auto error = thrownBy<S3ClientError>([&] { driver().approveHeld("x.pdf"); });

    EXPECT_EQ(error.status(), 403);
    // The staged copy has to be removed on the failure path too, or refused uploads would pile up
    // in the staging folder.
    EXPECT_THAT(namesIn(staging()), IsEmpty());
    EXPECT_THAT(bucket->keys("quarantine/"), ElementsAre("quarantine/x.pdf", "quarantine/x.pdf.reason.json"));
    EXPECT_TRUE(driver().heldLocal().contains("x.pdf"));
    EXPECT_THAT(driver().lastActivity(), IsEmpty());
    // A missing file is stronger than an unchanged one: the failed approval did not get as far as
    // saving any state.
    EXPECT_FALSE(fs::exists(stateFolder() / "sync-state.json"));
}

TEST_F(ReviewOperations, AFailedQuarantineDeleteKeepsTheUploadAndTheReasonDocument) {
    writeFile(file("inbox", "x.pdf"), "X");
    quarantine("x.pdf", "X");
    driver().heldLocal()["x.pdf"] = scanned(Folder::inbox, "x.pdf");
    // The fault hits the file's own delete and leaves the one for the reason document alone. That
    // document surviving therefore shows that the file is deleted first and that a failure stops
    // the rest.
    failRequests([](const auto& r) { return r.method == "DELETE" && r.key == "quarantine/x.pdf"; },
                 InMemoryS3::Fault::withStatus(403));

    EXPECT_THROW(driver().approveHeld("x.pdf"), S3ClientError);

    EXPECT_TRUE(bucket->contains("inbox/x.pdf"));
    EXPECT_TRUE(bucket->contains("quarantine/x.pdf.reason.json"));
    // The item stays held although its upload is already in the inbox, so it can be approved
    // again. Activity is recorded only after the quarantine is cleared, hence none yet.
    EXPECT_TRUE(driver().heldLocal().contains("x.pdf"));
    EXPECT_THAT(driver().lastActivity(), IsEmpty());
}

TEST_F(ReviewOperations, AFailedClosingPassLeavesTheApprovalSaved) {
    writeFile(file("inbox", "x.pdf"), "X");
    quarantine("x.pdf", "X");
    driver().heldLocal()["x.pdf"] = scanned(Folder::inbox, "x.pdf");
    driver().snapshot()["reupload:inbox/x.pdf"] = FileStamp{9, 9, std::nullopt, std::nullopt};
    // Upload and quarantine deletes work; what fails is listing the inbox, which the closing pass
    // does. This separates a failure of the pass from a failure of the approval.
    failRequests([](const auto& r) { return isListingOf(r, "inbox/"); }, InMemoryS3::Fault::withStatus(403));

    // The pass's error still reaches the caller, so an exception from approveHeld does not by
    // itself mean that the approval was not carried out.
    EXPECT_THROW(driver().approveHeld("x.pdf"), S3ClientError);

    // Read back from disk and not from the driver: the approval has to be saved before the closing
    // pass starts, or a pass that throws would lose it.
    const PersistedSyncState saved = StorageDriver::loadSyncState();
    // The file as it went up, with the tag of the object it made.
    FileStamp sent = scanned(Folder::inbox, "x.pdf");
    // A scan of the disk knows no tag, so it is filled in from the bucket before the whole stamps
    // are compared.
    sent.etag = bucket->object("inbox/x.pdf")->etag;
    EXPECT_EQ(saved.files.at("inbox/x.pdf"), sent);
    // Approving leaves the re-upload entry to the passes.
    EXPECT_EQ(saved.files.at("reupload:inbox/x.pdf"), (FileStamp{9, 9, std::nullopt, std::nullopt}));
    EXPECT_FALSE(saved.held.contains("x.pdf"));
    const auto activity = StorageDriver::loadActivity();
    ASSERT_EQ(activity.size(), 1u);
    EXPECT_EQ(activity[0].name, "x.pdf");
}

// ---- Quarantine deletes ----

TEST_F(ReviewOperations, DeleteIgnoringNotFoundTakesOnlyA404AsDone) {
    struct Case {
        const char* what;
        InMemoryS3::Fault fault;
        // Empty means that the call has to return normally.
        std::optional<S3ClientError::Kind> thrown;
    };
    for (const Case& c : {Case{"404", InMemoryS3::Fault::withStatus(404), std::nullopt},
                          Case{"403", InMemoryS3::Fault::withStatus(403), S3ClientError::Kind::http},
                          Case{"400", InMemoryS3::Fault::withStatus(400), S3ClientError::Kind::http},
                          Case{"network", InMemoryS3::Fault::transport(), S3ClientError::Kind::network}}) {
        SCOPED_TRACE(c.what);
        // The fault applies to whatever request is made, so the outcome depends on the answer
        // alone and no object needs to exist under the key.
        failRequests([](const auto&) { return true; }, c.fault);
        const S3Client client = driver().makeClient();
        if (c.thrown) {
            const auto error = thrownBy<S3ClientError>([&] { StorageDriver::deleteIgnoringNotFound(client, "k"); });
            // A refusal by the store and a connection that failed have to stay distinguishable. In
            // neither case is it known that the object is gone, so neither may pass as a finished
            // delete.
            EXPECT_EQ(error.kind(), *c.thrown);
        } else {
            EXPECT_NO_THROW(StorageDriver::deleteIgnoringNotFound(client, "k"));
        }
    }
}

TEST_F(ReviewOperations, NamesThatAreNoPlainFileNameAreRefusedBeforeAnyRequest) {
    // This file and the capture really exist, so a name such as "../outside.txt" would lead from
    // the inbox to something. The refusals therefore come from checking the name, not from a file
    // that could not be found.
    writeFile(root() / "outside.txt", "O");
    writeFile(m_home.path() / "capture.png", "PNG");
    // The last name is built with its length of 3, because a plain literal would end at the zero
    // byte and become the valid name "a".
    for (const std::string& name :
         std::vector<std::string>{"", ".", "..", "../outside.txt", "a/b", std::string("a\0b", 3)}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(driver().approveHeld(name), std::invalid_argument);
        EXPECT_THROW(driver().stageQuarantined(name), std::invalid_argument);
        EXPECT_THROW(driver().deleteQuarantineCopy(name), std::invalid_argument);
        EXPECT_THROW(driver().reviewDelete(name), std::invalid_argument);
        EXPECT_THROW(driver().uploadScreenshot(m_home.path() / "capture.png", name, "", ""), std::invalid_argument);
        EXPECT_THROW(driver().archiveScreenshot(m_home.path() / "capture.png", name), std::invalid_argument);
    }
    // Zero requests in total shows that each of the six operations checks the name before it talks
    // to the bucket.
    EXPECT_EQ(bucket->requestCount(), 0u);
    EXPECT_TRUE(fs::exists(root() / "outside.txt"));
    EXPECT_THAT(trash->trashed(), IsEmpty());
}

// ---- Review delete ----

TEST_F(ReviewOperations, ReviewDeleteRemovesTheItemAndLogsWhetherTheInboxCopyWentToTheTrash) {
    // The function sets up what stands at the inbox path before the delete, and the flag says
    // whether that should end up in the Trash: a file does, while nothing at all or a folder does
    // not.
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        bool trashed;
    };
    const std::vector<Case> cases = {
        {"file", [](const fs::path& path) { writeFile(path, "S"); }, true},
        {"none", [](const fs::path&) {}, false},
        {"folder", [](const fs::path& path) { writeFile(path / "inner.txt", "I"); }, false},
    };
    // Grows by one line per round, since the log is not emptied between rounds. Comparing the
    // whole file also catches a line written twice.
    std::string expectedLog;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous round left at the path, so that each case starts from what its
        // own function puts there.
        fs::remove_all(root() / "inbox");
        quarantine("scan.pdf", "S", c.trashed);
        c.prepare(file("inbox", "scan.pdf"));
        // The item is seeded in all three places that remember it: the held list, the inbox stamp
        // and the re-upload entry. Any of them left behind could make a later pass act on a name
        // that is gone.
        driver().heldLocal()["scan.pdf"] = FileStamp{1, 1, std::nullopt, "h"};
        driver().snapshot()["inbox/scan.pdf"] = FileStamp{1, 1, std::nullopt, "h"};
        driver().snapshot()["reupload:inbox/scan.pdf"] = FileStamp{1, 1, std::nullopt, "h"};
        const auto trashedBefore = trash->trashed().size();

        driver().reviewDelete("scan.pdf");

        EXPECT_THAT(bucket->keys("quarantine/"), IsEmpty());
        // Compared as a difference, since the Trash keeps what earlier rounds put there.
        EXPECT_EQ(trash->trashed().size() - trashedBefore, c.trashed ? 1u : 0u);
        // True in the folder round alone: a folder that happens to have the item's name is not
        // part of the item and has to stay where it is.
        EXPECT_EQ(fs::is_directory(file("inbox", "scan.pdf")), std::string(c.what) == "folder");
        EXPECT_FALSE(driver().heldLocal().contains("scan.pdf"));
        EXPECT_FALSE(driver().snapshot().contains("inbox/scan.pdf"));
        EXPECT_FALSE(driver().snapshot().contains("reupload:inbox/scan.pdf"));
        EXPECT_FALSE(StorageDriver::loadSyncState().held.contains("scan.pdf"));
        // Nothing of the deleted item goes up again in the closing pass.
        EXPECT_FALSE(bucket->contains("inbox/scan.pdf"));
        expectedLog += std::string("[2026-03-01T09:05:07Z] review-delete removed name=scan.pdf trashedInbox=") +
                       (c.trashed ? "true" : "false") + "\n";
        EXPECT_EQ(readFile(logFile()), expectedLog);
    }
    EXPECT_THAT(driver().lastActivity(), IsEmpty());
}

TEST_F(ReviewOperations, ReviewDeleteThatCannotReachTheBucketChangesNothingLocally) {
    writeFile(file("inbox", "scan.pdf"), "S");
    quarantine("scan.pdf", "S");
    driver().heldLocal()["scan.pdf"] = scanned(Folder::inbox, "scan.pdf");
    // The bucket delete is the first step with an effect. When the connection fails there, the
    // inbox file, the held entry, the log and the saved state all have to be as they were.
    failRequests([](const auto& r) { return r.method == "DELETE"; }, InMemoryS3::Fault::transport());

    const auto error = thrownBy<S3ClientError>([&] { driver().reviewDelete("scan.pdf"); });

    EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    EXPECT_EQ(readFile(file("inbox", "scan.pdf")), "S");
    EXPECT_TRUE(driver().heldLocal().contains("scan.pdf"));
    EXPECT_FALSE(fs::exists(logFile()));
    EXPECT_FALSE(fs::exists(stateFolder() / "sync-state.json"));
    EXPECT_TRUE(bucket->contains("quarantine/scan.pdf.reason.json"));
}

TEST_F(ReviewOperations, ReviewDeleteWhoseTrashMoveFailsStopsAfterTheBucketDelete) {
    writeFile(file("inbox", "scan.pdf"), "S");
    quarantine("scan.pdf", "S");
    driver().heldLocal()["scan.pdf"] = scanned(Folder::inbox, "scan.pdf");
    // The Trash move comes after the bucket deletes, so this failure leaves the work half done on
    // purpose.
    trash->failWith("The Trash is full");

    const auto error = thrownBy<TrashError>([&] { driver().reviewDelete("scan.pdf"); });

    EXPECT_STREQ(error.what(), "The Trash is full");
    EXPECT_THAT(bucket->keys("quarantine/"), IsEmpty());
    // The held entry is dropped after the move succeeds. Until then the item stays known, since
    // its file is still in the inbox.
    EXPECT_TRUE(driver().heldLocal().contains("scan.pdf"));
    // The log line reports a completed delete, including whether the inbox copy was trashed, so it
    // must not be written when the move fails.
    EXPECT_FALSE(fs::exists(logFile()));
}

// ---- Screenshot ----

class ScreenshotUpload : public ReviewOperations {
protected:
    // Runs before each test of this fixture. The content is 7 bytes long, which is the size the
    // signed metadata below expects.
    ScreenshotUpload() { writeFile(capture(), "PNGDATA"); }
    fs::path capture() const { return m_home.path() / "capture.png"; }
};

TEST_F(ScreenshotUpload, WithoutNoteOrSourceOnlyTheKindJoinsTheSignedEntries) {
    driver().uploadScreenshot(capture(), "shot.png", "", "");

    const auto object = bucket->object("inbox/screenshots/shot.png");
    ASSERT_TRUE(object);
    EXPECT_EQ(toString(object->data), "PNGDATA");
    Metadata expected = signedMetadata("inbox/screenshots/shot.png", 7);
    // Added after the signature is worked out: the kind travels beside the signed text and is not
    // one of its lines.
    expected["quandrel-kind"] = "screenshot";
    // Comparing the whole map also proves that an empty note and an empty source send no entries
    // of their own, not even empty ones.
    EXPECT_EQ(object->metadata, expected);
    // The upload reads the capture and leaves it in place; it neither moves nor deletes it.
    EXPECT_EQ(readFile(capture()), "PNGDATA");
    ASSERT_EQ(driver().lastActivity().size(), 1u);
    EXPECT_EQ(driver().lastActivity()[0].name, "shot.png");
    EXPECT_EQ(driver().lastActivity()[0].kind, ActivityKind::uploadedInbox);
    EXPECT_EQ(StorageDriver::loadActivity(), driver().lastActivity());
    // No pass runs and the sync state is left alone.
    EXPECT_EQ(bucket->requestCount(), 1u);
    EXPECT_FALSE(fs::exists(stateFolder() / "sync-state.json"));
    EXPECT_THAT(driver().snapshot(), IsEmpty());
}

TEST_F(ScreenshotUpload, TheNoteIsSignedCleanedAndSentEncoded) {
    // A note exists in three forms: as typed, as signed after cleaning, and as sent in the
    // metadata after percent-encoding. The signature covers the cleaned form, so a reader has to
    // decode the entry before checking it.
    struct Case {
        std::string note;
        std::string signedNote;
        std::string sentNote;
        std::string sourceApp;
        std::optional<std::string> sentSource;
    };
    // Longer than the limits, which the cases below put at 1500 characters for the note and 120
    // for the source.
    const std::string longNote(2000, 'n');
    const std::string longSource(200, 's');
    // The first case turns "\r\n" into "\n" and trims the source to "Preview". The last shows the
    // difference between the two: a note of just a line break is kept as "\n" and signed, while a
    // source of blanks trims to nothing and is left out.
    const std::vector<Case> cases = {
        {"line one\r\nline two", "line one\nline two", "line%20one%0Aline%20two", "  Preview \n", "Preview"},
        {longNote, std::string(1500, 'n'), std::string(1500, 'n'), longSource, std::string(120, 's')},
        {"\r\n", "\n", "%0A", " \t", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sourceApp);
        // The name is the same in every round, so each upload replaces the object and the metadata
        // read below is that of the latest one.
        driver().uploadScreenshot(capture(), "shot.png", c.note, c.sourceApp);

        Metadata expected = signedMetadata("inbox/screenshots/shot.png", 7, c.signedNote);
        expected["quandrel-kind"] = "screenshot";
        expected["quandrel-prompt"] = c.sentNote;
        if (c.sentSource) {
            expected["quandrel-source-app"] = *c.sentSource;
        }
        EXPECT_EQ(bucket->object("inbox/screenshots/shot.png")->metadata, expected);
    }
}

TEST_F(ScreenshotUpload, IsEncryptedWhenEncryptionIsOn) {
    driver().setEncryptionEnabled(true);

    driver().uploadScreenshot(capture(), "shot.png", "hi", "");

    const auto object = *bucket->object("inbox/screenshots/shot.png");
    EXPECT_EQ(toString(ContentCrypt::decrypt(object.data, "passphrase", "")), "PNGDATA");
    // The plaintext size again: the stored object is longer than 7 bytes, and the signature on the
    // next line is worked out from 7 as well.
    EXPECT_EQ(object.metadata.at("quandrel-content-size"), "7");
    EXPECT_EQ(object.metadata.at("quandrel-sig"), expectedSignature("inbox/screenshots/shot.png", 7, "hi"));
}

TEST_F(ScreenshotUpload, AFailedUploadAddsNoActivity) {
    failRequests([](const auto&) { return true; }, InMemoryS3::Fault::withStatus(403));

    EXPECT_THROW(driver().uploadScreenshot(capture(), "shot.png", "note", "App"), S3ClientError);

    EXPECT_THAT(driver().lastActivity(), IsEmpty());
    // Activity is recorded after the store accepts the upload, so a refusal leaves neither an
    // entry in memory nor a file on disk.
    EXPECT_FALSE(fs::exists(stateFolder() / "activity.json"));
}

TEST_F(ScreenshotUpload, AMissingCaptureFailsBeforeAnythingIsSent) {
    // The missing file shows up as a file system error and not as an S3 error, because the capture
    // is read before the first request.
    EXPECT_THROW(driver().uploadScreenshot(m_home.path() / "missing.png", "shot.png", "", ""), fs::filesystem_error);
    EXPECT_EQ(bucket->requestCount(), 0u);
    EXPECT_THAT(driver().lastActivity(), IsEmpty());
}

// Whatever holds a name in the archive already (an earlier capture, a folder, a link to nowhere) keeps it; the
// capture takes the first free name after it.
TEST_F(ScreenshotUpload, TheArchiveCopyNeverReplacesWhatHoldsItsName) {
    const fs::path folder = root() / "archive/screenshots";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> occupy;
    };
    const std::vector<Case> cases = {
        {"an earlier capture", [](const fs::path& path) { writeFile(path, "earlier"); }},
        {"a folder", [](const fs::path& path) { writeFile(path / "inner.txt", "inner"); }},
        {"a dangling link", [](const fs::path& path) { fs::create_symlink(path.parent_path() / "gone", path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is emptied for every case, since the copy named "shot-3.png" from the round
        // before would push the next one to a further number.
        fs::remove_all(folder);
        fs::create_directories(folder);
        c.occupy(folder / "shot.png");
        // With the second name taken as well, the search has to go on to "shot-3.png". Stopping
        // after one try would overwrite this file.
        writeFile(folder / "shot-2.png", "another earlier one");

        const fs::path copy = driver().archiveScreenshot(capture(), "shot.png");

        EXPECT_EQ(copy, folder / "shot-3.png");
        EXPECT_EQ(readFile(copy), "PNGDATA");
        EXPECT_EQ(readFile(folder / "shot-2.png"), "another earlier one");
        // The status of the link itself is asked for. A plain exists follows the link and would
        // report the dangling one as missing, although it still holds the name.
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "shot.png")));
        // Writing through the dangling link would have created its target, so the absence of
        // "gone" shows that the copy did not follow it.
        EXPECT_FALSE(fs::exists(folder / "gone"));
        EXPECT_EQ(readFile(capture()), "PNGDATA");
    }
    // A free name is used as it is, without a number.
    EXPECT_EQ(driver().archiveScreenshot(capture(), "other.png"), folder / "other.png");
    // Archiving is a purely local step, so not one request may have been made in all the rounds.
    EXPECT_EQ(bucket->requestCount(), 0u);
}

TEST_F(ScreenshotUpload, AMissingCaptureLeavesNothingInTheArchive) {
    EXPECT_THROW(driver().archiveScreenshot(m_home.path() / "missing.png", "shot.png"), fs::filesystem_error);
    // A copy that fails must not leave an empty or partial file behind, which would hold the name
    // and look like a capture.
    EXPECT_THAT(namesIn(root() / "archive/screenshots"), IsEmpty());
}

// A kept capture is forgotten only once its upload is confirmed, or once the store has refused it for good: an S3
// error document whose code describes the object itself. Until then each pass sends it again, and the captures and
// files after it go meanwhile.
TEST_F(ScreenshotUpload, AKeptCaptureStaysKeptUntilItsUploadIsConfirmedOrRefusedForGood) {
    using Fault = InMemoryS3::Fault;
    // The flag marks the cases in which the capture is given up. Status and code decide together:
    // "EntityTooLarge" is final under 400 and 413 but not under 409, and a 400 with "BadDigest" is
    // tried again.
    struct Case {
        const char* what;
        Fault fault;
        bool refused;
    };
    // Fault::withStatus answers with an S3 error document of a code no store sends ("InjectedError").
    const std::vector<Case> cases = {
        {"a captive portal's page", Fault::portalPage(), false},
        {"a proxy's 400 page", Fault::proxyPage(400), false},
        {"a proxy's 413 page", Fault::proxyPage(413), false},
        {"no such bucket", Fault::withStatus(404), false},
        {"a time-out", Fault::withStatus(408), false},
        {"a conflict", Fault::withStatus(409), false},
        {"too many requests", Fault::withStatus(429), false},
        {"400 with an unknown code", Fault::withStatus(400), false},
        {"413 with an unknown code", Fault::withStatus(413), false},
        {"a body cut short on the way", Fault::withCode(400, "IncompleteBody"), false},
        {"a body damaged on the way", Fault::withCode(400, "BadDigest"), false},
        {"an upload that stalled", Fault::withCode(400, "RequestTimeout"), false},
        {"a code of the object under a status of the moment", Fault::withCode(409, "EntityTooLarge"), false},
        {"a fault of the request (a malformed access key)", Fault::withCode(400, "InvalidArgument"), false},
        {"a refusal of the key by the bucket's policy", Fault::withCode(403, "AccessDenied"), false},
        {"a key too long", Fault::withCode(400, "KeyTooLongError"), true},
        {"metadata too large", Fault::withCode(400, "MetadataTooLarge"), true},
        {"too large, as 400", Fault::withCode(400, "EntityTooLarge"), true},
        {"too large, as 413", Fault::withCode(413, "EntityTooLarge"), true},
    };
    const std::string firstKey = "inbox/screenshots/first.png";
    // Counts the puts of one key from a given request index on, so that the second pass can be
    // judged apart from the first.
    const auto putsOf = [this](const std::string& key, std::size_t from) {
        const auto puts = requestsTo("PUT", key);
        return std::count_if(puts.begin(), puts.end(),
                             [&](const InMemoryS3::Request& put) { return put.index >= from && put.key == key; });
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startAfresh();
        bucket->clear();
        // Two captures are kept in this order and the first is the one that fails, so the second
        // arriving shows that the pass did not stop at the failure.
        driver().archiveScreenshotToSend(capture(), "first.png", "", "");
        driver().archiveScreenshotToSend(capture(), "second.png", "", "");
        // An ordinary inbox file in the same pass shows that a capture that cannot be sent does
        // not hold up the normal sync either.
        writeFile(file("inbox", "waiting.pdf"), "waiting");
        failRequests([&](const InMemoryS3::Request& request) { return request.key == firstKey; }, c.fault);

        // The pass does everything else, and then does not report success for a capture it could not send.
        try {
            driver().sync();
            ADD_FAILURE() << "the pass reported success";
        } catch (const SyncTransferError& error) {
            // The error names the file by its path below the inbox, without the leading "inbox/"
            // of the key.
            EXPECT_EQ(error.fileName(), "screenshots/first.png");
        }

        EXPECT_FALSE(bucket->contains(firstKey));
        EXPECT_TRUE(bucket->contains("inbox/screenshots/second.png"));
        EXPECT_TRUE(bucket->contains("inbox/waiting.pdf"));
        std::vector<std::string> kept;
        for (const KeptScreenshot& screenshot : StorageDriver::loadKeptScreenshots()) {
            kept.push_back(screenshot.name);
        }
        // The second capture was delivered, so it is gone from the list in every case. The first
        // remains unless it was refused for good.
        EXPECT_EQ(kept, c.refused ? std::vector<std::string>{} : std::vector<std::string>{"first.png"});
        const std::string log = readFile(logFile());
        EXPECT_NE(log.find("Screenshot first.png: "), std::string::npos) << log;
        EXPECT_NE(
            log.find(c.refused ? "(refused by the store; no longer sent)" : "(kept; sent again at the next pass)"),
            std::string::npos)
            << log;

        // Once the way is clear, the next pass delivers what is still kept; nothing that went already goes again.
        bucket->setFaultHook({});
        // Taken after the first pass and used as the starting index, so the failed attempts from
        // before are not counted.
        const std::size_t before = bucket->requestCount();
        driver().sync();
        // A capture given up is not sent even though the store would now take it; one still kept
        // goes up exactly once.
        EXPECT_EQ(putsOf(firstKey, before), c.refused ? 0 : 1);
        EXPECT_EQ(bucket->contains(firstKey), !c.refused);
        EXPECT_EQ(putsOf("inbox/screenshots/second.png", before), 0);
        EXPECT_THAT(StorageDriver::loadKeptScreenshots(), IsEmpty());
    }
}

// A refusal that lasts (a bucket policy that refuses the screenshots' keys) meets every pass alike: the capture stays
// kept, the log says so once with the store's code, the captures after it go, and no pass reports success.
TEST_F(ScreenshotUpload, ALastingRefusalKeepsTheCaptureAndIsSaidOnce) {
    const std::string firstKey = "inbox/screenshots/first.png";
    driver().archiveScreenshotToSend(capture(), "first.png", "", "");
    driver().archiveScreenshotToSend(capture(), "second.png", "", "");
    failRequests([&](const InMemoryS3::Request& request) { return request.key == firstKey; },
                 InMemoryS3::Fault::withCode(403, "AccessDenied"));

    // Three passes meet the same refusal, so a log line per pass would show up as a repeat and a
    // capture dropped after a few tries would be missing from the list.
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        // Staying quiet in the log must not turn into reporting success: the repeated passes throw
        // just like the first.
        EXPECT_THROW(driver().sync(), SyncTransferError);
        EXPECT_FALSE(bucket->contains(firstKey));
        EXPECT_TRUE(bucket->contains("inbox/screenshots/second.png"));
        // Stops the test on an empty list, because the next line reads its first element.
        ASSERT_EQ(StorageDriver::loadKeptScreenshots().size(), 1u);
        EXPECT_EQ(StorageDriver::loadKeptScreenshots()[0].name, "first.png");
    }
    const std::string log = readFile(logFile());
    const auto said = log.find("Screenshot first.png: ");
    ASSERT_NE(said, std::string::npos) << log;
    // The search starts one character after the first hit, so it finds a second mention if there
    // is one.
    EXPECT_EQ(log.find("Screenshot first.png: ", said + 1), std::string::npos) << log;
    // Cuts the one line out of the log, so that the code and the wording have to stand together in
    // it and not somewhere else in the file.
    const std::string line = log.substr(said, log.find('\n', said) - said);
    EXPECT_NE(line.find("AccessDenied"), std::string::npos) << line;
    EXPECT_NE(line.find("(kept; sent again at the next pass)"), std::string::npos) << line;
    // Counted over all three passes: the capture that got through in the first is not sent again
    // by the others.
    EXPECT_EQ(requestsTo("PUT", "inbox/screenshots/second.png").size(), 1u);

    bucket->setFaultHook({});
    driver().sync();
    EXPECT_TRUE(bucket->contains(firstKey));
    EXPECT_THAT(StorageDriver::loadKeptScreenshots(), IsEmpty());
}

// ---- Allowlist ----

TEST_F(ReviewOperations, FetchesAndDecodesTheAllowlist) {
    // The document holds a member the type does not have, "note", and a sender with a domain
    // alone. Both have to decode without an error.
    bucket->putObject(".quandrel/allowlist.json", R"({"version": 2,
        "allowedDevices": [{"id": "mac-1", "label": "Work Mac", "kind": "mac-app", "createdAt": "2026-01-01"}],
        "allowedEmailSenders": [{"domain": "example.com"}], "allowedExtensions": [".pdf", ".png"],
        "maxSizeBytes": 1048576, "encryption": true, "note": "ignored"})");

    const auto allowlist = driver().fetchAllowlist();

    ASSERT_TRUE(allowlist);
    Allowlist expected;
    expected.version = 2;
    expected.allowedDevices = {{"mac-1", "Work Mac", DeviceKind::macApp, "2026-01-01"}};
    // Members missing from a sender stay empty values and do not turn into empty strings.
    expected.allowedEmailSenders = {AllowedEmailSender{std::nullopt, "example.com", std::nullopt}};
    expected.allowedExtensions = {".pdf", ".png"};
    expected.maxSizeBytes = 1048576;
    expected.encryption = true;
    EXPECT_TRUE(*allowlist == expected);
}

TEST_F(ReviewOperations, EveryAllowlistFailureGivesNone) {
    const std::string complete = R"({"version": 1, "allowedDevices": [], "allowedEmailSenders": [],
        "allowedExtensions": ["*"], "maxSizeBytes": 10, "encryption": false})";
    // The same document without "encryption". That one gap makes the whole allowlist unusable, and
    // no default takes its place.
    const std::string withoutEncryption = R"({"version": 1, "allowedDevices": [], "allowedEmailSenders": [],
        "allowedExtensions": ["*"], "maxSizeBytes": 10})";
    struct Case {
        const char* what;
        // No value means that no object is stored, while an empty string stores an object of zero
        // bytes.
        std::optional<std::string> document;
        std::optional<InMemoryS3::Fault> fault;
    };
    for (const Case& c :
         {Case{"missing", std::nullopt, std::nullopt}, Case{"empty", "", std::nullopt},
          Case{"member missing", withoutEncryption, std::nullopt}, Case{"not JSON", "{\"version\": ", std::nullopt},
          Case{"server error", complete, InMemoryS3::Fault::withStatus(500)},
          Case{"network", complete, InMemoryS3::Fault::transport()}}) {
        SCOPED_TRACE(c.what);
        bucket->clear();
        // The hook of the round before has to go first, or its fault would still decide the
        // outcome of this one.
        bucket->setFaultHook({});
        if (c.document) {
            bucket->putObject(".quandrel/allowlist.json", *c.document);
        }
        if (c.fault) {
            failRequests([](const auto&) { return true; }, *c.fault);
        }
        // A caller gets no value and no exception, whatever went wrong, so it cannot tell a
        // missing allowlist from an unreachable one.
        EXPECT_FALSE(driver().fetchAllowlist());
    }
    bucket->setFaultHook({});
    // The counter-check: the same complete document is read once no fault is set, so the two cases
    // that used it failed because of the fault and not because of its content.
    bucket->putObject(".quandrel/allowlist.json", complete);
    EXPECT_TRUE(driver().fetchAllowlist());
}

TEST_F(ReviewOperations, UnpairedOperationsFailWithMissingCredentials) {
    writeFile(file("inbox", "x.pdf"), "X");
    writeFile(m_home.path() / "capture.png", "PNG");
    // The inbox file and the capture exist, so what stops the calls below is the missing pairing
    // and nothing else.
    StorageDriver& unpaired = driver(false);
    // Fetching the allowlist keeps to its rule of giving none, while the other operations throw.
    EXPECT_FALSE(unpaired.fetchAllowlist());
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { unpaired.stageQuarantined("x.pdf"); },
             [&] { unpaired.deleteQuarantineCopy("x.pdf"); },
             [&] { unpaired.reviewDelete("x.pdf"); },
         }) {
        EXPECT_EQ(thrownBy<S3ClientError>(call).kind(), S3ClientError::Kind::missingCredentials);
    }
    // The signed uploads stop at the missing device id first.
    EXPECT_EQ(thrownBy<QuandrelError>([&] { unpaired.approveHeld("x.pdf"); }).code(), 2);
    EXPECT_EQ(thrownBy<QuandrelError>([&] {
                  unpaired.uploadScreenshot(m_home.path() / "capture.png", "s.png", "", "");
              }).code(),
              2);
    // The review delete failed for lack of credentials before it reached the local side, so the
    // file is still in the inbox.
    EXPECT_EQ(readFile(file("inbox", "x.pdf")), "X");
}

} // namespace
} // namespace quandrel::testing
