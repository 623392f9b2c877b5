// The smallest cases of the losses (and one wrong result) that the sync simulation found, each of which followed
// the engine's rules as first written and lost a file version that nobody replaced or deleted. Each expects the
// sound outcome: the version is still somewhere.

#include "sync/DriverHarness.h"
#include "sync/Fixtures.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <gtest/gtest.h>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;

class SyncRuleLossTest : public ::testing::Test {
protected:
    TempDir dir;
    DriverWorld world{dir.path()};

    // True when `contents` is a local file, an object or an item in the Trash.
    bool survives(const std::string& contents) const {
        for (const auto& [key, object] : world.server->objects()) {
            if (toString(object.data) == contents) {
                return true;
            }
        }
        const fs::path trash = fs::path(std::getenv("HOME")) / ".local/share/Trash/files";
        for (const auto& base : {world.root, trash}) {
            std::error_code error;
            for (fs::recursive_directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
                if (it->is_regular_file() && readFile(it->path()) == contents) {
                    return true;
                }
            }
        }
        return false;
    }

    // A later modification time than the file had, as a real edit would give.
    void edit(const std::string& relative, const std::string& contents) {
        const auto path = world.root / relative;
        const auto before = fs::exists(path) ? fs::last_write_time(path) : fs::file_time_type::clock::now();
        writeFile(path, contents);
        fs::last_write_time(path, before + std::chrono::seconds(5));
    }
};

// The bot replaces a result while the user deletes the older local copy: the pass deletes the new result in the
// bucket (local absent, remote present, recorded → deleteRemote) although it changed since the last pass.
TEST_F(SyncRuleLossTest, NewResultSurvivesDeletingTheOldLocalCopy) {
    world.server->putObject("outbox/r.txt", "first result");
    world.pass();
    fs::remove(world.root / "outbox/r.txt");
    world.server->putObject("outbox/r.txt", "second result");
    world.pass();
    world.pass();
    EXPECT_TRUE(survives("second result"));
}

// The user edits an uploaded inbox file, then the bot archives the uploaded version: the pass moves the edited
// file into archive/ and records its stamp without an entity tag, so the next pass takes the archive object for
// changed and downloads it over the edit.
TEST_F(SyncRuleLossTest, EditOfAnArchivedInboxFileSurvives) {
    writeFile(world.root / "inbox/a.txt", "version 1");
    world.pass();
    edit("inbox/a.txt", "version 2, longer");
    ASSERT_TRUE(world.server->renameObject("inbox/a.txt", "archive/a.txt"));
    world.pass();
    world.pass();
    EXPECT_TRUE(survives("version 2, longer"));
}

// A new inbox file that shares its name with an unrelated archive object is taken for archived by the bot: it is
// moved into archive/ without ever being uploaded, and the next pass downloads the archive object over it.
TEST_F(SyncRuleLossTest, NewInboxFileNamedLikeAnArchiveObjectSurvives) {
    world.server->putObject("archive/a.txt", "the bot's old archive item");
    writeFile(world.root / "inbox/a.txt", "the user's new file");
    world.pass();
    world.pass();
    EXPECT_TRUE(survives("the user's new file"));
}

// Approving a held file uploaded the local copy over whatever the bucket's inbox now holds under that name: here
// a newer file that the bot put there while the old one waited in quarantine. Both are kept, the approved one
// as a conflict copy, in the bucket and locally; with or without a local copy of the held file.
TEST_F(SyncRuleLossTest, ApprovalKeepsANewerInboxObjectOfTheSameName) {
    for (const bool localCopy : {true, false}) {
        SCOPED_TRACE(localCopy ? "approving the local copy" : "approving the quarantined copy");
        TempDir caseDir;
        DriverWorld held(caseDir.path());
        writeFile(held.root / "inbox/a.txt", "held copy");
        held.pass();
        ASSERT_TRUE(held.server->renameObject("inbox/a.txt", "quarantine/a.txt"));
        held.pass();
        ASSERT_EQ(held.driver->heldInboxNames(), std::vector<std::string>{"a.txt"});
        if (!localCopy) {
            fs::remove(held.root / "inbox/a.txt");
        }
        held.server->putObject("inbox/a.txt", "the bot's newer file");
        held.driver->approveHeld("a.txt");

        EXPECT_EQ(toString(held.server->object("inbox/a.txt")->data), "the bot's newer file");
        EXPECT_EQ(readFile(held.root / "inbox/a.txt"), "the bot's newer file");
        const auto keys = held.server->keys("inbox/");
        ASSERT_EQ(keys.size(), 2U);
        const std::string& copy = keys[0] == "inbox/a.txt" ? keys[1] : keys[0];
        EXPECT_TRUE(copy.starts_with("inbox/a.txt.conflict-")) << copy;
        EXPECT_EQ(toString(held.server->object(copy)->data), "held copy");
        EXPECT_EQ(readFile(held.root / copy), "held copy");
        EXPECT_FALSE(held.server->contains("quarantine/a.txt"));
        EXPECT_EQ(held.pass(), 0);
    }
}

// Approving the same bytes that the bucket's inbox already holds under the name (an earlier approval whose
// quarantine delete failed, say) replaces nothing and needs no conflict copy.
TEST_F(SyncRuleLossTest, ApprovalOverTheSameBytesKeepsTheName) {
    writeFile(world.root / "inbox/a.txt", "held copy");
    world.pass();
    ASSERT_TRUE(world.server->renameObject("inbox/a.txt", "quarantine/a.txt"));
    world.pass();
    world.server->putObject("inbox/a.txt", "held copy");
    world.driver->approveHeld("a.txt");
    EXPECT_EQ(world.server->keys("inbox/"), std::vector<std::string>{"inbox/a.txt"});
    EXPECT_FALSE(world.server->contains("quarantine/a.txt"));
    EXPECT_EQ(namesIn(world.root / "inbox"), (std::set<std::string>{"a.txt"}));
}

