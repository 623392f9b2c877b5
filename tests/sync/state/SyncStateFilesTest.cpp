// ~/.quandrel/sync-state.json and ~/.quandrel/activity.json, and the error that names a pass's failed file.

#include "support/Mutation.h"
#include "sync/DriverFixture.h"

#include "Quandrel/sync/state/PersistedSyncState.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

namespace quandrel::testing {
namespace {

// Saves and loads the sync state and the activity list through StorageDriver's static calls, on
// real files in the fixture's state folder, and compares what comes back with what went in. Other
// tests write hand-made JSON to the same paths first, so that loading alone is tried on older,
// damaged or missing documents. Two tests then skip the disk and feed mutated documents straight
// to the decoders, which may give nothing but must not throw. The last one checks the text and the
// file name that SyncTransferError reports for a failed operation.
const FileStamp local{12, 1'700'000'000'123, std::nullopt, std::string(64, 'a')};
const FileStamp remote{34, 1'700'000'000'000, std::string("etag/1"), std::nullopt};
// The three stamps differ in their optional fields: local has no etag, remote has no content hash,
// stored has both. Together they take each optional through a save both present and absent.
const FileStamp stored{12, 1'700'000'000'123, std::string("e"), std::string(64, 'b')};

class SyncStateFiles : public DriverTest {
protected:
    std::filesystem::path statePath() const { return stateFolder() / "sync-state.json"; }
    std::filesystem::path activityPath() const { return stateFolder() / "activity.json"; }
};

TEST_F(SyncStateFiles, FirstSaveCreatesTheFolderAndReadsBack) {
    // The folder has to be absent here, or the permission check below would say nothing about how
    // a save creates it.
    ASSERT_FALSE(std::filesystem::exists(stateFolder()));
    const StampMap files = {{"inbox/a.txt", local}, {"outbox/b", remote}, {"reupload:inbox/a.txt", stored}};
    const StampMap held = {{"held.pdf", local}};
    StorageDriver::saveSyncState(files, held);
    // An exact comparison: owner_all is mode 0700, so a single group or other bit fails the test
    // too.
    EXPECT_EQ(std::filesystem::status(stateFolder()).permissions(), std::filesystem::perms::owner_all);

    const PersistedSyncState read = StorageDriver::loadSyncState();
    EXPECT_EQ(read.files, files);
    EXPECT_EQ(read.held, held);
    // Compact, with every slash escaped; stamps without a value leave the key out.
    const std::string text = readFile(statePath());
    EXPECT_THAT(text, ::testing::HasSubstr(R"("inbox\/a.txt")"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"("etag\/1")"));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("\n")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("null")));
}

TEST_F(SyncStateFiles, UnreadableStateReadsAsEmpty) {
    // One bad field costs the whole state, not just its entry. Without "held" the text is no
    // current form either, and read as the older flat form "files" would be a path whose stamp has
    // neither size nor mtimeMs.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not JSON", "{\"files\":"},
        {"an array", "[]"},
        {"held missing", R"({"files":{"inbox/a":{"size":1,"mtimeMs":2}}})"},
        {"stamp without mtimeMs", R"({"files":{"inbox/a":{"size":1}},"held":{}})"},
        {"size as text", R"({"files":{"inbox/a":{"size":"1","mtimeMs":2}},"held":{}})"},
        {"etag as number", R"({"files":{"inbox/a":{"size":1,"mtimeMs":2,"etag":5}},"held":{}})"},
        {"empty file", ""},
    };
    for (const auto& [label, text] : cases) {
        writeFile(statePath(), text);
        EXPECT_EQ(StorageDriver::loadSyncState(), PersistedSyncState{}) << label;
    }
    // The last case left an empty file behind, so it has to go before a missing file can be tried.
    std::filesystem::remove(statePath());
    EXPECT_EQ(StorageDriver::loadSyncState(), PersistedSyncState{}) << "missing file";
}

