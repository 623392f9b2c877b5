// The storage driver end to end against a real S3 gateway (Ceph's RADOS Gateway, started by the `s3gateway` CTest
// fixture): real HTTP with Signature V4, the real Trash, the real clock. The bot's side is played through the
// project's own S3 client. Every test has a bucket and a HOME of its own, because the driver syncs fixed prefixes
// and keeps its state under ~/.quandrel.
//
// GLib reads XDG_DATA_HOME once per process; ctest runs every test in a process of its own, so the Trash of each
// test is the one in its HOME. Run directly, the Trash checks after the first are skipped.

#include "support/RewritingTransport.h"
#include "support/S3Gateway.h"
#include "support/ScratchBucket.h"
#include "sync/Fixtures.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/storage/EntityTag.h"
#include "Quandrel/storage/S3Answers.h"
#include "Quandrel/storage/S3Client.h"
#include "Quandrel/sync/driver/StorageDriver.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FileSizeLimit;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::namesIn;
using testing::readFile;
using ::testing::UnorderedElementsAre;
using testing::writeFile;

constexpr const char* deviceId = "mac-e2e";
constexpr const char* deviceSecret = "e2e-device-secret";
constexpr const char* passphrase = "e2e passphrase";
constexpr const char* password2 = "e2e pepper";

