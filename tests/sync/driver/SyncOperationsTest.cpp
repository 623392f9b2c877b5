// The operations a pass carries out, their bookkeeping, and the Trash confirmation.

#include "sync/DriverFixture.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/util/QuandrelError.h"
#include "Quandrel/sync/local/FileChangedError.h"

#include <gmock/gmock.h>

#include <fstream>

namespace quandrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string textOf(const Bytes& bytes) {
    return toString(bytes);
}

// A body that throws nothing gives 0, so a check for code 6 also fails when no error came at all.
// Exceptions of other types pass through and fail the test.
int quandrelCode(const std::function<void()>& body) {
    try {
        body();
    } catch (const QuandrelError& error) {
        return error.code();
    }
    return 0;
}

// The tests hand single operations to the driver and then look at the in-memory bucket, the fake
// Trash and the snapshot. No plan is made, so an operation runs even where a real pass would have
// found nothing to do.
class SyncOperations : public DriverTest {
protected:
    // Runs one operation with the stamps of a fresh scan, and the listing given, as a pass would.
    void run(const SyncOp& op, const FolderStampMap& remote = {}) {
        // The scan is made anew for each run, so an upload sees stamps that match the file. A test
        // that needs an outdated stamp has to build the map itself and call execute directly.
        FolderStampMap local;
        for (Folder folder : Folders::synced) {
            local[folder] = driver().scanLocal(folder);
        }
        driver().execute(op, local, remote);
    }
};

TEST_F(SyncOperations, InboxUploadIsSignedAndRecordedWithTheEntityTag) {
    writeFile(file("inbox", "a.txt"), "hello");
    // Taken before the upload, so the records checked below are compared with the version that was
    // sent.
    const FileStamp before = scanned(Folder::inbox, "a.txt");
    run(SyncOp::upload(Folder::inbox, "a.txt"));

    const auto object = bucket->object("inbox/a.txt");
    ASSERT_TRUE(object);
    EXPECT_EQ(textOf(object->data), "hello");
    // HMAC-SHA-256 keyed "device-secret" over "mac-1\ninbox/a.txt\n5\n2026-03-01T09:05:07Z", computed apart.
    EXPECT_EQ(object->metadata,
              (std::map<std::string, std::string>{
                  {"quandrel-device-id", "mac-1"},
                  {"quandrel-sig", "268c216425166cc0d3c14338504f827128c2d5c07a7c29106ee8560a47069840"},
                  {"quandrel-uploaded-at", "2026-03-01T09:05:07Z"},
                  {"quandrel-content-size", "5"},
              }));
    // An inbox upload leaves two records: the one under the object's key gains the bucket's entity
    // tag, while the one under the reupload key keeps the stamp of the scan as it was.
    FileStamp expected = before;
    expected.etag = object->etag;
    EXPECT_EQ(driver().snapshot(), (StampMap{{"inbox/a.txt", expected}, {SyncPlanner::reuploadKey("a.txt"), before}}));
    const auto event = driver().activityEvent(SyncOp::upload(Folder::inbox, "a.txt"));
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, ActivityKind::uploadedInbox);
    EXPECT_EQ(event->name, "a.txt");
    EXPECT_EQ(event->at, clock);
    EXPECT_EQ(event->id.size(), 36u);
}

TEST_F(SyncOperations, EncryptedUploadsSignTheLocalSize) {
    driver().applyEnvironment({{"QUANDREL_ENCRYPTION", "on"}});
    writeFile(file("outbox", "r.txt"), "result");
    run(SyncOp::upload(Folder::outbox, "r.txt"));

    const auto object = *bucket->object("outbox/r.txt");
    EXPECT_TRUE(ContentCrypt::isCryptV1(object.data));
    EXPECT_EQ(textOf(ContentCrypt::decrypt(object.data, "passphrase", "")), "result");
    // "result" has 6 bytes. The stored object is longer by the header and a chunk tag, yet the
    // metadata gives the size of the local file.
    EXPECT_EQ(object.metadata.at("quandrel-content-size"), "6");
    EXPECT_TRUE(driver().snapshot().contains("outbox/r.txt"));
    // An upload to the outbox produces no activity event, unlike one to the inbox or the archive.
    EXPECT_FALSE(driver().activityEvent(SyncOp::upload(Folder::outbox, "r.txt")));
}

TEST_F(SyncOperations, EmptyFilesGoUpAsEmptyObjectsOrABareHeader) {
    writeFile(file("inbox", "empty"), "");
    run(SyncOp::upload(Folder::inbox, "empty"));
    EXPECT_TRUE(bucket->object("inbox/empty")->data.empty());

    driver().setEncryptionEnabled(true);
    run(SyncOp::upload(Folder::inbox, "empty"));
    // An empty file has no chunk, and so no tag either: what remains of the encrypted form is the
    // header alone.
    EXPECT_EQ(bucket->object("inbox/empty")->data.size(), ContentCrypt::headerLength);
}