TEST_F(SyncStateFiles, ReadsTheOlderFlatFormAndNullOptionals) {
    // The older form maps paths straight to stamps, with no "files" or "held" around them. An etag
    // of null and an absent etag both read as no value, and the escaped slash reads as a plain
    // one.
    writeFile(statePath(), R"({"inbox\/a":{"size":1,"mtimeMs":2,"etag":null},"done/b":{"size":3,"mtimeMs":4}})");
    const PersistedSyncState read = StorageDriver::loadSyncState();
    EXPECT_EQ(read.files, (StampMap{{"inbox/a", FileStamp{1, 2, std::nullopt, std::nullopt}},
                                    {"done/b", FileStamp{3, 4, std::nullopt, std::nullopt}}}));
    EXPECT_TRUE(read.held.empty());

    // The driver migrates the legacy key and the next save writes the current form.
    StorageDriver& d = driver(false);
    d.applyEnvironment(pairedCredentials(), StorageDriver::UnclaimedRecords::adopt);
    EXPECT_TRUE(d.snapshot().contains("archive/b"));
    StorageDriver::saveSyncState(d.snapshot(), d.heldLocal());
    // An empty "held" must still be written: a document with "files" alone reads back as an empty
    // state.
    EXPECT_THAT(readFile(statePath()), ::testing::HasSubstr(R"("held":{})"));
    // Two records, inbox/a and archive/b: the old key was replaced. Had done/b stayed beside
    // archive/b, there would be three.
    EXPECT_EQ(StorageDriver::loadSyncState().files.size(), 2u);
}

TEST_F(SyncStateFiles, CurrentFormIgnoresOtherKeys) {
    writeFile(statePath(), R"({"files":{},"held":{"x":{"size":1,"mtimeMs":2}},"version":7})");
    EXPECT_EQ(StorageDriver::loadSyncState().held, (StampMap{{"x", FileStamp{1, 2, std::nullopt, std::nullopt}}}));
}

TEST_F(SyncStateFiles, SaveReplacesTheFileWholeOrNotAtAll) {
    StorageDriver::saveSyncState({{"inbox/old", local}}, {});
    // A second name for the old file: a write in place would change what it shows, a rename does not.
    std::filesystem::create_hard_link(statePath(), stateFolder() / "old-copy");
    const std::string before = readFile(statePath());

    StorageDriver::saveSyncState({{"inbox/new", local}}, {});
    EXPECT_EQ(readFile(stateFolder() / "old-copy"), before);
    EXPECT_TRUE(StorageDriver::loadSyncState().files.contains("inbox/new"));
    // The exact set also shows that a successful save writes no quandrel.log; that name joins the
    // list only after the failed save below.
    EXPECT_EQ(namesIn(stateFolder()), (std::set<std::string>{"old-copy", "sync-state.json"}))
        << "no temporary file stays behind";

    // A target that cannot be replaced: the save is dropped, named in the program log, and the folder keeps no
    // debris.
    std::filesystem::remove(statePath());
    // A file cannot be renamed over a directory, and the entry inside keeps a plain remove from
    // clearing the way.
    std::filesystem::create_directories(statePath() / "occupied");
    EXPECT_NO_THROW(StorageDriver::saveSyncState({{"inbox/x", local}}, {}));
    EXPECT_EQ(namesIn(stateFolder()), (std::set<std::string>{"old-copy", "quandrel.log", "sync-state.json"}));
    EXPECT_THAT(readFile(stateFolder() / "quandrel.log"),
                ::testing::HasSubstr("could not save " + statePath().string()));
}