// What the storage-side worker checks: the HMAC over the signed fields, recomputed from the object's metadata.
void expectSignedBy(const S3GetResult& object, const std::string& key, std::int64_t localSize,
                    const std::string& note = {}) {
    const auto& meta = object.metadata;
    ASSERT_TRUE(meta.contains("quandrel-uploaded-at") && meta.contains("quandrel-sig")) << key;
    EXPECT_EQ(meta.at("quandrel-device-id"), deviceId);
    EXPECT_EQ(meta.at("quandrel-content-size"), std::to_string(localSize));
    const std::string& uploadedAt = meta.at("quandrel-uploaded-at");
    EXPECT_THAT(uploadedAt, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    std::string text = std::string(deviceId) + "\n" + key + "\n" + std::to_string(localSize) + "\n" + uploadedAt;
    if (!note.empty()) {
        text += "\n" + note;
    }
    EXPECT_EQ(meta.at("quandrel-sig"), Crypto::hex(Crypto::hmacSha256(deviceSecret, text))) << key;
}

class SyncAgainstGateway : public ::testing::Test {
protected:
    void SetUp() override {
        m_gateway = testing::s3GatewayFromEnvironment();
        if (!m_gateway) {
            GTEST_SKIP() << "QUANDREL_S3_ENV is unset: run through ctest, or start tests/storage/fixture/"
                            "s3gateway-start DIR and set QUANDREL_S3_ENV=DIR/s3.env";
        }
        m_home = std::make_unique<testing::TempDir>();
        fs::create_directories(dataHome());
        fs::create_directories(home() / "tmp");
        for (const char* name : {"HOME", "XDG_DATA_HOME", "TMPDIR", "XDG_RUNTIME_DIR"}) {
            const char* old = std::getenv(name);
            m_oldEnvironment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        }
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
        ::setenv("TMPDIR", (home() / "tmp").c_str(), 1);
        // Private temporary folders go under XDG_RUNTIME_DIR first; without it they go under TMPDIR.
        ::unsetenv("XDG_RUNTIME_DIR");

        m_bucket = std::make_unique<testing::ScratchBucket>(*m_gateway, "quandrel-e2e-");
        bot = &m_bucket->client();

        StorageDriver::Seams seams;
        // The real clock, which a test may move on (by the driver's own time only; requests are signed with the
        // real one).
        seams.clock = [this] { return std::chrono::system_clock::now() + clockAhead.load(); };
        // The tests write their files just before a pass: no waiting for files to settle here.
        seams.settleTime = std::chrono::milliseconds(0);
        driver = std::make_unique<StorageDriver>(root(), std::move(seams));
        driver->applyEnvironment(credentials(false));
    }

    void TearDown() override {
        driver.reset();
        bot = nullptr;
        m_bucket.reset();
        for (const auto& [name, value] : m_oldEnvironment) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        m_home.reset();
    }

    // A driver whose requests pass through a transport that can answer in the gateway's place, the way a proxy
    // does. Replaces the driver: call it before the test's first pass.
    std::shared_ptr<testing::RewritingTransport> standBetween() {
        auto between = std::make_shared<testing::RewritingTransport>();
        StorageDriver::Seams seams;
        seams.clock = [this] { return std::chrono::system_clock::now() + clockAhead.load(); };
        seams.settleTime = std::chrono::milliseconds(0);
        seams.client.transport = between;
        driver = std::make_unique<StorageDriver>(root(), std::move(seams));
        driver->applyEnvironment(credentials(false));
        return between;
    }

    // The map pairing gives: the gateway's endpoint and keys, this test's bucket, a device and a passphrase.
    StorageDriver::CredentialMap credentials(bool encryption) const {
        return {{"QUANDREL_ENDPOINT", m_gateway->endpoint},
                {"QUANDREL_ACCESS_KEY", m_gateway->accessKey},
                {"QUANDREL_SECRET_KEY", m_gateway->secretKey},
                {"QUANDREL_BUCKET", m_bucket->name()},
                {"QUANDREL_DEVICE_ID", deviceId},
                {"QUANDREL_DEVICE_SECRET", deviceSecret},
                {"QUANDREL_DEVICE_LABEL", "E2E Mac"},
                {"QUANDREL_CRYPT_PASSWORD", passphrase},
                {"QUANDREL_CRYPT_PASSWORD2", password2},
                {"QUANDREL_ENCRYPTION", encryption ? "on" : "off"}};
    }

    fs::path home() const { return m_home->path(); }
    fs::path dataHome() const { return home() / ".local/share"; }
    fs::path root() const { return home() / "Quandrel"; }
    fs::path local(const std::string& relative) const { return root() / relative; }
    fs::path trashFiles() const { return dataHome() / "Trash/files"; }

    // GLib took its data folder from the first test of this process; the real Trash of this test is only checked
    // when that is this test's.
    bool trashIsThisTests() const { return fs::path(g_get_user_data_dir()) == dataHome(); }

    // One pass; returns the number of operations it planned.
    std::int64_t pass() {
        std::int64_t planned = -1;
        driver->sync([&](std::int64_t count) { planned = count; });
        return planned;
    }

    void put(const std::string& key, const std::string& content, const S3Client::Metadata& metadata = {}) {
        bot->put(key, toBytes(content), metadata);
    }
    void put(const std::string& key, const Bytes& content) { bot->put(key, content); }
    std::string text(const std::string& key) const { return toString(bot->get(key).data); }
    std::vector<std::string> keys(const std::string& prefix) const {
        std::vector<std::string> keys;
        for (const S3Object& object : bot->listObjects(prefix)) {
            keys.push_back(object.key);
        }
        return keys;
    }
    Bytes sealed(const std::string& plaintext) const {
        return ContentCrypt::encrypt(toBytes(plaintext), passphrase, password2);
    }
    std::string opened(const Bytes& stored) const {
        return toString(ContentCrypt::decrypt(stored, passphrase, password2));
    }

    S3Client* bot = nullptr;
    std::unique_ptr<StorageDriver> driver;
    std::atomic<std::chrono::milliseconds> clockAhead{std::chrono::milliseconds(0)};

private:
    std::optional<testing::S3Gateway> m_gateway;
    std::unique_ptr<testing::TempDir> m_home;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_oldEnvironment;
    std::unique_ptr<testing::ScratchBucket> m_bucket;
};

TEST_F(SyncAgainstGateway, LegacyDoneFoldersMoveToTheArchiveOnBothSides) {
    writeFile(local("done/old.txt"), "old");
    put("done/report.pdf", "report");
    put("done/sub/notes.txt", "notes");
    put("done/.keep", "");

    pass();

    EXPECT_FALSE(fs::exists(local("done")));
    EXPECT_EQ(readFile(local("archive/old.txt")), "old");
    EXPECT_EQ(text("archive/old.txt"), "old");
    EXPECT_EQ(text("archive/report.pdf"), "report");
    EXPECT_EQ(text("archive/notes.txt"), "notes");
    EXPECT_THAT(keys("done/"), ElementsAre("done/.keep"));
    EXPECT_EQ(readFile(local("archive/report.pdf")), "report");
    EXPECT_EQ(readFile(local("archive/notes.txt")), "notes");
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, QuarantineItemsCarryTheirReasonsAndHoldInboxFilesBack) {
    put("quarantine/a.pdf", "aaaa");
    put("quarantine/a.pdf.reason.json", R"({"code":"too_large","message":"Over the limit"})");
    put("quarantine/b.pdf", "bb");
    writeFile(local("inbox/a.pdf"), "local a");
    writeFile(local("inbox/c.txt"), "new");

    pass();

    EXPECT_EQ(driver->lastQuarantineItems(),
              (std::vector<RemoteQuarantineItem>{{"a.pdf", 4, "too_large", "Over the limit"},
                                                 {"b.pdf", 2, std::nullopt, std::nullopt}}));
    EXPECT_THAT(driver->heldInboxNames(), ElementsAre("a.pdf"));
    EXPECT_TRUE(driver->heldLocal().contains("a.pdf"));
    EXPECT_THAT(keys("inbox/"), ElementsAre("inbox/c.txt"));

    // Still held once the worker has let go of it, as long as the file is unchanged.
    bot->request("DELETE", std::string("quarantine/a.pdf"));
    pass();
    EXPECT_THAT(driver->heldInboxNames(), ElementsAre("a.pdf"));
    EXPECT_THAT(keys("inbox/"), ElementsAre("inbox/c.txt"));
}

TEST_F(SyncAgainstGateway, UploadsAreSignedWhereTheBotChecksAndTheArchiveIsNot) {
    writeFile(local("inbox/note.txt"), "for the bot");
    writeFile(local("outbox/out.txt"), "out");
    writeFile(local("archive/kept.txt"), "kept");

    EXPECT_EQ(pass(), 3);

    const S3GetResult note = bot->get("inbox/note.txt");
    EXPECT_EQ(toString(note.data), "for the bot");
    expectSignedBy(note, "inbox/note.txt", 11);
    expectSignedBy(bot->get("outbox/out.txt"), "outbox/out.txt", 3);
    const S3GetResult kept = bot->get("archive/kept.txt");
    EXPECT_EQ(toString(kept.data), "kept");
    EXPECT_THAT(kept.metadata, IsEmpty());
    ASSERT_EQ(driver->lastActivity().size(), 2u);
    std::set<std::pair<ActivityKind, std::string>> events;
    for (const ActivityEvent& event : driver->lastActivity()) {
        events.emplace(event.kind, event.name);
    }
    EXPECT_EQ(events, (std::set<std::pair<ActivityKind, std::string>>{{ActivityKind::uploadedInbox, "note.txt"},
                                                                      {ActivityKind::movedToDone, "kept.txt"}}));
    // Saved too (the stored time keeps less than a nanosecond's precision, so ids are compared).
    std::vector<std::string> savedIds;
    for (const ActivityEvent& event : StorageDriver::loadActivity()) {
        savedIds.push_back(event.id);
    }
    EXPECT_THAT(savedIds, ElementsAre(driver->lastActivity()[0].id, driver->lastActivity()[1].id));
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, ResultsComeDownPlainOrDecryptedAndLegacyRcloneObjectsAreRefused) {
    put("outbox/plain.txt", "plain result");
    put("outbox/sealed.txt", sealed("sealed result"));

    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(readFile(local("outbox/plain.txt")), "plain result");
    EXPECT_EQ(readFile(local("outbox/sealed.txt")), "sealed result");
    EXPECT_EQ(driver->snapshot().at("outbox/sealed.txt").etag, bot->get("outbox/sealed.txt").etag);
    EXPECT_EQ(driver->lastActivity().at(0).kind, ActivityKind::resultInOutbox);

    put("outbox/legacy.bin", std::string("RCLONE\0\0old format body", 23));
    try {
        pass();
        FAIL() << "the legacy object was accepted";
    } catch (const SyncTransferError& error) {
        EXPECT_EQ(error.fileName(), "legacy.bin");
        EXPECT_STREQ(error.what(), ContentCrypt::CryptError::legacyRcloneCrypt().what());
    }
    EXPECT_FALSE(fs::exists(local("outbox/legacy.bin")));
    EXPECT_TRUE(driver->isReachable());
}

TEST_F(SyncAgainstGateway, WithEncryptionOnEverythingStoredIsCryptV1) {
    driver->applyEnvironment(credentials(true));
    ASSERT_TRUE(driver->encryptionEnabled());
    writeFile(local("inbox/doc.txt"), "confidential");
    writeFile(local("archive/old.txt"), "archived");
    put("outbox/result.txt", sealed("the answer"));

    EXPECT_EQ(pass(), 3);

    const S3GetResult doc = bot->get("inbox/doc.txt");
    ASSERT_TRUE(ContentCrypt::isCryptV1(doc.data));
    EXPECT_EQ(opened(doc.data), "confidential");
    expectSignedBy(doc, "inbox/doc.txt", 12);
    EXPECT_EQ(opened(bot->get("archive/old.txt").data), "archived");
    EXPECT_EQ(readFile(local("outbox/result.txt")), "the answer");
    // The listing reads plaintext sizes from the stored ones, so nothing looks changed afterwards.
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, AConflictKeepsTheLocalFileBesideTheBucketsVersion) {
    writeFile(local("outbox/x.txt"), "mine");
    put("outbox/x.txt", "the bot's version");

    EXPECT_EQ(pass(), 1);

    EXPECT_EQ(readFile(local("outbox/x.txt")), "the bot's version");
    std::vector<std::string> copies;
    for (const std::string& name : namesIn(local("outbox"))) {
        if (name != "x.txt") {
            copies.push_back(name);
        }
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(copies[0], MatchesRegex("x\\.txt\\.conflict-[1-9][0-9]*"));
    EXPECT_EQ(readFile(local("outbox/" + copies[0])), "mine");
    // The copy is a new outbox file: the next pass sends it up.
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(text("outbox/" + copies[0]), "mine");
}

TEST_F(SyncAgainstGateway, FourVanishedResultsWaitForOneConfirmationThreeGoAtOnce) {
    if (!trashIsThisTests()) {
        GTEST_SKIP() << "the Trash of this process belongs to an earlier test; run it on its own";
    }
    for (const char* name : {"r1", "r2", "r3", "r4"}) {
        put(std::string("outbox/") + name, name);
    }
    EXPECT_EQ(pass(), 4);
    for (const char* name : {"r1", "r2", "r3", "r4"}) {
        bot->request("DELETE", std::string("outbox/") + name);
    }

    EXPECT_EQ(pass(), 1);
    EXPECT_THAT(driver->pendingTrash(), ElementsAre("outbox/r1", "outbox/r2", "outbox/r3", "outbox/r4"));
    EXPECT_THAT(namesIn(local("outbox")), UnorderedElementsAre("r1", "r2", "r3", "r4"));

    driver->confirmPendingTrash();

    EXPECT_THAT(namesIn(local("outbox")), IsEmpty());
    EXPECT_THAT(namesIn(trashFiles()), UnorderedElementsAre("r1", "r2", "r3", "r4"));
    EXPECT_EQ(readFile(trashFiles() / "r3"), "r3");
    EXPECT_THAT(driver->pendingTrash(), IsEmpty());
    EXPECT_FALSE(StorageDriver::loadSyncState().files.contains("outbox/r1"));
    EXPECT_EQ(pass(), 0);

    for (const char* name : {"r5", "r6", "r7"}) {
        put(std::string("outbox/") + name, name);
    }
    EXPECT_EQ(pass(), 3);
    // A later batch, an interval after the first (within it, the two would count together).
    clockAhead = StorageDriver::removalGatheringInterval;
    for (const char* name : {"r5", "r6", "r7"}) {
        bot->request("DELETE", std::string("outbox/") + name);
    }
    // Held back while more removals might follow, then moved once the timer's interval has been quiet.
    EXPECT_EQ(pass(), 0);
    EXPECT_THAT(driver->heldBackRemovals(), ElementsAre("outbox/r5", "outbox/r6", "outbox/r7"));
    clockAhead = 2 * StorageDriver::removalGatheringInterval;
    EXPECT_EQ(pass(), 3);
    EXPECT_THAT(driver->pendingTrash(), IsEmpty());
    EXPECT_THAT(namesIn(local("outbox")), IsEmpty());
    EXPECT_EQ(namesIn(trashFiles()).size(), 7u);
}

TEST_F(SyncAgainstGateway, ApprovingWithALocalCopySendsThatCopyEncrypted) {
    driver->applyEnvironment(credentials(true));
    writeFile(local("inbox/scan.pdf"), "scanned pages");
    put("quarantine/scan.pdf", sealed("scanned pages"));
    put("quarantine/scan.pdf.reason.json", R"({"code":"content_check","message":"Needs a look"})");
    pass();
    ASSERT_THAT(driver->heldInboxNames(), ElementsAre("scan.pdf"));

    driver->approveHeld("scan.pdf");

    const S3GetResult sent = bot->get("inbox/scan.pdf");
    EXPECT_EQ(opened(sent.data), "scanned pages");
    expectSignedBy(sent, "inbox/scan.pdf", 13);
    EXPECT_THAT(keys("quarantine/"), IsEmpty());
    EXPECT_THAT(driver->heldInboxNames(), IsEmpty());
    EXPECT_THAT(driver->lastQuarantineItems(), IsEmpty());
    EXPECT_EQ(driver->lastActivity().at(0).kind, ActivityKind::uploadedInbox);
    EXPECT_EQ(driver->lastActivity().at(0).name, "scan.pdf");
    EXPECT_EQ(readFile(local("inbox/scan.pdf")), "scanned pages");
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, ApprovingWithoutALocalCopySendsTheQuarantinedBytes) {
    put("quarantine/photo.jpg", "JPEG bytes");
    put("quarantine/photo.jpg.reason.json", R"({"code":"disallowed_type","message":"Not allowed"})");
    pass();
    ASSERT_EQ(driver->lastQuarantineItems().size(), 1u);

    driver->approveHeld("photo.jpg");

    const S3GetResult sent = bot->get("inbox/photo.jpg");
    EXPECT_EQ(toString(sent.data), "JPEG bytes");
    expectSignedBy(sent, "inbox/photo.jpg", 10);
    EXPECT_THAT(keys("quarantine/"), IsEmpty());
    EXPECT_THAT(namesIn(home() / "tmp/QuandrelApprove"), IsEmpty());
    // The closing pass brought the approved file into the local inbox.
    EXPECT_EQ(readFile(local("inbox/photo.jpg")), "JPEG bytes");
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, ApprovingWithoutALocalCopyUnderEncryptionKeepsThePlainCopyLocally) {
    driver->applyEnvironment(credentials(true));
    // Long enough that the plaintext size a listing works out of the stored size is not the object's own.
    const std::string content(300, 'p');
    put("quarantine/photo.jpg", sealed(content));
    pass();

    driver->approveHeld("photo.jpg");

    EXPECT_EQ(text("inbox/photo.jpg"), content);
    EXPECT_EQ(readFile(local("inbox/photo.jpg")), content);
    EXPECT_THAT(keys("quarantine/"), IsEmpty());
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, AnInboxFileTheBotArchivesIsMovedAndNotFetchedAgain) {
    driver->applyEnvironment(credentials(true));
    writeFile(local("inbox/scan.pdf"), "scanned pages");
    EXPECT_EQ(pass(), 1);
    bot->copy(S3Object{.key = "inbox/scan.pdf"}, "archive/scan.pdf");
    bot->request("DELETE", std::string("inbox/scan.pdf"));

    EXPECT_EQ(pass(), 1);
    EXPECT_FALSE(fs::exists(local("inbox/scan.pdf")));
    EXPECT_EQ(readFile(local("archive/scan.pdf")), "scanned pages");
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, ReviewDeleteRemovesBothCopiesAndLogsIt) {
    if (!trashIsThisTests()) {
        GTEST_SKIP() << "the Trash of this process belongs to an earlier test; run it on its own";
    }
    writeFile(local("inbox/scan.pdf"), "scanned");
    put("quarantine/scan.pdf", "scanned");
    put("quarantine/scan.pdf.reason.json", R"({"code":"unsigned","message":"No signature"})");
    put("quarantine/other.pdf", "other");
    pass();

    driver->reviewDelete("scan.pdf");

    EXPECT_THAT(keys("quarantine/"), ElementsAre("quarantine/other.pdf"));
    EXPECT_FALSE(fs::exists(local("inbox/scan.pdf")));
    EXPECT_EQ(readFile(trashFiles() / "scan.pdf"), "scanned");
    EXPECT_THAT(keys("inbox/"), IsEmpty());
    EXPECT_THAT(driver->heldInboxNames(), IsEmpty());
    EXPECT_EQ(driver->lastQuarantineItems().size(), 1u);
    EXPECT_THAT(readLogFile(), MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\] "
                                            "review-delete removed name=scan\\.pdf trashedInbox=true\n"));

    driver->reviewDelete("other.pdf");
    EXPECT_THAT(keys("quarantine/"), IsEmpty());
    EXPECT_THAT(readLogFile(), ::testing::EndsWith("review-delete removed name=other.pdf trashedInbox=false\n"));
}