TEST_F(SyncOperations, ArchiveUploadsAreUnsigned) {
    writeFile(file("archive", "old.txt"), "kept");
    run(SyncOp::upload(Folder::archive, "old.txt"));
    const auto object = *bucket->object("archive/old.txt");
    EXPECT_EQ(textOf(object.data), "kept");
    // Without a signature there is no other metadata either: an archive object carries no device
    // id, time or content size.
    EXPECT_TRUE(object.metadata.empty());
    EXPECT_EQ(driver().activityEvent(SyncOp::upload(Folder::archive, "old.txt"))->kind, ActivityKind::movedToDone);

    // Encryption does not depend on signing: the archive object is still encrypted when the
    // setting is on.
    driver().setEncryptionEnabled(true);
    run(SyncOp::upload(Folder::archive, "old.txt"));
    EXPECT_EQ(textOf(ContentCrypt::decrypt(bucket->object("archive/old.txt")->data, "passphrase", "")), "kept");
}

TEST_F(SyncOperations, SignedUploadNeedsDeviceCredentialsBeforeAnythingIsSent) {
    // Built here because the shared driver already signs with a device secret. This one gets its
    // variables step by step, so each missing one can be seen to fail with its own code.
    StorageDriver d(root(), {seamsFor(bucket), [this] { return clock; }, trash, {}, {}});
    d.applyEnvironment({{"QUANDREL_ACCESS_KEY", "ak"},
                        {"QUANDREL_SECRET_KEY", "sk"},
                        {"QUANDREL_ENDPOINT", "http://s3.test"},
                        {"QUANDREL_DEVICE_ID", "mac-1"}});
    writeFile(file("inbox", "a.txt"), "hello");
    try {
        d.uploadSigned(file("inbox", "a.txt"), Folder::inbox, "a.txt", {}, "", true);
        ADD_FAILURE() << "uploaded without a device secret";
    } catch (const QuandrelError& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_STREQ(error.what(), "Missing Mac device id/secret; cannot sign inbox/outbox uploads.");
    }
    EXPECT_EQ(bucket->requestCount(), 0u);

    // Encryption on without a passphrase: code 6, nothing sent.
    d.applyEnvironment({{"QUANDREL_DEVICE_SECRET", "s"}, {"QUANDREL_ENCRYPTION", "on"}});
    EXPECT_EQ(quandrelCode([&] { d.uploadSigned(file("inbox", "a.txt"), Folder::inbox, "a.txt", {}, "", true); }), 6);
    EXPECT_EQ(bucket->requestCount(), 0u);
    // A missing file fails with the file system's error.
    EXPECT_THROW(d.uploadSigned(file("inbox", "none"), Folder::inbox, "none", {}, "", false),
                 std::filesystem::filesystem_error);
}

TEST_F(SyncOperations, SignedUploadCarriesThePromptAndExtraMetadata) {
    writeFile(root() / "shot.png", "png");
    // A direct signed upload accepts a name with a subfolder, whereas download, local delete, move
    // and conflict operations refuse a name such as "a/b".
    driver().uploadSigned(root() / "shot.png", Folder::inbox, "screenshots/s.png",
                          {{"quandrel-kind", "screenshot"}, {"quandrel-empty", ""}}, "note", true);
    const auto object = *bucket->object("inbox/screenshots/s.png");
    EXPECT_EQ(object.metadata.at("quandrel-kind"), "screenshot");
    // An extra entry with an empty value is left out of the object's metadata instead of being
    // sent empty.
    EXPECT_FALSE(object.metadata.contains("quandrel-empty"));
    // The signed text is device id, key, size (3 bytes for "png"), time and then the prompt,
    // joined by newlines. Without a prompt the last newline is missing too, as in the first test.
    // The extra metadata is not part of the signed text.
    EXPECT_EQ(object.metadata.at("quandrel-sig"),
              Crypto::hmacSha256Hex(asBytes("device-secret"),
                                    asBytes("mac-1\ninbox/screenshots/s.png\n3\n2026-03-01T09:05:07Z\nnote")));
}

