// The driver's credentials: mac.env, applying a credential map, the client factory, passphrases and identity.

#include "support/Mutation.h"
#include "sync/DriverFixture.h"

#include "Quandrel/core/util/QuandrelError.h"
#include "Quandrel/sync/state/MacEnv.h"

#include <gmock/gmock.h>

namespace quandrel::testing {
namespace {

using Map = std::map<std::string, std::string>;

// One row of the parser table: the label names the failing row in the output, and the map is the
// complete expected result.
struct MacEnvCase {
    const char* label;
    std::string text;
    Map expected;
};

TEST(MacEnvParse, LinesBecomeKeysAndValuesWithoutTrimming) {
    // A key starts after any leading equals signs and ends at the next one; the rest of the line
    // is the value, further equals signs included. So "A==x" gives A the value "=x", and "=B=y"
    // gives B the value "y". A line that ends up without a key or without a value, such as "C=",
    // "D" or "===", yields no entry.
    const std::vector<MacEnvCase> cases = {
        {"two keys",
         "QUANDREL_ACCESS_KEY=ak\nQUANDREL_DEVICE_ID=dev\n",
         {{"QUANDREL_ACCESS_KEY", "ak"}, {"QUANDREL_DEVICE_ID", "dev"}}},
        {"leading and inner equals signs", "A==x\n=B=y\nC=\nD\n", {{"A", "=x"}, {"B", "y"}}},
        {"spaces stay", "KEY = value", {{"KEY ", " value"}}},
        {"CR LF makes one line", "A=1\r\nB=2\r\n", {{"A", "1\r\nB=2\r\n"}}},
        {"blank lines and number signs", "A=1\n\n\n# note=x\n", {{"A", "1"}, {"# note", "x"}}},
        {"quotes and tabs stay", "K=\"v\"\t\n", {{"K", "\"v\"\t"}}},
        {"lone carriage return stays", "K=v\r", {{"K", "v\r"}}},
        {"later line wins", "K=1\nK=2", {{"K", "2"}}},
        {"only equals signs", "===\n=\n", {}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        // Whole maps are compared, so an entry too many fails a row just as a missing one does.
        EXPECT_EQ(MacEnv::parse(c.text), c.expected) << c.label;
    }
}

TEST(MacEnvParse, MutatedFilesNeverCrash) {
    // The seed mixes a plain line, a CR LF ending, a leading equals sign and a number sign, so the
    // mutants start close to the parser's special cases.
    const std::string valid = "QUANDREL_ACCESS_KEY=ak\nQUANDREL_ENDPOINT=https://x.test/\r\n=B=y\n# c=d\n";
    for (const std::string& mutant : mutations(valid, 1101, 3000)) {
        for (const auto& [key, value] : MacEnv::parse(mutant)) {
            // Whatever the bytes, an entry that comes out has both a key and a value; a parse that
            // yields nothing passes too.
            EXPECT_FALSE(key.empty());
            EXPECT_FALSE(value.empty());
        }
    }
}

class StorageDriverCredentials : public DriverTest {
protected:
    // Only writes the file; a driver takes up the text at its next loadMacEnv.
    void writeMacEnv(const std::string& text) { writeFile(stateFolder() / "mac.env", text); }
};

TEST_F(StorageDriverCredentials, StartsUnpairedAndEmpty) {
    // With false the fixture hands out a driver that has no credentials yet; the plain driver()
    // used further down can build a client at once.
    StorageDriver& d = driver(false);
    EXPECT_FALSE(d.hasCredentials());
    EXPECT_FALSE(d.encryptionEnabled());
    EXPECT_TRUE(d.isReachable());
    EXPECT_TRUE(d.snapshot().empty());
    EXPECT_EQ(d.deviceId(), "");
    EXPECT_EQ(d.deviceLabel(), "This Mac");
    EXPECT_THROW(d.makeClient(), S3ClientError);
}

TEST_F(StorageDriverCredentials, MacEnvAppliesItsKeysAndLoadsTheState) {
    // Records from before they carried their pairing; at the start, the credentials that made them claim them.
    StorageDriver::saveSyncState({{"done/a.txt", FileStamp{1, 2, std::nullopt, std::nullopt}}}, {});
    writeMacEnv("QUANDREL_ACCESS_KEY=ak\nQUANDREL_DEVICE_ID=dev\n");
    StorageDriver& d = driver(false);
    // The records above were saved without a pairing, so this load must be told to adopt them.
    // They have to be on disk before it, because the load is what reads them in.
    d.loadMacEnv(StorageDriver::UnclaimedRecords::adopt);
    EXPECT_TRUE(d.hasCredentials());
    EXPECT_EQ(d.deviceId(), "dev");
    // The legacy "done" key arrives under its archive name.
    EXPECT_EQ(d.snapshot(), (StampMap{{"archive/a.txt", FileStamp{1, 2, std::nullopt, std::nullopt}}}));
}

TEST_F(StorageDriverCredentials, AMissingOrBrokenMacEnvChangesNothing) {
    StorageDriver& d = driver(false);
    d.applyEnvironment({{"QUANDREL_ACCESS_KEY", "keychain"}, {"QUANDREL_DEVICE_ID", "dev"}});
    // State written after the apply must not be read by a mac.env load that finds nothing to apply.
    saveRecordsOf(d, {{"inbox/x", FileStamp{}}}, {});

    // No mac.env exists yet. The record saved above stays unread, which shows as a snapshot that
    // is still empty.
    d.loadMacEnv();
    EXPECT_EQ(d.env().at("QUANDREL_ACCESS_KEY"), "keychain");
    EXPECT_TRUE(d.snapshot().empty());

    // These two bytes are not valid UTF-8. The key they belong to keeps its earlier value, and the
    // state is not read again.
    writeMacEnv("QUANDREL_ACCESS_KEY=\xff\xfe\n");
    d.loadMacEnv();
    EXPECT_EQ(d.env().at("QUANDREL_ACCESS_KEY"), "keychain");
    EXPECT_TRUE(d.snapshot().empty());

    // An empty but readable file still applies (nothing) and so re-reads the state.
    writeMacEnv("");
    // The one record now appears, which proves it was on disk all along and that the two loads
    // before really skipped the state.
    d.loadMacEnv();
    EXPECT_EQ(d.snapshot().size(), 1u);
}

TEST_F(StorageDriverCredentials, ApplyingAddsOrReplacesButNeverBlanks) {
    StorageDriver& d = driver(false);
    d.applyEnvironment({{"QUANDREL_ENCRYPTION", "on"}, {"QUANDREL_DEVICE_LABEL", "Desk"}});
    EXPECT_TRUE(d.encryptionEnabled());

    // Both keys are present but blank, which must not count as switching encryption off or
    // clearing the label.
    d.applyEnvironment({{"QUANDREL_ENCRYPTION", ""}, {"QUANDREL_DEVICE_LABEL", ""}});
    EXPECT_TRUE(d.encryptionEnabled()) << "an empty value keeps the earlier one";
    EXPECT_EQ(d.env().at("QUANDREL_DEVICE_LABEL"), "Desk");

    // Only the exact text "on" enables encryption. These values are not empty, so they do replace
    // the stored one: "On" already turns it off in the first round, and "on " with its trailing
    // space leaves it off.
    for (const char* value : {"On", "yes", "ON", "on ", "off"}) {
        d.applyEnvironment({{"QUANDREL_ENCRYPTION", value}});
        EXPECT_FALSE(d.encryptionEnabled()) << value;
    }
    d.applyEnvironment({{"QUANDREL_ENCRYPTION", "on"}});
    EXPECT_TRUE(d.encryptionEnabled());
}

TEST_F(StorageDriverCredentials, ApplyingReplacesUnsavedStateWithTheFiles) {
    StorageDriver& d = driver();
    // The accessors return references, so these lines change the driver's memory directly and
    // nothing reaches the disk.
    d.snapshot()["inbox/unsaved"] = FileStamp{};
    d.heldLocal()["unsaved"] = FileStamp{};
    d.lastActivity().push_back(ActivityEvent{"ID", ActivityKind::uploadedInbox, "n", clock});
    saveRecordsOf(d, {{"inbox/saved", FileStamp{}}}, {{"held", FileStamp{}}});

    // An empty map changes no credential but still reloads the state. The saved records replace
    // those in memory instead of being merged with them, and the activity list is emptied.
    d.applyEnvironment({});
    EXPECT_EQ(d.snapshot(), (StampMap{{"inbox/saved", FileStamp{}}}));
    EXPECT_EQ(d.heldLocal(), (StampMap{{"held", FileStamp{}}}));
    EXPECT_TRUE(d.lastActivity().empty());
}

TEST_F(StorageDriverCredentials, ClientNeedsKeysAndAnEndpointWithAHost) {
    struct Case {
        const char* label;
        Map env;
        bool builds;
    };
    const Map keys = {{"QUANDREL_ACCESS_KEY", "ak"}, {"QUANDREL_SECRET_KEY", "sk"}};
    // Adds a row's extra entries to the two keys; insert would not overwrite a key that is already
    // there.
    auto with = [&](Map extra) {
        Map env = keys;
        env.insert(extra.begin(), extra.end());
        return env;
    };
    const std::vector<Case> cases = {
        {"https endpoint", with({{"QUANDREL_ENDPOINT", "https://r2.example.test"}}), true},
        {"bare host name", with({{"QUANDREL_ENDPOINT", "r2.example.test"}}), false},
        {"no endpoint", keys, false},
        {"not a URL", with({{"QUANDREL_ENDPOINT", "::::"}}), false},
        {"no secret key", {{"QUANDREL_ACCESS_KEY", "ak"}, {"QUANDREL_ENDPOINT", "https://r2.example.test"}}, false},
        {"no access key", {{"QUANDREL_SECRET_KEY", "sk"}, {"QUANDREL_ENDPOINT", "https://r2.example.test"}}, false},
    };
    for (const auto& c : cases) {
        // Each row needs its own driver: applying never removes a value, so a shared one would
        // keep the first row's endpoint and the rows without one would build a client.
        StorageDriver d(root());
        d.applyEnvironment(c.env);
        if (c.builds) {
            EXPECT_NO_THROW(d.makeClient()) << c.label;
            continue;
        }
        try {
            d.makeClient();
            ADD_FAILURE() << c.label << ": built a client";
        } catch (const S3ClientError& error) {
            // An unusable endpoint is reported just like an absent key, with the same kind and the
            // same advice to pair again.
            EXPECT_EQ(error.kind(), S3ClientError::Kind::missingCredentials) << c.label;
            EXPECT_STREQ(error.what(), "Missing R2 credentials. Pair this computer again.") << c.label;
        }
    }
}

TEST_F(StorageDriverCredentials, ClientTakesBucketEndpointRegionAndTheSharedCancellation) {
    StorageDriver& d = driver();
    S3Client client = d.makeClient();
    EXPECT_EQ(client.bucket(), "quandrel");
    EXPECT_EQ(client.region(), "auto");
    EXPECT_EQ(client.endpoint().host, "s3.test");
    EXPECT_EQ(client.accessKey(), "test-access-key");
    // The client holds the driver's own cancellation, so cancelling it there also reaches clients
    // that were built earlier.
    EXPECT_EQ(client.cancellation(), d.cancellation());

    // A single key is enough to change the bucket; the keys and the endpoint applied before stay
    // in force for the next client.
    d.applyEnvironment({{"QUANDREL_BUCKET", "other"}});
    EXPECT_EQ(d.makeClient().bucket(), "other");
}

TEST_F(StorageDriverCredentials, PassphrasesAndIdentity) {
    StorageDriver& d = driver(false);
    // The passphrase is demanded even though encryption was never switched on here; asking for it
    // is what throws.
    try {
        d.cryptPassphrase();
        ADD_FAILURE() << "no passphrase stored";
    } catch (const QuandrelError& error) {
        EXPECT_EQ(error.code(), 6);
        EXPECT_STREQ(error.what(),
                     "Encryption is on but no passphrase is stored. Re-pair this computer or run setup --encryption.");
    }
    // Unlike the passphrase, the second password is optional: when absent it reads as empty
    // instead of throwing.
    EXPECT_EQ(d.cryptPassword2(), "");

    d.applyEnvironment({{"QUANDREL_DEVICE_LABEL", "Desk"}});
    EXPECT_EQ(d.deviceLabel(), "This Mac") << "a label without a device id is not shown";

    d.applyEnvironment(
        {{"QUANDREL_DEVICE_ID", "dev"}, {"QUANDREL_CRYPT_PASSWORD", "p1"}, {"QUANDREL_CRYPT_PASSWORD2", "p2"}});
    // The label comes from the earlier apply; it was stored all the time and shows now that a
    // device id has joined it.
    EXPECT_EQ(d.deviceLabel(), "Desk");
    EXPECT_EQ(d.deviceId(), "dev");
    EXPECT_EQ(d.cryptPassphrase(), "p1");
    EXPECT_EQ(d.cryptPassword2(), "p2");
}

TEST_F(StorageDriverCredentials, MoveToTrashIfExists) {
    StorageDriver& d = driver();
    EXPECT_NO_THROW(d.moveToTrashIfExists(root() / "nothing-here"));
    EXPECT_TRUE(trash->trashed().empty());

    writeFile(file("outbox", "a.txt"), "a");
    std::filesystem::create_symlink(root() / "missing-target", file("outbox", "dangling"));
    d.moveToTrashIfExists(file("outbox", "a.txt"));
    d.moveToTrashIfExists(file("outbox", "dangling"));
    // The list must match exactly: the link with the missing target counted as nothing there, so
    // it was passed over without an error.
    EXPECT_THAT(trash->trashed(), ::testing::ElementsAre(file("outbox", "a.txt")));

    writeFile(file("outbox", "b.txt"), "b");
    trash->failWith("Trash is full");
    // A missing file is ignored, but a failed move of an existing one reaches the caller as an
    // error.
    EXPECT_THROW(d.moveToTrashIfExists(file("outbox", "b.txt")), TrashError);
}

} // namespace
} // namespace quandrel::testing