TEST_F(SyncAgainstGateway, AScreenshotGoesUpWithItsNoteAndSourceAndStaysOutOfPasses) {
    writeFile(home() / "capture.png", "PNG capture");

    const fs::path archived = driver->archiveScreenshot(home() / "capture.png", "shot.png");
    driver->uploadScreenshot(archived, "shot.png", "look here\r\nplease", "  Preview ");

    const S3GetResult shot = bot->get("inbox/screenshots/shot.png");
    EXPECT_EQ(toString(shot.data), "PNG capture");
    expectSignedBy(shot, "inbox/screenshots/shot.png", 11, "look here\nplease");
    EXPECT_EQ(shot.metadata.at("quandrel-kind"), "screenshot");
    EXPECT_EQ(shot.metadata.at("quandrel-prompt"), "look%20here%0Aplease");
    EXPECT_EQ(shot.metadata.at("quandrel-source-app"), "Preview");
    EXPECT_EQ(readFile(local("archive/screenshots/shot.png")), "PNG capture");
    EXPECT_EQ(driver->lastActivity().at(0).name, "shot.png");
    EXPECT_EQ(pass(), 0);
    EXPECT_THAT(keys("archive/"), IsEmpty());
}

TEST_F(SyncAgainstGateway, TheAllowlistIsReadFromTheBucket) {
    EXPECT_FALSE(driver->fetchAllowlist());

    put(".quandrel/allowlist.json", R"({"version": 4,
        "allowedDevices": [{"id": "mac-e2e", "label": "E2E Mac", "kind": "mac-app", "createdAt": "2026-02-01"}],
        "allowedEmailSenders": [{"email": "ann@example.com"}], "allowedExtensions": [".pdf"],
        "maxSizeBytes": 5000000, "encryption": false})");

    const auto allowlist = driver->fetchAllowlist();
    ASSERT_TRUE(allowlist);
    EXPECT_EQ(allowlist->version, 4);
    EXPECT_TRUE(allowlist->allowsDevice("mac-e2e"));
    EXPECT_TRUE(allowlist->allowsEmailSender("Ann@Example.com"));
    EXPECT_EQ(allowlist->allowedExtensions, std::vector<std::string>{".pdf"});
    EXPECT_EQ(allowlist->maxSizeBytes, 5000000);
    // The allowlist is no synced file.
    EXPECT_EQ(pass(), 0);
}