TEST_F(SyncOperations, DownloadCreatesTheFolderAndRecordsTheNewScan) {
    std::filesystem::remove_all(root());
    bucket->putObject("outbox/result.txt", "answer");
    run(SyncOp::download(Folder::outbox, "result.txt"));

    EXPECT_EQ(readFile(file("outbox", "result.txt")), "answer");
    // The scan has to follow the download, since the record describes the file just written. The
    // tag is added by hand because it comes from the bucket and not from the file.
    FileStamp expected = scanned(Folder::outbox, "result.txt");
    expected.etag = bucket->object("outbox/result.txt")->etag;
    EXPECT_EQ(driver().snapshot().at("outbox/result.txt"), expected);
    EXPECT_EQ(driver().activityEvent(SyncOp::download(Folder::outbox, "result.txt"))->kind,
              ActivityKind::resultInOutbox);
    // These operations were never run: the event follows from the kind of operation and its
    // folder, and no file or object has to exist for it.
    EXPECT_FALSE(driver().activityEvent(SyncOp::download(Folder::inbox, "x")));
    EXPECT_EQ(driver().activityEvent(SyncOp::download(Folder::archive, "x"))->kind, ActivityKind::movedToDone);
}

TEST_F(SyncOperations, DownloadDecryptionRule) {
    const Bytes sealed = ContentCrypt::encrypt(asBytes("secret"), "passphrase", "");
    Bytes legacy = toBytes(ContentCrypt::legacyRcloneCryptHeader);
    // After the header come only filler bytes, up to 48 in all, so the object can be recognised by
    // its header alone.
    legacy.resize(48, 7);

    enum class Outcome { plain, decrypted, passphraseMissing, legacyRefused, notCryptV1 };
    struct Case {
        const char* label;
        Bytes object;
        bool encryption;
        bool passphrase;
        Outcome outcome;
    };
    // The body decides first. An encrypted body, Crypt v1 or legacy, needs a passphrase even with
    // encryption off, and a missing one is reported before the legacy format is. The encryption
    // setting matters only for a plain body: it is written as it is when off, and refused when on.
    const std::vector<Case> cases = {
        {"plain, encryption off", toBytes("plain"), false, true, Outcome::plain},
        {"plain, no passphrase needed", toBytes("plain"), false, false, Outcome::plain},
        {"Crypt v1, encryption off", sealed, false, true, Outcome::decrypted},
        {"Crypt v1, encryption on", sealed, true, true, Outcome::decrypted},
        {"Crypt v1 without passphrase", sealed, false, false, Outcome::passphraseMissing},
        {"legacy, encryption off", legacy, false, true, Outcome::legacyRefused},
        {"legacy, encryption on", legacy, true, true, Outcome::legacyRefused},
        {"legacy without passphrase", legacy, false, false, Outcome::passphraseMissing},
        {"plain, encryption on", toBytes(std::string(80, 'p')), true, true, Outcome::notCryptV1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        bucket->putObject("outbox/f", c.object);
        // The earlier file serves twice: its stamp is handed to the download, and its text shows
        // afterwards whether a refused body was written.
        writeFile(file("outbox", "f"), "earlier");
        auto credentials = pairedCredentials();
        if (!c.passphrase) {
            credentials.erase("QUANDREL_CRYPT_PASSWORD");
        }
        // A new driver for each case, so that no passphrase or setting carries over from the case
        // before.
        StorageDriver d(root(), {seamsFor(bucket), {}, trash, {}, {}});
        d.applyEnvironment(credentials);
        d.setEncryptionEnabled(c.encryption);
        try {
            d.download(Folder::outbox, "f", d.scanLocal(Folder::outbox).at("f"));
            EXPECT_EQ(readFile(file("outbox", "f")), c.outcome == Outcome::plain ? textOf(c.object) : "secret");
            // Catches a case that should have been refused but came through without an exception.
            EXPECT_TRUE(c.outcome == Outcome::plain || c.outcome == Outcome::decrypted);
        } catch (const QuandrelError& error) {
            EXPECT_EQ(c.outcome, Outcome::passphraseMissing);
            EXPECT_EQ(error.code(), 6);
        } catch (const ContentCrypt::CryptError& error) {
            // Both refusals arrive as the same exception type, so the kind has to tell the legacy
            // format from a body that is not encrypted at all.
            EXPECT_EQ(error.kind(), c.outcome == Outcome::legacyRefused
                                        ? ContentCrypt::CryptError::Kind::legacyRcloneCrypt
                                        : ContentCrypt::CryptError::Kind::notQuandrelCrypt);
            EXPECT_TRUE(c.outcome == Outcome::legacyRefused || c.outcome == Outcome::notCryptV1);
        }
        if (c.outcome != Outcome::plain && c.outcome != Outcome::decrypted) {
            EXPECT_EQ(readFile(file("outbox", "f")), "earlier") << "a refused body is never written";
        }
    }
}

TEST_F(SyncOperations, AMissingObjectFailsTheDownload) {
    try {
        run(SyncOp::download(Folder::inbox, "gone"));
        ADD_FAILURE() << "downloaded a missing object";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    EXPECT_FALSE(std::filesystem::exists(file("inbox", "gone")));
}

TEST_F(SyncOperations, LocalDeletesOnlyTouchTheOutbox) {
    writeFile(file("inbox", "keep.txt"), "k");
    driver().snapshot()["inbox/keep.txt"] = FileStamp{};
    // For a folder other than the outbox the operation is passed over without an error, and the
    // record stays along with the file.
    run(SyncOp::deleteLocal(Folder::inbox, "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(file("inbox", "keep.txt")));
    EXPECT_TRUE(driver().snapshot().contains("inbox/keep.txt"));

    writeFile(file("outbox", "old.txt"), "o");
    driver().snapshot()["outbox/old.txt"] = FileStamp{};
    driver().snapshot()["outbox/missing.txt"] = FileStamp{};
    run(SyncOp::deleteLocal(Folder::outbox, "old.txt"));
    // A file that is already gone is no failure: nothing reaches the Trash, but the record is
    // dropped, so only the inbox record is left.
    run(SyncOp::deleteLocal(Folder::outbox, "missing.txt"));
    EXPECT_THAT(trash->trashed(), ElementsAre(file("outbox", "old.txt")));
    EXPECT_EQ(driver().snapshot(), (StampMap{{"inbox/keep.txt", FileStamp{}}}));

    writeFile(file("outbox", "stuck.txt"), "s");
    driver().snapshot()["outbox/stuck.txt"] = FileStamp{};
    trash->failWith("no Trash");
    // The record may go only after the move has succeeded. Dropped earlier, it would leave a file
    // in the outbox that the snapshot knows nothing of.
    EXPECT_THROW(run(SyncOp::deleteLocal(Folder::outbox, "stuck.txt")), TrashError);
    EXPECT_TRUE(driver().snapshot().contains("outbox/stuck.txt")) << "a failed move keeps the stamp";
}

TEST_F(SyncOperations, RemoteDeletesFailOnEveryError) {
    bucket->putObject("outbox/a", "a");
    driver().snapshot()["outbox/a"] = FileStamp{};
    run(SyncOp::deleteRemote(Folder::outbox, "a"));
    EXPECT_FALSE(bucket->contains("outbox/a"));
    EXPECT_TRUE(driver().snapshot().empty());

    driver().snapshot()["inbox/b"] = FileStamp{};
    bucket->setFaultHook([](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
        if (request.method == "DELETE") {
            // Even "not found" counts as a failure here: the error reaches the caller and the
            // record stays, although the object may well be gone.
            return InMemoryS3::Fault::withStatus(404);
        }
        return std::nullopt;
    });
    EXPECT_THROW(run(SyncOp::deleteRemote(Folder::inbox, "b")), S3ClientError);
    EXPECT_TRUE(driver().snapshot().contains("inbox/b"));
}

TEST_F(SyncOperations, MovingAnInboxFileToTheArchive) {
    for (const bool archiveHasIt : {false, true}) {
        SCOPED_TRACE(archiveHasIt ? "archive copy exists" : "no archive copy");
        std::filesystem::remove_all(root());
        writeFile(file("inbox", "n.txt"), "inbox copy");
        if (archiveHasIt) {
            writeFile(file("archive", "n.txt"), "archive copy");
        }
        // Taken from the inbox before the move. The archive record must equal it, so moving the
        // file keeps its stamp.
        const FileStamp inboxStamp = scanned(Folder::inbox, "n.txt");
        // A reference to the driver's own map, so the checks after the run see what the move made
        // of it.
        StampMap& snapshot = driver().snapshot();
        // The move has to drop the first two records, which belong to the moved name, and leave
        // the third, of an unrelated file, alone.
        snapshot = {{"inbox/n.txt", FileStamp{}}, {"reupload:inbox/n.txt", FileStamp{}}, {"outbox/o", FileStamp{}}};
        driver().heldLocal() = {{"n.txt", FileStamp{}}};

        run(SyncOp::moveLocal(Folder::inbox, Folder::archive, "n.txt"));
        EXPECT_FALSE(std::filesystem::exists(file("inbox", "n.txt")));
        // A file already in the archive is never overwritten. The inbox copy then goes to the
        // Trash instead.
        EXPECT_EQ(readFile(file("archive", "n.txt")), archiveHasIt ? "archive copy" : "inbox copy");
        // The archive's own file keeps its record (none here): the trashed source's stamp is not its own.
        EXPECT_EQ(snapshot, archiveHasIt ? (StampMap{{"outbox/o", FileStamp{}}})
                                         : (StampMap{{"archive/n.txt", inboxStamp}, {"outbox/o", FileStamp{}}}));
        EXPECT_TRUE(driver().heldLocal().empty());
    }
    // The fake Trash collects over both rounds. The single entry comes from the second one, since
    // the first renames the file and trashes nothing.
    EXPECT_THAT(trash->trashed(), ElementsAre(file("inbox", "n.txt")));
    EXPECT_EQ(driver().activityEvent(SyncOp::moveLocal(Folder::inbox, Folder::archive, "n"))->kind,
              ActivityKind::movedToDone);
    EXPECT_FALSE(driver().activityEvent(SyncOp::moveLocal(Folder::archive, Folder::inbox, "n")));
}

TEST_F(SyncOperations, AMovedFileTakesTheArchivedTagOnlyWhenTheObjectHoldsItsUploadedBytes) {
    struct Case {
        const char* what;
        std::string uploadedTag; // what the file's last sync recorded
        std::string listedTag;   // the archive object under the name
        bool editedSinceUpload;
        bool archiveHasOwnCopy;
        bool tagged;
    };
    // The tag is taken over only if three things hold: the listed tag equals the uploaded one, the
    // inbox file still matches its record, and the archive had no file of that name. The first
    // case meets all three, and each of the others breaks exactly one.
    for (const Case& c : {
             Case{"the uploaded object, archived", "up", "up", false, false, true},
             Case{"an archive entry of the bot's own", "up", "other", false, false, false},
             Case{"the file changed since its upload", "up", "up", true, false, false},
             Case{"the archive kept a file of its own", "up", "up", false, true, false},
         }) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(root());
        writeFile(file("inbox", "n.txt"), "inbox copy");
        FileStamp uploaded = scanned(Folder::inbox, "n.txt");
        uploaded.etag = c.uploadedTag;
        if (c.editedSinceUpload) {
            // "edited copy" has 11 bytes and "inbox copy" 10, so the change shows in the size even
            // if both writes get the same modification time.
            writeFile(file("inbox", "n.txt"), "edited copy");
        }
        if (c.archiveHasOwnCopy) {
            writeFile(file("archive", "n.txt"), "archive copy");
        }
        // Scanned after a possible edit: this is the version that really moves, while the record
        // below still describes the one uploaded.
        const FileStamp moved = scanned(Folder::inbox, "n.txt");
        driver().snapshot() = {{"inbox/n.txt", uploaded}};
        // Listed sizes are plaintext sizes, which for a plain object under encryption differ from the stored one.
        const FileStamp listed{7, 5, c.listedTag, std::nullopt};

        run(SyncOp::moveLocal(Folder::inbox, Folder::archive, "n.txt"), {{Folder::archive, {{"n.txt", listed}}}});

        FileStamp expected = moved;
        // With the tag goes the listed size, so that the record agrees with the listing. The rest
        // of the stamp stays that of the moved file.
        if (c.tagged) {
            expected.etag = c.listedTag;
            expected.size = listed.size;
        }
        // Where the archive keeps its own file, the inbox record goes and nothing takes its place.
        EXPECT_EQ(driver().snapshot(), c.archiveHasOwnCopy ? StampMap{} : (StampMap{{"archive/n.txt", expected}}));
    }
}

TEST_F(SyncOperations, MovingAMissingSourceStillUpdatesTheBookkeeping) {
    driver().snapshot() = {{"inbox/gone", FileStamp{}}, {"reupload:inbox/gone", FileStamp{}}};
    driver().heldLocal() = {{"gone", FileStamp{}}};
    // A source that has vanished raises no error. All its records go, the held entry included, and
    // no archive record is made for a file that never arrived.
    run(SyncOp::moveLocal(Folder::inbox, Folder::archive, "gone"));
    EXPECT_TRUE(driver().snapshot().empty());
    EXPECT_TRUE(driver().heldLocal().empty());
}

TEST_F(SyncOperations, ConflictKeepsTheLocalFileAsACopy) {
    // The copy's suffix is the time in whole seconds, cut off and not rounded: 1767225600.7 gives
    // 1767225600, not 1767225601.
    clock = secondsSince1970(1'767'225'600.7);
    writeFile(file("inbox", "notes.txt"), "mine");
    bucket->putObject("inbox/notes.txt", "theirs");
    run(SyncOp::conflict(Folder::inbox, "notes.txt"));

    EXPECT_EQ(readFile(file("inbox", "notes.txt.conflict-1767225600")), "mine");
    EXPECT_EQ(readFile(file("inbox", "notes.txt")), "theirs");
    // The record belongs to the downloaded file, so its hash is that of "theirs". The conflict
    // copy gets no part in it.
    EXPECT_EQ(driver().snapshot().at("inbox/notes.txt").contentHash, Crypto::sha256Hex("theirs"));
    EXPECT_FALSE(driver().activityEvent(SyncOp::conflict(Folder::inbox, "notes.txt")));

    // With no local file it only downloads; an existing copy of the same second is never overwritten.
    std::filesystem::remove(file("inbox", "notes.txt"));
    run(SyncOp::conflict(Folder::inbox, "notes.txt"));
    EXPECT_EQ(readFile(file("inbox", "notes.txt")), "theirs");
    writeFile(file("inbox", "notes.txt"), "mine, edited");
    // The clock has not moved, so the copy would again be called notes.txt.conflict-1767225600.
    // That name is taken, and the operation fails rather than lose the first copy.
    EXPECT_THROW(run(SyncOp::conflict(Folder::inbox, "notes.txt")), std::filesystem::filesystem_error);
    EXPECT_EQ(readFile(file("inbox", "notes.txt.conflict-1767225600")), "mine");
}

// A conflict whose two sides hold the same bytes, by the download rule, is recorded as agreeing: no copy, and the
// next pass finds nothing to do for the name.
TEST_F(SyncOperations, ConflictOfIdenticalContentMakesNoCopy) {
    for (const bool encryption : {false, true}) {
        SCOPED_TRACE(encryption ? "encryption on" : "encryption off");
        driver().setEncryptionEnabled(encryption);
        // A chunk holds 65,536 bytes, so 70,000 make two, and the encrypted object is longer than
        // the file by the header and two tags. Sizes alone therefore cannot show that both sides
        // are equal.
        const std::string contents(70'000, 'x'); // more than one chunk: the stored size differs from the file's
        writeFile(file("outbox", "same.bin"), contents);
        bucket->putObject("outbox/same.bin",
                          encryption ? ContentCrypt::encrypt(asBytes(contents), "passphrase", "") : toBytes(contents));
        run(SyncOp::conflict(Folder::outbox, "same.bin"));

        EXPECT_EQ(namesIn(root() / "outbox"), std::set<std::string>{"same.bin"});
        const FileStamp recorded = driver().snapshot().at("outbox/same.bin");
        EXPECT_EQ(recorded.etag, bucket->object("outbox/same.bin")->etag);
        EXPECT_EQ(recorded.contentHash, Crypto::sha256Hex(contents));
        // The listing is keyed by the bare name, while the snapshot uses folder and name, hence
        // "same.bin" here and "outbox/same.bin" above.
        const StampMap remote = driver().listRemote(Folder::outbox);
        EXPECT_FALSE(SyncPlanner::remoteChanged(remote.at("same.bin"), recorded));
        EXPECT_TRUE(SyncPlanner::unchanged(scanned(Folder::outbox, "same.bin"), recorded));
        // File and record are cleared so that the second round meets a conflict with no record of
        // the first.
        std::filesystem::remove(file("outbox", "same.bin"));
        driver().snapshot().clear();
    }
}

TEST_F(SyncOperations, ConfirmationRequestFillsPendingTrashInOrder) {
    run(SyncOp::confirmLocalDeletes({"outbox/b", "outbox/a", "inbox/c", "outbox/c", "/outbox/d", "outboxes/e"}));
    // An entry stays if its first path component is exactly "outbox", so "outboxes/e" and
    // "inbox/c" drop out. "/outbox/d" is kept with its slash and comes first because "/" sorts
    // before "o". The result is in sorted order, not in the order of the request.
    EXPECT_THAT(driver().pendingTrash(), ElementsAre("/outbox/d", "outbox/a", "outbox/b", "outbox/c"));
    EXPECT_TRUE(trash->trashed().empty()) << "nothing moves before the user decides";
}

TEST_F(SyncOperations, ConfirmingPendingTrash) {
    writeFile(file("outbox", "a"), "a");
    driver().snapshot() = {{"outbox/a", FileStamp{}}, {"outbox/missing", FileStamp{}}, {"inbox/x", FileStamp{}}};
    // One real file, one that is gone, one from another folder, one without a name, and one whose
    // path climbs out of the outbox. Only the first may reach the Trash.
    driver().pendingTrash() = {"outbox/a", "outbox/missing", "inbox/x", "outbox/", "outbox/../../escape"};
    // From the outbox, "../../escape" leads to this very file, so its survival shows that the path
    // was refused and not merely missing.
    writeFile(home() / "escape", "outside the outbox");

    driver().confirmPendingTrash();
    EXPECT_THAT(trash->trashed(), ElementsAre(file("outbox", "a")));
    EXPECT_TRUE(std::filesystem::exists(home() / "escape"));
    // The record of the missing file goes with that of the trashed one. The inbox record stays,
    // although its key was in the pending list.
    EXPECT_EQ(driver().snapshot(), (StampMap{{"inbox/x", FileStamp{}}}));
    EXPECT_TRUE(driver().pendingTrash().empty());
    // Confirming writes the state itself, without waiting for a pass, so the saved files already
    // match the snapshot in memory.
    EXPECT_EQ(StorageDriver::loadSyncState().files, driver().snapshot()) << "saved";

    // A failing Trash is ignored and the stamps go all the same.
    writeFile(file("outbox", "b"), "b");
    driver().snapshot()["outbox/b"] = FileStamp{};
    driver().pendingTrash() = {"outbox/b"};
    trash->failWith("no Trash");
    // This differs from a local delete operation, which throws and keeps the record when the Trash
    // fails. Here the file stays in place and only its record is gone.
    EXPECT_NO_THROW(driver().confirmPendingTrash());
    EXPECT_FALSE(driver().snapshot().contains("outbox/b"));
    EXPECT_TRUE(std::filesystem::exists(file("outbox", "b")));
}

TEST_F(SyncOperations, NamesThatAreNoPlainFileNameAreRefused) {
    bucket->putObject("outbox/x", "hostile");
    // The name with a zero byte needs its length given: built from the literal alone, the string
    // would end after "nul".
    for (const std::string& name :
         std::vector<std::string>{"..", ".", "../escape", "a/b", std::string("nul\0byte", 8), ""}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(run(SyncOp::download(Folder::outbox, name)), std::invalid_argument);
        EXPECT_THROW(run(SyncOp::deleteLocal(Folder::outbox, name)), std::invalid_argument);
        EXPECT_THROW(run(SyncOp::moveLocal(Folder::inbox, Folder::archive, name)), std::invalid_argument);
        EXPECT_THROW(run(SyncOp::conflict(Folder::outbox, name)), std::invalid_argument);
    }
    // Not even a folder was made: the name is checked before anything on disk is touched.
    EXPECT_EQ(namesIn(root()), (std::set<std::string>{}));
    EXPECT_TRUE(trash->trashed().empty());
}

TEST_F(SyncOperations, QuarantineOperationsDoNothing) {
    writeFile(root() / "quarantine" / "q", "q");
    // The folder alone decides, whichever operation it is: a move out of quarantine into a synced
    // folder is passed over as well, without an error.
    for (const SyncOp& op : {SyncOp::upload(Folder::quarantine, "q"), SyncOp::download(Folder::quarantine, "q"),
                             SyncOp::deleteRemote(Folder::quarantine, "q"), SyncOp::conflict(Folder::quarantine, "q"),
                             SyncOp::moveLocal(Folder::quarantine, Folder::inbox, "q")}) {
        run(op);
    }
    EXPECT_EQ(bucket->requestCount(), 0u);
    EXPECT_TRUE(std::filesystem::exists(root() / "quarantine" / "q"));
    EXPECT_TRUE(driver().snapshot().empty());
}

TEST_F(SyncOperations, ALargeUploadIsRecordedWithTheTagTheListingReports) {
    // The completion answer names the object's tag in its document only, as the gateway does.
    for (const bool encryption : {false, true}) {
        SCOPED_TRACE(encryption);
        driver().setEncryptionEnabled(encryption);
        // 70,000 bytes more than one part holds, so the content cannot go up as a single part.
        const std::string content(S3Client::partSize + 70'000, 'b');
        writeFile(file("outbox", "big.bin"), content);
        run(SyncOp::upload(Folder::outbox, "big.bin"));
        const auto object = *bucket->object("outbox/big.bin");
        // Record and listing must carry the same tag, because the planner compares the two. A
        // different one would make the driver's own upload look like a change in the bucket.
        EXPECT_EQ(driver().snapshot().at("outbox/big.bin").etag, object.etag);
        EXPECT_EQ(driver().listRemote(Folder::outbox).at("big.bin").etag, object.etag);
        EXPECT_EQ(encryption ? textOf(ContentCrypt::decrypt(object.data, "passphrase", "")) : textOf(object.data),
                  content);
    }
}

// A file someone is still writing must never reach the bot part-way: an upload of a file that is no longer the
// version the pass looked at, or that changes while it is read, stores nothing and records nothing. Once the file
// has stayed as it is, its whole version goes up.
TEST_F(SyncOperations, AnUploadOfAFileThatChangesSendsNothingAndRecordsNothing) {
    enum class Change { sinceTheScan, whileRead };
    const std::string whole(9 << 20, 'w'); // past the single-request size: sent in parts
    for (const Change change : {Change::sinceTheScan, Change::whileRead}) {
        SCOPED_TRACE(change == Change::sinceTheScan ? "changed since the scan" : "changed while read");
        bucket->clear();
        // The second round needs a driver without the records that the successful upload at the
        // end of the first one left.
        startAfresh();
        const auto path = file("inbox", "video.mp4");
        writeFile(path, change == Change::sinceTheScan ? "the first" : whole);
        FolderStampMap local;
        // The stamps are taken by hand because run would scan again just before the upload and so
        // miss the change.
        local[Folder::inbox] = driver().scanLocal(Folder::inbox);
        if (change == Change::sinceTheScan) {
            // Rewritten since, and only a front part of it so far.
            writeFile(path, whole.substr(0, 5 << 20));
        } else {
            // The writer goes on while the first part is on its way.
            bucket->setFaultHook([&](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
                // A request with a part number is sent only once the upload is under way, so the
                // file grows after the check against the scan has passed. The hook then lets the
                // request through: the failure has to come from the changed file, not from the
                // storage.
                if (request.hasQuery("partNumber")) {
                    bucket->setFaultHook({});
                    std::ofstream(path, std::ios::app) << "more";
                }
                return std::nullopt;
            });
        }
        EXPECT_THROW(driver().execute(SyncOp::upload(Folder::inbox, "video.mp4"), local), FileChangedError);
        EXPECT_FALSE(bucket->contains("inbox/video.mp4"));
        // An upload in parts that was already begun has to be aborted, or its parts would stay in
        // the bucket.
        EXPECT_EQ(bucket->openUploads(), 0u);
        EXPECT_FALSE(driver().snapshot().contains("inbox/video.mp4"));
        // Neither of the two records an inbox upload leaves may appear, or the version that was
        // never stored would count as sent.
        EXPECT_FALSE(driver().snapshot().contains(SyncPlanner::reuploadKey("video.mp4")));

        writeFile(path, whole);
        // Here run scans the finished file, so the stamp matches what is read and the same
        // operation now succeeds.
        run(SyncOp::upload(Folder::inbox, "video.mp4"));
        EXPECT_EQ(bucket->object("inbox/video.mp4")->data.size(), whole.size());
        EXPECT_EQ(driver().snapshot().at(SyncPlanner::reuploadKey("video.mp4")), scanned(Folder::inbox, "video.mp4"));
    }
}

TEST_F(SyncOperations, DownloadsReplaceTheFileOnlyWhenWholeAndLeaveNothingElseBehind) {
    // A Crypt v1 result whose third chunk is damaged: two chunks are written before the failure.
    Bytes sealed = ContentCrypt::encrypt(Bytes(3 * 65536, 'n'), "passphrase", "");
    // The offset skips the header and two full chunks with their tags, then goes 5 bytes into the
    // third. Flipping one bit there makes that chunk's tag check fail, while the two before it
    // still decrypt.
    sealed[ContentCrypt::headerLength + 2 * (65536 + ContentCrypt::tagLength) + 5] ^= 1;
    bucket->putObject("outbox/result.bin", sealed);
    writeFile(file("outbox", "result.bin"), "the earlier result");
    // What a download cut off by a kill leaves behind is no file of the folder.
    writeFile(file("outbox", ".quandrel-download-0123456789abcdef"), "cut off");
    EXPECT_THROW(run(SyncOp::download(Folder::outbox, "result.bin")), Crypto::AeadError);
    EXPECT_EQ(readFile(file("outbox", "result.bin")), "the earlier result");
    // The failed download removed its own temporary file. The one listed is the leftover placed
    // above, which a later download does not touch either.
    EXPECT_THAT(namesIn(root() / "outbox"), ElementsAre(".quandrel-download-0123456789abcdef", "result.bin"));
    EXPECT_FALSE(driver().scanLocal(Folder::outbox).contains(".quandrel-download-0123456789abcdef"));

    // A whole body, decrypted chunk by chunk, replaces the file and keeps its permissions.
    const Bytes plain(3 * 65536 + 17, 'p');
    bucket->putObject("outbox/result.bin", ContentCrypt::encrypt(plain, "passphrase", ""));
    // The download replaces the file with a newly written one, which would otherwise get default
    // permissions and might be readable by others.
    std::filesystem::permissions(file("outbox", "result.bin"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    run(SyncOp::download(Folder::outbox, "result.bin"));
    EXPECT_EQ(readFile(file("outbox", "result.bin")), textOf(plain));
    EXPECT_EQ(std::filesystem::status(file("outbox", "result.bin")).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_THAT(namesIn(root() / "outbox"), ElementsAre(".quandrel-download-0123456789abcdef", "result.bin"));
    FileStamp expected = scanned(Folder::outbox, "result.bin");
    expected.etag = bucket->object("outbox/result.bin")->etag;
    // The record takes the size of the stored object, not that of the decrypted file: for 196,625
    // bytes in four chunks, that is the header, the content and four tags. The other fields come
    // from the new scan.
    expected.size = static_cast<std::int64_t>(ContentCrypt::encryptedSize(std::int64_t(plain.size()), 65536));
    EXPECT_EQ(driver().snapshot().at("outbox/result.bin"), expected);
}

} // namespace
} // namespace quandrel::testing
