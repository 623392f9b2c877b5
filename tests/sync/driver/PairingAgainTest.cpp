// Pairing again: the records of one bucket never meet another bucket's listing.

#include "sync/DriverHarness.h"
#include "sync/Fixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;

class PairingAgain : public ::testing::Test {
protected:
    PairingAgain() {
        fs::remove_all(fs::path(std::getenv("HOME")) / ".quandrel");
        for (const char* name : {"inbox", "outbox", "archive"}) {
            fs::create_directories(root() / name);
        }
    }

    std::unique_ptr<StorageDriver> driverOn(const InMemoryS3& server, const StorageDriver::CredentialMap& extra = {}) {
        StorageDriver::Seams seams;
        seams.client = seamsFor(first);
        seams.client.transport = std::make_shared<TwoBuckets>(first, second);
        seams.settleTime = std::chrono::milliseconds(0); // the files are written just before each pass
        auto driver = std::make_unique<StorageDriver>(root(), std::move(seams));
        pair(*driver, server, extra);
        return driver;
    }

    static void pair(StorageDriver& driver, const InMemoryS3& server, const StorageDriver::CredentialMap& extra = {}) {
        auto credentials = inMemoryCredentials(server);
        for (const auto& [key, value] : extra) {
            credentials[key] = value;
        }
        driver.applyEnvironment(credentials);
    }

    static std::int64_t pass(StorageDriver& driver) {
        std::int64_t planned = -1;
        driver.sync([&](std::int64_t count) { planned = count; });
        return planned;
    }

    fs::path root() const { return dir.path() / "Quandrel"; }

    TempDir dir;
    std::shared_ptr<InMemoryS3> first = std::make_shared<InMemoryS3>("first-bucket");
    std::shared_ptr<InMemoryS3> second = std::make_shared<InMemoryS3>("second-bucket");
};

TEST_F(PairingAgain, AnotherBucketStartsFromNoRecordsAndKeepsEveryFile) {
    auto driver = driverOn(*first);
    first->putObject("outbox/result-1.txt", "a result");
    first->putObject("archive/report.pdf", "the same report");
    first->putObject("archive/old.pdf", "an old file");
    first->putObject("quarantine/held.txt", "held");
    writeFile(root() / "inbox/held.txt", "held");
    pass(*driver);
    ASSERT_FALSE(driver->heldLocal().empty());
    // Deleted locally; the first bucket would lose it at the next pass, which never comes.
    fs::remove(root() / "archive/old.pdf");

    // The second bucket holds the same bytes under two of the names, and nothing else.
    second->putObject("archive/report.pdf", "the same report");
    second->putObject("archive/old.pdf", "an old file");
    pair(*driver, *second);
    EXPECT_TRUE(driver->snapshot().empty());
    EXPECT_TRUE(driver->heldLocal().empty());
    EXPECT_TRUE(StorageDriver::loadSyncState().files.empty());

    pass(*driver);
    // The result is no deletion of the new bucket's: it stays, and goes up.
    EXPECT_EQ(readFile(root() / "outbox/result-1.txt"), "a result");
    EXPECT_TRUE(second->contains("outbox/result-1.txt"));
    // The old record of a local deletion deletes nothing in the new bucket.
    EXPECT_TRUE(second->contains("archive/old.pdf"));
    EXPECT_EQ(readFile(root() / "archive/old.pdf"), "an old file");
    // Identical files are compared, not copied.
    for (const char* folder : {"inbox", "outbox", "archive"}) {
        for (const std::string& name : namesIn(root() / folder)) {
            EXPECT_EQ(name.find(".conflict-"), std::string::npos) << folder << "/" << name;
        }
    }
    EXPECT_EQ(pass(*driver), 0);
    EXPECT_TRUE(first->contains("archive/old.pdf"));

    // A restart on the new pairing reads the new bucket's records only.
    auto restarted = driverOn(*second);
    EXPECT_EQ(pass(*restarted), 0);
}

TEST_F(PairingAgain, TheSameBucketKeepsItsRecords) {
    auto driver = driverOn(*first);
    first->putObject("outbox/result-1.txt", "a result");
    pass(*driver);
    const StampMap records = driver->snapshot();
    ASSERT_FALSE(records.empty());
    pair(*driver, *first, {{"QUANDREL_DEVICE_SECRET", "a new device secret"}});
    EXPECT_EQ(driver->snapshot(), records);
    EXPECT_EQ(pass(*driver), 0);
}

// The records on disk name the bucket they were made with. After a start that found no credentials (the keyring
// lost its item), pairing with another bot must not read the first bucket's records against the second one's
// listing, in either form of the file; the credentials a start finds keep their own records, in either form.
TEST_F(PairingAgain, StoredRecordsMeetOnlyTheBucketTheyWereMadeWith) {
    struct Case {
        const char* name;
        bool olderForm;      // the file as written before records carried their pairing
        bool pairWithSecond; // a new pairing after an unpaired start; else a start on the first bucket's credentials
    };
    for (const Case& c : {Case{"new pairing, current form", false, true}, Case{"new pairing, older form", true, true},
                          Case{"same pairing at start, current form", false, false},
                          Case{"same pairing at start, older form", true, false}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        fs::remove_all(fs::path(std::getenv("HOME")) / ".quandrel");
        first->clear();
        second->clear();
        for (const char* name : {"inbox", "outbox", "archive"}) {
            fs::create_directories(root() / name);
        }
        {
            auto driver = driverOn(*first);
            first->putObject("outbox/result-1.txt", "one");
            first->putObject("outbox/result-2.txt", "two");
            ASSERT_EQ(pass(*driver), 2);
        }
        if (c.olderForm) {
            const PersistedSyncState state = StorageDriver::loadSyncState();
            ASSERT_TRUE(state.pairing);
            StorageDriver::saveSyncState(state.files, state.held);
        }

        StorageDriver::Seams seams;
        seams.client = seamsFor(first);
        seams.client.transport = std::make_shared<TwoBuckets>(first, second);
        seams.settleTime = std::chrono::milliseconds(0);
        StorageDriver restarted(root(), std::move(seams));
        if (c.pairWithSecond) {
            restarted.applyEnvironment(inMemoryCredentials(*second));
            EXPECT_TRUE(restarted.snapshot().empty());
            pass(restarted);
            // The first bot's results are no deletions of the second bucket's: they stay, and go up there.
            EXPECT_EQ(readFile(root() / "outbox/result-1.txt"), "one");
            EXPECT_EQ(readFile(root() / "outbox/result-2.txt"), "two");
            EXPECT_TRUE(second->contains("outbox/result-1.txt"));
            EXPECT_TRUE(second->contains("outbox/result-2.txt"));
            EXPECT_TRUE(restarted.pendingTrash().empty());
        } else {
            restarted.applyEnvironment(inMemoryCredentials(*first), StorageDriver::UnclaimedRecords::adopt);
            EXPECT_TRUE(restarted.snapshot().contains("outbox/result-1.txt"));
            EXPECT_EQ(pass(restarted), 0);
            // Its records still know the results: one the bot removes is a removal of a result.
            first->deleteObject("outbox/result-1.txt");
            pass(restarted);
            EXPECT_EQ(restarted.heldBackRemovals(), std::vector<std::string>{"outbox/result-1.txt"});
        }
    }
}

} // namespace
} // namespace quandrel::testing