// A local name that is not UTF-8 would be refused by the gateway (400) at every pass; it stays out of the scan,
// is named once in the program log, and the file beside it syncs.
TEST_F(SyncAgainstGateway, ANonUtf8NameStaysOutAndTheFileBesideItSyncs) {
    writeFile(local("inbox/caf\xe9.txt"), "a Latin-1 name");
    writeFile(local("inbox/fine.txt"), "fine");

    EXPECT_EQ(pass(), 1);
    EXPECT_THAT(keys("inbox/"), ElementsAre("inbox/fine.txt"));
    EXPECT_EQ(pass(), 0);
    EXPECT_THAT(readLogFile(), ::testing::HasSubstr("cannot be an object key"));
}

// With encryption on, a result the bot stored plain cannot be decrypted: that file's failure ends the pass, but
// only after the result beside it has arrived and the state is saved.
TEST_F(SyncAgainstGateway, APlainResultUnderEncryptionStopsOnlyItself) {
    driver->applyEnvironment(credentials(true));
    put("outbox/plain.txt", "plain result");
    put("outbox/sealed.txt", sealed("sealed result"));

    try {
        pass();
        FAIL() << "the plain result was accepted";
    } catch (const SyncTransferError& error) {
        EXPECT_EQ(error.fileName(), "plain.txt");
    }
    EXPECT_EQ(readFile(local("outbox/sealed.txt")), "sealed result");
    EXPECT_FALSE(fs::exists(local("outbox/plain.txt")));
    EXPECT_TRUE(StorageDriver::loadSyncState().files.contains("outbox/sealed.txt"));
    EXPECT_TRUE(driver->isReachable());
}

// Listed with encoded keys: a key with a character XML cannot carry is one name that the rules drop, and keys
// with characters the encoding escapes come back exactly.
TEST_F(SyncAgainstGateway, KeysComeBackDecodedAndAControlCharacterStopsNothing) {
    put("outbox/bell\x07.txt", "hostile");
    put("outbox/a+b c%41.txt", "escaped");
    put("outbox/caf\xc3\xa9.txt", "accented");

    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(readFile(local("outbox/a+b c%41.txt")), "escaped");
    EXPECT_EQ(readFile(local("outbox/caf\xc3\xa9.txt")), "accented");
    EXPECT_FALSE(fs::exists(local("outbox/bell\x07.txt")));
    EXPECT_EQ(pass(), 0);
}

TEST_F(SyncAgainstGateway, AQuitEndsTheOperationAtItsFirstRequest) {
    writeFile(local("inbox/scan.pdf"), "scanned");
    put("quarantine/scan.pdf", "scanned");
    driver->cancellation()->cancel();

    // A quit is no network failure: the bucket still counts as reachable.
    EXPECT_THROW(driver->approveHeld("scan.pdf"), CancelledError);
    EXPECT_THROW(driver->sync(), CancelledError);
    EXPECT_TRUE(driver->isReachable());
    EXPECT_FALSE(driver->fetchAllowlist());

    EXPECT_THAT(keys("inbox/"), IsEmpty());
    EXPECT_THAT(keys("quarantine/"), ElementsAre("quarantine/scan.pdf"));
}

TEST_F(SyncAgainstGateway, ALargeUploadIsRecordedWithTheListingsTagAndNotFetchedAgain) {
    // The gateway's completion answer names no tag: the recorded one must still be the listing's.
    const std::string content(S3Client::partSize + 1000, 'm');
    writeFile(local("inbox/big.bin"), content);
    EXPECT_EQ(pass(), 1);
    const std::vector<S3Object> listed = bot->listObjects("inbox/");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(driver->snapshot().at("inbox/big.bin").etag, listed[0].etag);
    // A user edit after the upload goes up as a plain change, with no conflict copy and no old bytes back.
    writeFile(local("inbox/big.bin"), "edited");
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(text("inbox/big.bin"), "edited");
    EXPECT_THAT(namesIn(root() / "inbox"), ElementsAre("big.bin"));
}