TEST_F(SyncStateFiles, ActivityRoundTripAndReadingRules) {
    std::vector<ActivityEvent> events;
    for (int i = 0; i < 7; ++i) {
        // The quarter second has an exact binary form, so the times can be compared for equality,
        // and a format that kept whole seconds would fail.
        events.push_back(ActivityEvent{"ID-" + std::to_string(i), ActivityKind::resultInOutbox,
                                       "r/" + std::to_string(i), secondsSince1970(1'772'355'907.25 + i)});
    }
    StorageDriver::saveActivity(events);
    EXPECT_THAT(readFile(activityPath()), ::testing::HasSubstr(R"("r\/0")"));
    // Seven stored events read back as the first five, in file order.
    const auto read = StorageDriver::loadActivity();
    EXPECT_EQ(read, std::vector<ActivityEvent>(events.begin(), events.begin() + 5));

    writeFile(activityPath(), R"([{"id":"A","kind":"movedToDone","name":"n","at":0}])");
    const auto zero = StorageDriver::loadActivity();
    ASSERT_EQ(zero.size(), 1u);
    // 978307200 is 2001-01-01 UTC in seconds since 1970. The first event above, at 1772355907.25,
    // is therefore stored as 794048707.25.
    EXPECT_EQ(zero[0].at, secondsSince1970(978'307'200)) << "times count from 2001-01-01";

    // As with the state, one bad event empties the whole list: in the first case the valid event
    // "A" is lost along with "B".
    const std::vector<std::pair<const char*, std::string>> broken = {
        {"unknown kind",
         R"([{"id":"A","kind":"movedToDone","name":"n","at":0},{"id":"B","kind":"deleted","name":"n","at":0}])"},
        {"time as text", R"([{"id":"A","kind":"movedToDone","name":"n","at":"0"}])"},
        {"missing id", R"([{"kind":"movedToDone","name":"n","at":0}])"},
        {"object", R"({"id":"A"})"},
        {"not JSON", "[{"},
    };
    for (const auto& [label, text] : broken) {
        writeFile(activityPath(), text);
        EXPECT_TRUE(StorageDriver::loadActivity().empty()) << label;
    }
}

TEST(PersistedSyncStateDecode, MutatedDocumentsDecodeOrGiveNone) {
    // Every part of the state is filled, so that mutations can hit each of them; the second
    // document below covers the flat form.
    const PersistedSyncState state{{{"inbox/a", local}, {"outbox/b", remote}},
                                   {{"h", stored}},
                                   RecordsPairing{"https://s3.example", "bucket", "account"},
                                   {{"inbox", "12:1700000000.5"}}};
    const std::vector<std::string> valid = {
        state.encode(),
        R"({"inbox/a":{"size":1,"mtimeMs":2,"etag":null,"contentHash":"ab"}})",
    };
    std::uint64_t seed = 3103;
    for (const std::string& document : valid) {
        for (const std::string& mutant : mutations(document, seed++, 3000)) {
            // Both sides of the comparison are optionals, so a re-encoded document that no longer
            // decodes counts as a mismatch. The mutant's own text is not compared, since a flat
            // document comes back in the current form.
            if (const auto decoded = PersistedSyncState::decode(mutant)) {
                // Whatever decodes must survive its own round trip.
                EXPECT_EQ(PersistedSyncState::decode(decoded->encode()), decoded);
            }
        }
    }
}

TEST(ActivityFileDecode, MutatedDocumentsDecodeOrGiveNone) {
    // The second time lies before 1970 and is stored as -978307205, so the mutations also start
    // from a negative number.
    const std::vector<ActivityEvent> events = {
        ActivityEvent{"5C6F1B8E-0000-4000-8000-000000000001", ActivityKind::uploadedInbox, "a/b",
                      secondsSince1970(1'772'355'907.5)},
        ActivityEvent{"5C6F1B8E-0000-4000-8000-000000000002", ActivityKind::movedToDone, "c", secondsSince1970(-5)},
    };
    for (const std::string& mutant : mutations(ActivityFile::encode(events), 3104, 4000)) {
        if (const auto decoded = ActivityFile::decode(mutant)) {
            // The limit of five has to hold in the decoder itself, whatever a mutation does to the
            // two events encoded here.
            EXPECT_LE(decoded->size(), 5u);
        }
    }
}

TEST(SyncTransferErrorTest, CarriesTheUnderlyingTextAndNamesTheFile) {
    const auto underlying = std::make_exception_ptr(S3ClientError::http(404, "NoSuchKey"));
    const SyncTransferError error(SyncOp::deleteRemote(Folder::outbox, "gone.txt"), underlying);
    EXPECT_EQ(std::string(error.what()), SyncTransferError::messageOf(underlying));
    // Exception pointers are equal only when they refer to the same exception object, so a copy
    // with the same text would fail.
    EXPECT_EQ(error.underlying(), underlying);

    // An operation on one file gives the bare name without its folder. A confirmation of several
    // deletes gives the first path as it stands, folder included, and an empty one falls back to
    // "files" instead of reading a first element that does not exist.
    const std::vector<std::pair<SyncOp, std::string>> cases = {
        {SyncOp::upload(Folder::inbox, "a.pdf"), "a.pdf"},
        {SyncOp::moveLocal(Folder::inbox, Folder::archive, "m.txt"), "m.txt"},
        {SyncOp::conflict(Folder::outbox, "c.txt"), "c.txt"},
        {SyncOp::confirmLocalDeletes({"outbox/x", "outbox/y"}), "outbox/x"},
        {SyncOp::confirmLocalDeletes({}), "files"},
    };
    for (const auto& [op, name] : cases) {
        EXPECT_EQ(SyncTransferError(op, underlying).fileName(), name);
    }
}

} // namespace
} // namespace quandrel::testing