// With encryption on, approving a quarantined file that has no local inbox copy sends the decrypted bytes up
// unencrypted (as the rules say); the pass that follows must download that object, which is not Crypt v1, and
// fails, and so does every pass after it: syncing stops for good, results included.
TEST_F(SyncRuleLossTest, EncryptedApprovalWithoutLocalCopyDoesNotStopSyncing) {
    world.driver->applyEnvironment({{"QUANDREL_ENCRYPTION", "on"}, {"QUANDREL_CRYPT_PASSWORD", "passphrase"}});
    world.server->putObject("quarantine/a.txt", ContentCrypt::encrypt(asBytes("quarantined"), "passphrase", ""));
    world.pass();
    EXPECT_NO_THROW(world.driver->approveHeld("a.txt"));
    world.server->putObject("outbox/r.txt", ContentCrypt::encrypt(asBytes("a result"), "passphrase", ""));
    EXPECT_NO_THROW(world.pass());
    EXPECT_EQ(readFile(world.root / "outbox/r.txt"), "a result");
}

// The same approval, after which the bot files the approved object in the archive as it does with every inbox
// file: the archive object is the unencrypted copy and does not decrypt. That one file's failure ends each pass,
// but no longer stops the rest: a result put beside it still arrives, and the approved bytes are kept.
TEST_F(SyncRuleLossTest, EncryptedApprovalThenArchivedDoesNotStopSyncing) {
    world.driver->applyEnvironment({{"QUANDREL_ENCRYPTION", "on"}, {"QUANDREL_CRYPT_PASSWORD", "passphrase"}});
    world.server->putObject("quarantine/a.txt", ContentCrypt::encrypt(asBytes("quarantined"), "passphrase", ""));
    world.pass();
    world.driver->approveHeld("a.txt");
    fs::remove(world.root / "inbox/a.txt");
    ASSERT_TRUE(world.server->renameObject("inbox/a.txt", "archive/a.txt"));
    world.server->putObject("outbox/r.txt", ContentCrypt::encrypt(asBytes("a result"), "passphrase", ""));
    for (int pass = 0; pass < 2; ++pass) {
        try {
            world.pass();
            ADD_FAILURE() << "the plain archive object was taken for encrypted";
        } catch (const SyncTransferError& error) {
            EXPECT_EQ(error.fileName(), "a.txt");
        }
    }
    EXPECT_EQ(readFile(world.root / "outbox/r.txt"), "a result");
    EXPECT_TRUE(survives("quarantined"));
}

// The bot takes an uploaded inbox file away and files an archive entry of its own under the same name. The pass
// moved the local inbox file into archive/ and recorded it with the archive object's entity tag, vouching for
// bytes it never compared: the bot's entry never reached the Mac, and when the user deleted the local file, the
// bot's entry was deleted unseen. The bot's entry must end up in the local archive.
TEST_F(SyncRuleLossTest, BotsOwnArchiveEntryReachesTheLocalArchive) {
    writeFile(world.root / "inbox/a.txt", "the user's file");
    world.pass();
    world.server->deleteObject("inbox/a.txt");
    world.server->putObject("archive/a.txt", "the bot's own archive entry, longer");
    world.pass();
    world.pass();
    EXPECT_EQ(readFile(world.root / "archive/a.txt"), "the bot's own archive entry, longer");
    EXPECT_EQ(world.pass(), 0);
}

// When the local archive already holds the name, a synced inbox file that the bot took away goes to the Trash,
// and its stamp is recorded for the archive file that stayed: the next pass takes that unchanged file for
// changed and makes a conflict copy of it.
TEST_F(SyncRuleLossTest, TrashedSyncedInboxFileLeavesTheArchiveFileAlone) {
    writeFile(world.root / "archive/a.txt", "archived earlier");
    fs::last_write_time(world.root / "archive/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    writeFile(world.root / "inbox/a.txt", "sent to the bot");
    world.pass();
    world.server->deleteObject("inbox/a.txt");
    world.pass();
    EXPECT_EQ(world.pass(), 0);
    EXPECT_EQ(namesIn(world.root / "archive"), (std::set<std::string>{"a.txt"}));
}

// Not a loss but a plainly wrong result that the simulation met on the way: when the local archive already had
// the name, the new inbox file went to the Trash instead (never sent to the bot), and its stamp was recorded for
// the archive file that stayed, so the next pass found that unchanged file "changed" and made a conflict copy of
// it. Expected: the archive file is left alone and the passes after the first plan nothing for it.
TEST_F(SyncRuleLossTest, TrashedInboxDuplicateLeavesTheArchiveFileAlone) {
    writeFile(world.root / "archive/a.txt", "archived earlier");
    fs::last_write_time(world.root / "archive/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    world.pass();
    writeFile(world.root / "inbox/a.txt", "the user's new file");
    world.pass();
    EXPECT_EQ(world.pass(), 0);
    EXPECT_EQ(namesIn(world.root / "archive"), (std::set<std::string>{"a.txt"}));
    EXPECT_TRUE(survives("the user's new file"));
}

} // namespace
} // namespace quandrel::testing