TEST_F(SyncAgainstGateway, ADownloadCutOffByAFileSizeLimitLeavesTheOldFileWhole) {
    put("outbox/video.bin", std::string(3 << 20, 'v'));
    writeFile(local("outbox/video.bin"), "the earlier result");

    std::optional<std::string> failure;
    try {
        const FileSizeLimit fullDisk(1 << 20);
        driver->download(Folder::outbox, "video.bin", driver->scanLocal(Folder::outbox).at("video.bin"));
    } catch (const fs::filesystem_error& error) {
        failure = error.what();
    }

    ASSERT_TRUE(failure) << "the download was not cut off";
    EXPECT_THAT(*failure, ::testing::HasSubstr("video.bin"));
    EXPECT_EQ(readFile(local("outbox/video.bin")), "the earlier result");
    EXPECT_THAT(namesIn(root() / "outbox"), ElementsAre("video.bin"));

    driver->download(Folder::outbox, "video.bin", driver->scanLocal(Folder::outbox).at("video.bin"));
    EXPECT_EQ(readFile(local("outbox/video.bin")), std::string(3 << 20, 'v'));
    EXPECT_THAT(namesIn(root() / "outbox"), ElementsAre("video.bin"));
}

bool isRequestFor(const HttpRequest& request, std::string_view method, std::string_view key) {
    return request.method == method && request.url.ends_with("/" + std::string(key));
}

// A "200 OK" that something in the way (a proxy, a captive portal) gives in the store's place.
HttpResponse answerInThePlaceOfTheStore(std::string_view body, HttpHeaders headers = {}) {
    HttpResponse page;
    page.status = 200;
    page.headers = std::move(headers);
    page.body = toBytes(body);
    page.expectedContentLength = static_cast<std::int64_t>(page.body.size());
    return page;
}

// The header fields of a static page as a web server serves it: an entity tag of its own form comes with it.
const HttpHeaders staticPage{{"Content-Type", "text/html"}, {"ETag", "\"65a1b2c3-264\""}};

// A proxy (or a captive portal) that answers an upload itself with a page of its own, with or without a tag of the
// page's: nothing counts as sent, and once the way to the store is clear the next pass sends the file, once.
TEST_F(SyncAgainstGateway, AnUploadAnsweredByAProxysPageIsSentAgainByTheNextPass) {
    const std::pair<const char*, HttpHeaders> pages[] = {
        {"a page without a tag", {{"Content-Type", "text/html"}}},
        {"a static page with its tag", staticPage},
    };
    const auto between = standBetween();
    for (const auto& [what, headers] : pages) {
        SCOPED_TRACE(what);
        const std::string key = "inbox/a-" + std::to_string(&headers - &pages[0].second) + ".txt";
        bool portal = true;
        int putsPassedOn = 0;
        between->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
            if (!isRequestFor(request, "PUT", key)) {
                return std::nullopt;
            }
            if (portal) {
                return answerInThePlaceOfTheStore("<html><body>Sign in to the hotel network</body></html>", headers);
            }
            ++putsPassedOn;
            return std::nullopt;
        });
        writeFile(local(key), "for the bot");
        const auto activity = driver->lastActivity();

        try {
            pass();
            ADD_FAILURE() << "the pass took the page for a delivery";
        } catch (const SyncTransferError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("upload of " + key + " is not confirmed"));
        }
        EXPECT_TRUE(driver->lastPassFinished()) << "one file's failure, not the store's";
        EXPECT_FALSE(driver->snapshot().contains(key));
        EXPECT_FALSE(driver->snapshot().contains(SyncPlanner::reuploadKey(key.substr(6))));
        EXPECT_EQ(driver->lastActivity(), activity);
        EXPECT_THAT(keys("inbox/"), ::testing::Not(::testing::Contains(key)));

        portal = false;
        pass();
        EXPECT_EQ(putsPassedOn, 1);
        EXPECT_EQ(text(key), "for the bot");
        EXPECT_EQ(driver->snapshot().at(key).etag, bot->get(key).etag);
        EXPECT_EQ(pass(), 0);
        EXPECT_EQ(putsPassedOn, 1);
        EXPECT_EQ(readFile(local(key)), "for the bot");
        between->clear();
    }
}

// A GET answered with the object's own headers but other bytes of the same length. Bytes altered on one fetch are
// not kept, and the fetch after brings the object whole. Bytes altered anew on every fetch are never kept: the earlier
// result and its record stay, and the next sane pass brings the object's bytes.
TEST_F(SyncAgainstGateway, AResultThatArrivesWithOtherBytesIsNotKept) {
    struct Case {
        const char* what;
        int alteredFetches;
    };
    const Case cases[] = {{"altered on one fetch", 1}, {"altered anew on every fetch", 1000}};
    const auto between = standBetween();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put("outbox/r.txt", "first result");
        pass();
        ASSERT_EQ(readFile(local("outbox/r.txt")), "first result");
        const FileStamp recorded = driver->snapshot().at("outbox/r.txt");

        put("outbox/r.txt", "second result");
        int fetches = 0;
        between->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
            if (!isRequestFor(request, "GET", "outbox/r.txt") || fetches >= c.alteredFetches) {
                return std::nullopt;
            }
            HttpRequest held = request;
            held.sink = nullptr;
            auto real = CurlTransport().send(held, CancellationToken());
            if (real && real->status == 200) {
                real->body[static_cast<std::size_t>(fetches) % real->body.size()] ^= 0x20;
                ++fetches;
            }
            return real;
        });

        if (c.alteredFetches == 1) {
            pass();
            EXPECT_EQ(fetches, 1);
        } else {
            EXPECT_THROW(pass(), SyncTransferError);
            EXPECT_TRUE(driver->lastPassFinished()) << "one file's failure, not the store's";
            EXPECT_EQ(readFile(local("outbox/r.txt")), "first result");
            EXPECT_EQ(namesIn(local("outbox")), std::set<std::string>{"r.txt"});
            EXPECT_EQ(driver->snapshot().at("outbox/r.txt"), recorded);
            between->clear();
            pass();
        }
        EXPECT_EQ(readFile(local("outbox/r.txt")), "second result");
        EXPECT_EQ(namesIn(local("outbox")), std::set<std::string>{"r.txt"});
        EXPECT_EQ(driver->snapshot().at("outbox/r.txt").etag, bot->get("outbox/r.txt").etag);
        EXPECT_EQ(pass(), 0);
        between->clear();
    }
}

// The tag that a store with a formula of its own gives the object that the gateway tags `tag`: 32 hexadecimal
// digits, as an MD5's, that are no MD5 of the object's bytes (a store that tags the bytes it stores encrypted, say).
std::string tagOfItsOwn(std::string_view tag) {
    return Crypto::md5Hex(toBytes("a formula of its own: " + EntityTag::unquoted(tag)));
}

// Every tag in `response` mapped through tagOfItsOwn: its header's and a listing's or a result document's.
void retag(HttpResponse& response) {
    for (auto& [name, value] : response.headers) {
        if (headerNamesEqual(name, "ETag")) {
            value = "\"" + tagOfItsOwn(value) + "\"";
        }
    }
    std::string body = toString(response.body);
    bool changed = false;
    for (std::size_t at = body.find("<ETag>"); at != std::string::npos; at = body.find("<ETag>", at + 1)) {
        const std::size_t from = at + 6;
        const std::size_t to = body.find("</ETag>", from);
        if (to == std::string::npos) {
            break;
        }
        std::string tag = body.substr(from, to - from);
        for (std::size_t quote = tag.find("&quot;"); quote != std::string::npos; quote = tag.find("&quot;")) {
            tag.replace(quote, 6, "\"");
        }
        body.replace(from, to - from, "&quot;" + tagOfItsOwn(tag) + "&quot;");
        changed = true;
    }
    if (changed) {
        response.body = toBytes(body);
        response.expectedContentLength = static_cast<std::int64_t>(response.body.size());
    }
}

// Stands for a store whose tags are not computed as the gateway's: every answer's tag goes through tagOfItsOwn, the
// answer to an object's GET before its body reaches the client, as a proxy in the way would give it.
void tagEverythingItsOwnWay(testing::RewritingTransport& between) {
    between.answer([](const HttpRequest& request) -> std::optional<HttpResponse> {
        if (request.sink == nullptr) {
            return std::nullopt;
        }
        HttpRequest held = request;
        held.sink = nullptr;
        auto real = CurlTransport().send(held, CancellationToken());
        if (real) {
            retag(*real);
        }
        return real;
    });
    between.rewrite([](const HttpRequest&, HttpResponse& response) { retag(response); });
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A store whose tags have an MD5's form but are not MD5s of its objects: its results arrive, under the tags it gives
// them, and the log says once what kind of store it is. A file already there with an object's bytes, which the
// pass compares with the object, is recorded as agreeing with it; nothing is fetched again after.
TEST_F(SyncAgainstGateway, AStoreWhoseTagsAreNotMd5sOfItsObjectsDeliversItsResults) {
    const auto between = standBetween();
    tagEverythingItsOwnWay(*between);
    const std::string result(1000, 'r');
    put("outbox/r.txt", result);
    put("outbox/other.txt", "another result");
    put("outbox/same.txt", "the same bytes on both sides");
    writeFile(local("outbox/same.txt"), "the same bytes on both sides");
    // Older than the object: only its bytes can tell that the two agree.
    fs::last_write_time(local("outbox/same.txt"), fs::file_time_type::clock::now() - std::chrono::hours(1));

    pass();

    EXPECT_EQ(readFile(local("outbox/r.txt")), result);
    EXPECT_EQ(readFile(local("outbox/other.txt")), "another result");
    EXPECT_EQ(readFile(local("outbox/same.txt")), "the same bytes on both sides");
    EXPECT_EQ(namesIn(local("outbox")), (std::set<std::string>{"other.txt", "r.txt", "same.txt"}));
    for (const char* key : {"outbox/r.txt", "outbox/other.txt", "outbox/same.txt"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(driver->snapshot().at(key).etag, tagOfItsOwn(*bot->get(key).etag));
    }
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(pass(), 0);
    const std::string log = readFile(logFilePath());
    EXPECT_EQ(occurrences(log, "are not MD5s of its objects"), 1u) << log;
}

// A result's GET answered by something else than the object the listing showed: a captive portal's sign-in page
// (with the page's own MD5 as its tag, as a store serving a static page gives it, or with a web server's tag), or
// the bot's next result, stored between the listing and the GET. Nothing is written or recorded; the next pass lists
// again and fetches what is there then.
TEST_F(SyncAgainstGateway, AResultsGetAnsweredByAnotherObjectWritesNothing) {
    std::string portal = "<html><head><title>Sign in</title></head><body>Sign in to the hotel network</body>";
    portal += std::string(104 - portal.size() - 7, ' ') + "</html>";
    ASSERT_EQ(portal.size(), 104u);
    struct Case {
        const char* what;
        std::function<std::optional<HttpResponse>(const HttpRequest&)> answer;
        std::string arrives;
    };
    const std::string first(1000, 'a');
    const std::string replaced(1000, 'b');
    std::string key;
    const std::vector<Case> cases = {
        {"a portal's page tagged with its MD5",
         [&](const HttpRequest&) {
             return answerInThePlaceOfTheStore(
                 portal, {{"Content-Type", "text/html"}, {"ETag", "\"" + Crypto::md5Hex(toBytes(portal)) + "\""}});
         },
         first},
        {"a portal's page with a web server's tag",
         [&](const HttpRequest&) { return answerInThePlaceOfTheStore(portal, staticPage); }, first},
        {"a result replaced after the listing",
         [&](const HttpRequest&) -> std::optional<HttpResponse> {
             put(key, replaced);
             return std::nullopt;
         },
         replaced},
    };
    const auto between = standBetween();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        key = "outbox/r-" + std::to_string(&c - cases.data()) + ".txt";
        put(key, first);
        bool answered = false;
        between->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
            if (!isRequestFor(request, "GET", key) || answered) {
                return std::nullopt;
            }
            answered = true;
            return c.answer(request);
        });
        const auto activity = driver->lastActivity();

        try {
            pass();
            ADD_FAILURE() << "the pass took another object for the result";
        } catch (const SyncTransferError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("is not the listed object"));
        }
        EXPECT_TRUE(driver->lastPassFinished()) << "one file's failure, not the store's";
        EXPECT_FALSE(fs::exists(local(key)));
        EXPECT_FALSE(driver->snapshot().contains(key));
        EXPECT_EQ(driver->lastActivity(), activity);

        pass();
        EXPECT_EQ(readFile(local(key)), c.arrives);
        EXPECT_EQ(driver->snapshot().at(key).etag, bot->get(key).etag);
        EXPECT_EQ(pass(), 0);
        between->clear();
    }
}

// The object of a multipart upload: its completion, or any request of it, carries its key and then a query.
bool isUploadRequestFor(const HttpRequest& request, std::string_view key) {
    return request.url.find("/" + std::string(key) + "?") != std::string::npos;
}

// An edit of the same length whose upload a proxy answers itself and never passes on, without a tag or with one of its
// own: the object already under the key has the size sent, but its tag shows other bytes. Nothing is recorded, the
// next pass takes nothing from the store over the edit, and the next sane pass sends the edit once.
TEST_F(SyncAgainstGateway, ASameSizeEditWhoseUploadIsNotConfirmedIsSentByTheNextPass) {
    struct Case {
        const char* name;
        std::size_t size;
        std::string proxyBody; // the page in place of the PUT, or of a multipart upload's completion
        HttpHeaders proxyHeaders{};
    };
    const Case cases[] = {
        {"one PUT answered without a tag", 1000, ""},
        {"a completion answered without a tag", 9 << 20, ""},
        {"a completion with an empty tag", 9 << 20,
         "<CompleteMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><ETag></ETag></CompleteMultipartUploadResult>"},
        {"one PUT answered by a static page with its tag", 1000, "<html>portal</html>", staticPage},
        {"a completion answered by a static page with its tag", 9 << 20, "<html>portal</html>", staticPage},
    };
    const auto between = standBetween();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "edit-" + std::to_string(&c - cases) + ".bin";
        const std::string key = "inbox/" + name;
        writeFile(local(key), std::string(c.size, 'a'));
        ASSERT_EQ(pass(), 1);
        const auto uploaded = driver->snapshot().at(key).etag;

        bool proxy = true;
        int finalRequestsPassedOn = 0;
        between->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
            // The request that makes the object: the PUT of a small file, the completion of a large one.
            const bool final = c.size < S3Client::partSize
                                   ? isRequestFor(request, "PUT", key)
                                   : request.method == "POST" && isUploadRequestFor(request, key) &&
                                         request.url.find("uploadId=") != std::string::npos;
            if (!final) {
                return std::nullopt;
            }
            if (!proxy) {
                ++finalRequestsPassedOn;
                return std::nullopt;
            }
            return answerInThePlaceOfTheStore(c.proxyBody, c.proxyHeaders);
        });
        writeFile(local(key), std::string(c.size, 'b'));
        try {
            pass();
            ADD_FAILURE() << "the pass took the answer for a delivery";
        } catch (const SyncTransferError& error) {
            EXPECT_THAT(error.what(), ::testing::HasSubstr("the object the store holds is not the one sent"));
        }
        EXPECT_EQ(driver->snapshot().at(key).etag, uploaded);
        EXPECT_EQ(text(key), std::string(c.size, 'a'));
        EXPECT_EQ(readFile(local(key)), std::string(c.size, 'b'));

        proxy = false;
        EXPECT_EQ(pass(), 1);
        EXPECT_EQ(finalRequestsPassedOn, 1);
        EXPECT_EQ(text(key), std::string(c.size, 'b'));
        EXPECT_EQ(driver->snapshot().at(key).etag, bot->get(key).etag);
        EXPECT_EQ(pass(), 0);
        EXPECT_EQ(finalRequestsPassedOn, 1);
        EXPECT_EQ(readFile(local(key)), std::string(c.size, 'b'));
        between->clear();
    }
}

// A portal's page in place of the answer to the copy out of done/: the object stays in done/ until a copy is shown,
// and the next sane pass moves it once.
TEST_F(SyncAgainstGateway, ADoneObjectWhoseCopyIsNotShownStaysUntilTheNextPassMovesIt) {
    const auto between = standBetween();
    put("done/report.pdf", "the report");
    bool portal = true;
    int copiesPassedOn = 0;
    between->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
        if (!isRequestFor(request, "PUT", "archive/report.pdf")) {
            return std::nullopt;
        }
        if (!portal) {
            ++copiesPassedOn;
            return std::nullopt;
        }
        return answerInThePlaceOfTheStore("<html>portal</html>", {{"Content-Type", "text/html"}});
    });

    pass();
    EXPECT_THAT(keys("done/"), ElementsAre("done/report.pdf"));
    EXPECT_THAT(keys("archive/"), IsEmpty());

    portal = false;
    pass();
    EXPECT_EQ(copiesPassedOn, 1);
    EXPECT_THAT(keys("done/"), IsEmpty());
    EXPECT_THAT(keys("archive/"), ElementsAre("archive/report.pdf"));
    EXPECT_EQ(text("archive/report.pdf"), "the report");
    pass();
    EXPECT_EQ(copiesPassedOn, 1);
}

// A store that stops answering after the first part of an upload: the part waits out its attempts and the abort is
// sent once, so the pass ends after one request's time-outs; the next sane pass uploads the file once.
TEST_F(SyncAgainstGateway, AStoreThatStopsAnsweringMidUploadEndsThePassAfterOneRequestsAttempts) {
    const auto between = standBetween();
    writeFile(local("inbox/big.bin"), std::string(9 << 20, 'z'));
    bool dead = false;
    int partTwoSends = 0;
    int abortSends = 0;
    int completions = 0;
    between->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
        if (!isUploadRequestFor(request, "inbox/big.bin")) {
            if (dead) {
                throw HttpTransportError("Operation timed out after 300000 milliseconds", 28);
            }
            return std::nullopt;
        }
        const bool partTwo = request.url.find("partNumber=2") != std::string::npos;
        if (partTwo && !dead && partTwoSends == 0 && completions == 0) {
            dead = true; // from here until the test clears it
        }
        if (dead) {
            partTwoSends += partTwo ? 1 : 0;
            abortSends += request.method == "DELETE" ? 1 : 0;
            throw HttpTransportError("Operation timed out after 300000 milliseconds", 28);
        }
        completions += request.method == "POST" && request.url.find("uploadId=") != std::string::npos ? 1 : 0;
        return std::nullopt;
    });

    EXPECT_ANY_THROW(pass());
    EXPECT_EQ(partTwoSends, S3Client::maxAttempts);
    EXPECT_EQ(abortSends, 1);
    EXPECT_FALSE(driver->isReachable());
    EXPECT_THAT(keys("inbox/"), IsEmpty());

    dead = false;
    partTwoSends = 1; // the store answers again
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(text("inbox/big.bin"), std::string(9 << 20, 'z'));
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(completions, 1);
}

// A store that tags its objects its own way: one consistent mapping turns every tag that the gateway gives an object
// into the store's, in the answers' ETag fields (the parts' excepted: they stay MD5s) and in the listing's and the
// result documents' ETag elements. The gateway's completion names no tag; a store that names one puts its tag of the
// object there. A store that encrypts at rest says so on every answer.
struct OwnTags {
    std::function<std::string(const std::string&)> tagOf; // the store's tag for the gateway's
    bool completionNamesTag = false;
    bool saysEncrypted = false;
};

bool isPartRequest(const HttpRequest& request) {
    return request.url.find("partNumber=") != std::string::npos;
}

bool isCompletion(const HttpRequest& request) {
    return request.method == "POST" && request.url.find("uploadId=") != std::string::npos;
}

// Every <ETag> element's text through `map`, quoted as the gateway quotes it.
std::string mapTagElements(std::string document, const std::function<std::string(const std::string&)>& map) {
    const std::string open = "<ETag>";
    const std::string close = "</ETag>";
    for (auto at = document.find(open); at != std::string::npos; at = document.find(open, at)) {
        const auto start = at + open.size();
        const auto end = document.find(close, start);
        if (end == std::string::npos) {
            break;
        }
        std::string tag = document.substr(start, end - start);
        for (const std::string quote : {"&quot;", "&#34;", "\""}) {
            if (tag.starts_with(quote) && tag.ends_with(quote) && tag.size() >= 2 * quote.size()) {
                tag = tag.substr(quote.size(), tag.size() - 2 * quote.size());
            }
        }
        const std::string mapped = map(tag);
        const std::string text = mapped.empty() ? std::string() : "&quot;" + mapped + "&quot;";
        document.replace(start, end - start, text);
        at = start + text.size() + close.size();
    }
    return document;
}

void showOwnTags(testing::RewritingTransport& between, const OwnTags& store) {
    between.rewrite([store](const HttpRequest& request, HttpResponse& response) {
        if (response.status < 200 || response.status > 299) {
            return;
        }
        if (store.saysEncrypted) {
            response.headers.emplace_back("x-amz-server-side-encryption", "AES256");
        }
        if (isPartRequest(request)) {
            return;
        }
        for (auto& [name, value] : response.headers) {
            if (headerNamesEqual(name, "ETag") && !EntityTag::unquoted(value).empty()) {
                value = "\"" + store.tagOf(EntityTag::unquoted(value)) + "\"";
            }
        }
        auto body = toString(response.body);
        if (body.find("<ETag>") == std::string::npos) {
            return;
        }
        // The object's tag at the gateway, worked out from the parts the completion names.
        std::optional<std::string> completed;
        if (isCompletion(request) && request.body) {
            const std::string sent = toString(*request.body);
            std::vector<std::string> parts;
            const std::string open = "<ETag>";
            for (auto at = sent.find(open); at != std::string::npos; at = sent.find(open, at + 1)) {
                const auto start = at + open.size();
                parts.push_back(EntityTag::unquoted(sent.substr(start, sent.find("</ETag>", start) - start)));
            }
            completed = S3Answers::multipartTag(parts);
        }
        body = mapTagElements(std::move(body), [&](const std::string& tag) {
            if (!tag.empty()) {
                return store.tagOf(tag);
            }
            return completed && store.completionNamesTag ? store.tagOf(*completed) : std::string();
        });
        response.body = toBytes(body);
        response.expectedContentLength = static_cast<std::int64_t>(response.body.size());
    });
}

// A tag of the store's, 32 hexadecimal digits from the gateway's: no MD5 of the object's bytes.
std::string digitsOfItsOwn(const std::string& tag) {
    return Crypto::md5Hex(asBytes("at rest:" + tag));
}

// A multipart object's tag by another formula, "-" and the part count as S3 writes it; the MD5 of a single
// request's body stays.
std::string multipartOfItsOwn(const std::string& tag) {
    const auto dash = tag.find('-');
    return dash == std::string::npos ? tag : Crypto::md5Hex(asBytes("formula:" + tag)) + tag.substr(dash);
}

std::string uuidShaped(const std::string& tag) {
    const std::string digits = Crypto::md5Hex(asBytes("uuid:" + tag));
    return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
           "-" + digits.substr(20);
}

std::string fortyDigits(const std::string& tag) {
    return Crypto::md5Hex(asBytes("sha:" + tag)) + Crypto::md5Hex(asBytes(tag)).substr(0, 8);
}

// The request that makes an object under `key`: its PUT (not a copy to it), or its multipart upload's completion.
bool makesObject(const HttpRequest& request, std::string_view key) {
    const bool copy = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
        return headerNamesEqual(header.first, "x-amz-copy-source");
    });
    return (isRequestFor(request, "PUT", key) && !copy) || (isCompletion(request) && isUploadRequestFor(request, key));
}

// One store of the table below, one file, and when the bot takes it.
struct BotCase {
    const char* name;
    OwnTags store;
    std::size_t size;
    // The bot takes the object as soon as the upload's HEAD (or fetch) comes, before the store answers it; otherwise
    // only after each pass.
    bool beforeTheHead = false;
};

void PrintTo(const BotCase& c, std::ostream* out) {
    *out << c.name;
}

class SyncWithABot : public SyncAgainstGateway, public ::testing::WithParamInterface<BotCase> {
protected:
    // The bot's pass over the inbox: every object there is copied to archive/<name>, then deleted.
    void botTakes(const std::string& prefix) const {
        for (const S3Object& object : bot->listObjects(prefix, "/")) {
            if (object.key == "inbox/.keep") {
                continue;
            }
            bot->copy(object, "archive/" + object.key.substr(6));
            bot->request("DELETE", object.key);
        }
    }
};

// Stores whose tags are consistent but not computed as AWS computes them, and a bot that may be quicker than the
// HEAD after an upload: the tag that the store's answer named and the object shows, where it named none the object's
// bytes, and where the bot has taken the object its copy in archive/, confirm the upload. The file reaches the bot
// once, the local copy follows it to the archive, and a further pass plans nothing.
TEST_P(SyncWithABot, EachFileReachesTheBotOnce) {
    const BotCase& c = GetParam();
    const auto between = standBetween();
    showOwnTags(*between, c.store);
    const std::string name = "y.bin";
    const std::string key = "inbox/" + name;
    const std::string content(c.size, 'y');
    int made = 0;
    int takenBeforeTheHead = 0;
    between->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
        made += makesObject(request, key) ? 1 : 0;
        if (c.beforeTheHead && (isRequestFor(request, "HEAD", key) || isRequestFor(request, "GET", key)) &&
            !keys(key).empty()) {
            botTakes(key);
            ++takenBeforeTheHead;
        }
        return std::nullopt;
    });
    writeFile(local(key), content);

    // Passes as the user's computer runs them, the bot taking the inbox after each, until one plans nothing.
    int planning = 0;
    std::vector<std::string> failures;
    for (int passes = 0; passes < 4; ++passes) {
        try {
            if (pass() == 0) {
                break;
            }
        } catch (const SyncTransferError& error) {
            failures.emplace_back(error.what());
        }
        ++planning;
        botTakes("inbox/");
    }
    EXPECT_THAT(failures, IsEmpty());
    // The upload, then the move into the archive.
    EXPECT_EQ(planning, 2);
    EXPECT_EQ(made, 1) << "times the file reached the bot";
    EXPECT_EQ(takenBeforeTheHead, c.beforeTheHead ? 1 : 0);
    EXPECT_EQ(bot->get("archive/" + name).data, toBytes(content));
    EXPECT_THAT(keys("inbox/"), ::testing::Not(::testing::Contains(key)));
    EXPECT_FALSE(fs::exists(local(key)));
    EXPECT_TRUE(fs::exists(local("archive/" + name)) && readFile(local("archive/" + name)) == content);
    // Recorded under the store's tag, as its listing shows it.
    EXPECT_EQ(driver->snapshot().at("archive/" + name).etag, c.store.tagOf(*bot->get("archive/" + name).etag));
}

constexpr std::size_t nineMiB = std::size_t{9} << 20;

INSTANTIATE_TEST_SUITE_P(
    Stores, SyncWithABot,
    ::testing::Values(BotCase{"DigitsOfItsOwn", {digitsOfItsOwn}, 1000},
                      BotCase{"DigitsOfItsOwnMultipart", {digitsOfItsOwn}, nineMiB},
                      BotCase{"DigitsOfItsOwnEncryptedAtRest", {digitsOfItsOwn, false, true}, 1000},
                      BotCase{"DigitsOfItsOwnEncryptedAtRestMultipart", {digitsOfItsOwn, false, true}, nineMiB},
                      BotCase{"MultipartFormulaNamedByTheCompletion", {multipartOfItsOwn, true}, nineMiB},
                      BotCase{"MultipartFormulaTheCompletionNamingNone", {multipartOfItsOwn, false}, nineMiB},
                      BotCase{"UuidTags", {uuidShaped, true}, 1000},
                      BotCase{"UuidTagsMultipart", {uuidShaped, true}, nineMiB},
                      BotCase{"UuidTagsTakenBeforeTheHead", {uuidShaped, true}, 1000, true},
                      BotCase{"FortyDigitsTakenBeforeTheHead", {fortyDigits, true}, 1000, true},
                      BotCase{"GatewaysTaglessCompletionTakenBeforeTheHead",
                              {[](const std::string& tag) { return tag; }},
                              nineMiB,
                              true}),
    [](const ::testing::TestParamInfo<BotCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace quandrel
