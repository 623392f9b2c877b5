/*
 * Checks the planner that compares local files, bucket listings and the recorded snapshot and
 * returns the operations that bring them together. Three stamp comparisons come first, since the
 * rules for a single name rest on them; then come those rules, whole plans across folders, and
 * random passes checked against general promises. Plans are compared as ordered lists, so the
 * order of folders and names is part of what is pinned. The snapshot holds two kinds of entry, one
 * under the plain key and one under the re-upload key of an inbox name.
 */
#include "Quandrel/core/model/SyncPlanner.h"

#include "Quandrel/core/model/QuandrelPaths.h"
#include "SyncPrinting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quandrel {
namespace {

using Ops = std::vector<SyncOp>;
using Names = std::set<std::string>;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// A delete threshold far above what one name can produce, so that an outbox deletion shows up as
// itself and not as a confirmation.
constexpr std::int64_t kNoFolding = 1000;

// A scanned local file: size, modification time and content hash.
FileStamp local(std::int64_t size, std::int64_t mtimeMs, std::string hash) {
    // A local stamp has no entity tag and a remote one has no hash, so a direct comparison of the
    // two can rest only on size and time.
    return {size, mtimeMs, std::nullopt, std::move(hash)};
}
// A listed bucket object: size, modification time and entity tag.
FileStamp remote(std::int64_t size, std::int64_t mtimeMs, std::string etag) {
    return {size, mtimeMs, std::move(etag), std::nullopt};
}
// What an upload or a download records: the local stamp with the bucket's entity tag.
FileStamp stored(std::int64_t size, std::int64_t mtimeMs, std::string hash, std::string etag) {
    return {size, mtimeMs, std::move(etag), std::move(hash)};
}

// --- stamp comparisons ---

// A comparison of two stamps, in the argument order of the function under test.
struct ComparisonCase {
    const char* what;
    // For unchanged this is the file as it is now and second is the recorded stamp; for
    // remoteChanged it is the listed object and second is again the record.
    FileStamp first;
    FileStamp second;
    bool expected;
};

// Takes a plain function pointer, so the comparison under test must be a static function that
// needs no planner object.
void expectComparisons(bool (*compare)(const FileStamp&, const FileStamp&), const std::vector<ComparisonCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(compare(c.first, c.second), c.expected) << c.what;
    }
}

TEST(SyncPlannerComparisons, Unchanged) {
    // When both stamps have a hash, the hash decides alone, even against size and time. If one is
    // lacking, size and time must both be equal, to the millisecond. Entity tags play no part.
    expectComparisons(
        SyncPlanner::unchanged,
        {
            {"equal hashes, touched file", local(10, 5000, "h1"), local(10, 1000, "h1"), true},
            {"equal hashes, sizes differ", local(11, 1000, "h1"), local(10, 1000, "h1"), true},
            {"hashes differ, size and time kept", local(10, 1000, "h2"), local(10, 1000, "h1"), false},
            {"hashes differ, size differs", local(11, 1000, "h2"), local(10, 1000, "h1"), false},
            {"recorded without hash, same size and time", local(10, 1000, "h1"), remote(10, 1000, "e"), true},
            {"recorded without hash, time differs", local(10, 1001, "h1"), remote(10, 1000, "e"), false},
            {"neither has a hash, size differs", remote(9, 1000, "e"), remote(10, 1000, "e"), false},
            {"entity tags are not consulted", stored(10, 1000, "h1", "e1"), stored(10, 1000, "h1", "e2"), true},
        });
}

TEST(SyncPlannerComparisons, SameContent) {
    // The strongest evidence shared by both stamps decides: hashes, then entity tags together with
    // sizes, then equal sizes with times less than 1000 ms apart. Differing tags therefore win
    // over equal times. kMax minus kMin does not fit 64 signed bits, so the distance between two
    // times must be taken without overflowing.
    expectComparisons(SyncPlanner::sameContent,
                      {
                          {"hashes decide alone", local(1, 0, "h"), stored(2, 99999, "h", "e"), true},
                          {"differing hashes", local(1, 0, "h"), stored(1, 0, "x", "e"), false},
                          {"equal tags and sizes", remote(5, 0, "e"), remote(5, 50000, "e"), true},
                          {"equal tags, sizes differ", remote(5, 0, "e"), remote(6, 0, "e"), false},
                          {"tags differ", remote(5, 0, "e"), remote(5, 0, "f"), false},
                          {"999 ms apart", local(5, 1000, "h"), remote(5, 1999, "e"), true},
                          {"999 ms apart, other way", local(5, 1999, "h"), remote(5, 1000, "e"), true},
                          {"1000 ms apart", local(5, 1000, "h"), remote(5, 2000, "e"), false},
                          {"1000 ms apart, other way", local(5, 2000, "h"), remote(5, 1000, "e"), false},
                          {"close times, sizes differ", local(5, 1000, "h"), remote(6, 1000, "e"), false},
                          {"absent tag versus empty tag", stored(5, 0, "h", ""), remote(5, 500, ""), true},
                          {"extreme times far apart", local(5, kMin, "h"), remote(5, kMax, "e"), false},
                          {"extreme times far apart, other way", local(5, kMax, "h"), remote(5, kMin, "e"), false},
                          {"extreme times close", local(5, kMax, "h"), remote(5, kMax - 999, "e"), true},
                          {"extreme negative times close", local(5, kMin + 999, "h"), remote(5, kMin, "e"), true},
                      });
}

TEST(SyncPlannerComparisons, RemoteChanged) {
    // With a tag on both sides, tag and size decide and the listing time is ignored, as 9000
    // against 1000 shows. A record without a tag falls back to exact size and time, so a
    // difference of 1 ms counts as a change.
    expectComparisons(
        SyncPlanner::remoteChanged,
        {
            {"same tag and size, listing time differs", remote(10, 9000, "e1"), stored(10, 1000, "h", "e1"), false},
            {"tag differs", remote(10, 1000, "e2"), stored(10, 1000, "h", "e1"), true},
            {"size differs", remote(11, 1000, "e1"), stored(10, 1000, "h", "e1"), true},
            {"recorded without tag, same size and time", remote(10, 1000, "e1"), local(10, 1000, "h"), false},
            {"recorded without tag, time differs", remote(10, 1001, "e1"), local(10, 1000, "h"), true},
        });
}

TEST(SyncPlanner, ReuploadKeyIsPrefixAndNameVerbatim) {
    // The length of "reupload:inbox/". The prefix keeps these entries apart from the plain
    // "inbox/" keys held in the same snapshot.
    EXPECT_EQ(SyncPlanner::reuploadPrefix.size(), 15u);
    EXPECT_EQ(SyncPlanner::reuploadKey("a b.pdf"), "reupload:inbox/a b.pdf");
    EXPECT_EQ(SyncPlanner::reuploadKey("e\xcc\x81"), "reupload:inbox/e\xcc\x81");
    EXPECT_EQ(SyncPlanner::reuploadKey(""), "reupload:inbox/");
}

// --- one name in one folder ---

struct Scene {
    // Each member left empty means that this side does not have the name, which is how the cases
    // express deletions and files never synced.
    std::optional<FileStamp> local;
    std::optional<FileStamp> remote;
    std::optional<FileStamp> recorded;
};

// Plans a single name "n" in one folder and returns the whole plan, so an unexpected operation
// elsewhere shows up too. Names in archiveRemote exist only in the bucket's archive, so they can
// add operations of their own to the result.
Ops planOne(Folder folder, const Scene& scene, const StampMap& extraSnapshot = {}, const Names& quarantined = {},
            const StampMap& held = {}, const Names& archiveRemote = {}) {
    FolderStampMap localBy;
    FolderStampMap remoteBy;
    StampMap snapshot = extraSnapshot;
    if (scene.local) {
        // The folder entry is created only when there is a stamp, so an absent side reaches the
        // planner as a folder with no entry at all.
        localBy[folder]["n"] = *scene.local;
    }
    if (scene.remote) {
        remoteBy[folder]["n"] = *scene.remote;
    }
    if (scene.recorded) {
        // Written after extraSnapshot was copied, so a stamp in the scene replaces an extra entry
        // under the same key.
        snapshot[QuandrelPaths::key(folder, "n")] = *scene.recorded;
    }
    for (const auto& name : archiveRemote) {
        // The stamp resembles none of the local ones: size 1 against 10 or 12. A move out of the
        // inbox is thus decided without comparing the file with the archived object.
        remoteBy[Folder::archive][name] = remote(1, 1, "archived");
    }
    return SyncPlanner::plan(localBy, remoteBy, snapshot, quarantined, held, kNoFolding);
}

// The recorded agreement, and stamps that keep to it or depart from it.
const FileStamp kRecorded = stored(10, 1000, "h1", "e1");
// Matches kRecorded in hash, size and time, so it is unchanged by either route through the
// comparison.
const FileStamp kLocalSame = local(10, 1000, "h1");
const FileStamp kLocalTouched = local(10, 4000, "h1"); // new time, same bytes
const FileStamp kLocalEdited = local(12, 3000, "h2");
// Size and time equal the record, so the hash is the one sign of the edit.
const FileStamp kLocalEditedKeepingTime = local(10, 1000, "h3");
// The time is 700 ms off the record on purpose; the same tag and size still make it an unchanged
// object.
const FileStamp kRemoteSame = remote(10, 1700, "e1");
const FileStamp kRemoteEditedLikeLocal = remote(12, 3500, "e2"); // same size, within a second of kLocalEdited
const FileStamp kRemoteEdited = remote(40, 3000, "e3");

TEST(SyncPlannerRules, EveryFolder) {
    // Names the result without its folder, so that one table can be run for each synced folder.
    enum class Expect { none, upload, download, deleteRemote, conflict };
    struct Case {
        const char* what;
        Scene scene;
        Expect expect;
    };
    // With a record, each side is compared with it. One changed side is copied over the other, and
    // two changed sides conflict unless their content agrees: kLocalEdited and
    // kRemoteEditedLikeLocal have both left the record, but share size 12 and lie 500 ms apart, so
    // nothing is planned. Without a record the two sides are compared directly: times 1000 and
    // 1999 count as the same content, 1000 and 2000 as a conflict. A file missing locally is
    // deleted in the bucket only if the object still matches the record.
    const std::vector<Case> cases = {
        {"only in the bucket", {std::nullopt, kRemoteSame, std::nullopt}, Expect::download},
        {"deleted locally since the last sync", {std::nullopt, kRemoteSame, kRecorded}, Expect::deleteRemote},
        // Only the version the user saw may be deleted; a newer one in the bucket is fetched instead.
        {"deleted locally, bucket changed", {std::nullopt, kRemoteEdited, kRecorded}, Expect::download},
        {"deleted locally, bucket rewritten with the same size",
         {std::nullopt, remote(10, 1000, "e2"), kRecorded},
         Expect::download},
        {"deleted locally, recorded without tag, same size and time",
         {std::nullopt, kRemoteSame, local(10, 1700, "h1")},
         Expect::deleteRemote},
        {"deleted locally, recorded without tag, time differs",
         {std::nullopt, kRemoteSame, local(10, 1000, "h1")},
         Expect::download},
        {"both sides, never synced, same content", {kLocalSame, remote(10, 1999, "e9"), std::nullopt}, Expect::none},
        {"both sides, never synced, 1000 ms apart",
         {kLocalSame, remote(10, 2000, "e9"), std::nullopt},
         Expect::conflict},
        {"both sides, never synced, sizes differ", {kLocalSame, kRemoteEdited, std::nullopt}, Expect::conflict},
        {"nothing changed", {kLocalSame, kRemoteSame, kRecorded}, Expect::none},
        {"only touched locally", {kLocalTouched, kRemoteSame, kRecorded}, Expect::none},
        {"edited locally", {kLocalEdited, kRemoteSame, kRecorded}, Expect::upload},
        {"edited locally keeping size and time", {kLocalEditedKeepingTime, kRemoteSame, kRecorded}, Expect::upload},
        {"changed in the bucket", {kLocalSame, kRemoteEdited, kRecorded}, Expect::download},
        {"changed on both sides alike", {kLocalEdited, kRemoteEditedLikeLocal, kRecorded}, Expect::none},
        {"changed on both sides differently", {kLocalEdited, kRemoteEdited, kRecorded}, Expect::conflict},
        {"edited keeping size and time, bucket changed",
         {kLocalEditedKeepingTime, kRemoteEdited, kRecorded},
         Expect::conflict},
    };
    for (Folder folder : Folders::synced) {
        for (const auto& c : cases) {
            // Stays empty for Expect::none, which then demands a plan without any operation.
            Ops expected;
            switch (c.expect) {
            case Expect::none:
                break;
            case Expect::upload:
                expected.push_back(SyncOp::upload(folder, "n"));
                break;
            case Expect::download:
                expected.push_back(SyncOp::download(folder, "n"));
                break;
            case Expect::deleteRemote:
                expected.push_back(SyncOp::deleteRemote(folder, "n"));
                break;
            case Expect::conflict:
                expected.push_back(SyncOp::conflict(folder, "n"));
                break;
            }
            EXPECT_EQ(planOne(folder, c.scene), expected) << Folders::rawValue(folder) << ": " << c.what;
        }
    }
}

TEST(SyncPlannerRules, LocalFileMissingFromTheBucket) {
    struct Case {
        Folder folder;
        bool recorded;
        Ops expected;
    };
    // The outbox alone follows a removal in the bucket, and only for a recorded file; an
    // unrecorded one is new and is sent. In the archive and the inbox a file is sent again even
    // when it is recorded. For the inbox this holds because no other evidence, such as an archived
    // object of that name, is given here.
    const std::vector<Case> cases = {
        {Folder::outbox, false, {SyncOp::upload(Folder::outbox, "n")}},
        {Folder::outbox, true, {SyncOp::deleteLocal(Folder::outbox, "n")}},
        {Folder::archive, false, {SyncOp::upload(Folder::archive, "n")}},
        {Folder::archive, true, {SyncOp::upload(Folder::archive, "n")}},
        {Folder::inbox, false, {SyncOp::upload(Folder::inbox, "n")}},
        {Folder::inbox, true, {SyncOp::upload(Folder::inbox, "n")}},
    };
    for (const auto& c : cases) {
        // Wrapping kRecorded in an optional gives both branches of the conditional a common type;
        // a bare stamp and nullopt have none.
        Scene scene{kLocalSame, std::nullopt, c.recorded ? std::optional(kRecorded) : std::nullopt};
        EXPECT_EQ(planOne(c.folder, scene), c.expected)
            << Folders::rawValue(c.folder) << (c.recorded ? " recorded" : " unrecorded");
    }
}

TEST(SyncPlannerRules, InboxFileGoneFromTheBucketInbox) {
    // Builds a snapshot whose single entry says what was last sent from the inbox under this name.
    const auto reupload = [](const FileStamp& stamp) { return StampMap{{SyncPlanner::reuploadKey("n"), stamp}}; };
    const Ops upload = {SyncOp::upload(Folder::inbox, "n")};
    const Ops moved = {SyncOp::moveLocal(Folder::inbox, Folder::archive, "n")};
    struct Case {
        const char* what;
        StampMap snapshot;
        Names quarantined;
        StampMap held;
        Names archiveRemote;
        Ops expected;
    };
    const auto recordedInbox = [](const FileStamp& stamp) { return StampMap{{"inbox/n", stamp}}; };
    // The evidence is weighed in order. An archived name moves the file if it is unchanged against
    // the re-upload entry or the inbox record; either is enough. Otherwise a held stamp decides:
    // unchanged plans nothing, edited uploads. Next, a quarantined name plans nothing. Last comes
    // the re-upload entry, where unchanged means the bot took the file and edited means a new
    // upload; with no evidence the file is uploaded. So a held stamp that differs causes an upload
    // even for a quarantined name, while quarantine without a held stamp blocks an edited one.
    const std::vector<Case> cases = {
        // Only a file that is still what was last synced can be the one the bot archived.
        {"archived by the bot, unchanged since upload", reupload(kLocalSame), {}, {}, {"n"}, moved},
        {"archived by the bot, only touched since upload", reupload(kLocalTouched), {}, {}, {"n"}, moved},
        {"archived by the bot, unchanged since recorded", recordedInbox(kRecorded), {}, {}, {"n"}, moved},
        {"archived name, never synced", {}, {}, {}, {"n"}, upload},
        {"archived name, edited since upload", reupload(kLocalEdited), {}, {}, {"n"}, upload},
        {"archived name, edited since upload, recorded unchanged",
         {{SyncPlanner::reuploadKey("n"), kLocalEdited}, {"inbox/n", kLocalSame}},
         {},
         {},
         {"n"},
         moved},
        {"archived name, edited since recorded", recordedInbox(stored(12, 3000, "h2", "e1")), {}, {}, {"n"}, upload},
        {"archived name, recorded in another folder", {{"archive/n", kRecorded}}, {}, {}, {"n"}, upload},
        {"archived name, edited, held unchanged", reupload(kLocalEdited), {"n"}, {{"n", kLocalSame}}, {"n"}, {}},
        {"archived name, edited, quarantined", reupload(kLocalEdited), {"n"}, {}, {"n"}, {}},
        {"archived wins over held and quarantined", reupload(kLocalSame), {"n"}, {{"n", kLocalEdited}}, {"n"}, moved},
        {"held, unchanged", {}, {"n"}, {{"n", kLocalSame}}, {}, {}},
        {"held, unchanged, no longer quarantined", {}, {}, {{"n", kLocalSame}}, {}, {}},
        {"held, only touched", {}, {}, {{"n", kLocalTouched}}, {}, {}},
        {"held, edited since", {}, {"n"}, {{"n", kLocalEdited}}, {}, upload},
        {"held wins over an unchanged re-upload entry", reupload(kLocalSame), {}, {{"n", kLocalEdited}}, {}, upload},
        {"quarantined without a held stamp", {}, {"n"}, {}, {}, {}},
        {"quarantined, re-upload entry changed", reupload(kLocalEdited), {"n"}, {}, {}, {}},
        {"taken by the bot, unchanged since upload", reupload(kLocalTouched), {}, {}, {}, {}},
        {"taken by the bot, edited since upload", reupload(kLocalEdited), {}, {}, {}, upload},
        {"re-upload entry of another name", {{SyncPlanner::reuploadKey("m"), kLocalSame}}, {}, {}, {}, upload},
        {"nothing known", {}, {}, {}, {}, upload},
        {"other names archived, held, quarantined", {}, {"m"}, {{"m", kLocalSame}}, {"m"}, upload},
    };
    for (const auto& c : cases) {
        Ops expected = c.expected;
        // An archived name that is not in the local archive is also downloaded there, unless the inbox file moves.
        for (const auto& name : c.archiveRemote) {
            if (name != "n" || c.expected != moved) {
                // Appended at the end because the archive's operations follow those of the inbox.
                expected.push_back(SyncOp::download(Folder::archive, name));
            }
        }
        // The record stays empty here; each case passes its inbox record, if it has one, through
        // its own snapshot.
        Scene scene{kLocalSame, std::nullopt, std::nullopt};
        EXPECT_EQ(planOne(Folder::inbox, scene, c.snapshot, c.quarantined, c.held, c.archiveRemote), expected)
            << c.what;
    }
}

TEST(SyncPlannerRules, NeverPlansForInternalNamesOrTheQuarantine) {
    FolderStampMap localBy;
    FolderStampMap remoteBy;
    StampMap snapshot;
    for (Folder folder : Folders::allCases) {
        for (const char* name : {".keep", ".DS_Store", "a.pdf.reason.json", "sub/"}) {
            // The local names are recorded and absent from the bucket, which in the outbox would
            // mean a deletion and elsewhere an upload if the names were not filtered out.
            localBy[folder][name] = kLocalEdited;
            // Appending the suffix gives names such as ".keepx.reason.json". They are internal by
            // their ending and differ from the local ones, so each side is tested on its own.
            remoteBy[folder][std::string(name) + "x.reason.json"] = kRemoteEdited;
            snapshot[QuandrelPaths::key(folder, name)] = kRecorded;
        }
    }
    // Ordinary names this time, so it must be the folder that keeps them out of the plan.
    localBy[Folder::quarantine]["a.pdf"] = kLocalEdited;
    remoteBy[Folder::quarantine]["b.pdf"] = kRemoteEdited;
    EXPECT_EQ(SyncPlanner::plan(localBy, remoteBy, snapshot, {}, {}, 3), Ops{});

    // Calls planFolder directly, since it has to refuse the quarantine by itself and not depend on
    // which folders plan passes to it.
    EXPECT_EQ(SyncPlanner::planFolder(Folder::quarantine, {{"a", kLocalSame}}, {{"b", kRemoteSame}}, {}, {}, {}, {}),
              Ops{});
}

// --- whole plans ---

TEST(SyncPlanner, EmptyInputsPlanNothing) {
    EXPECT_EQ(SyncPlanner::plan({}, {}, {}, {}, {}, 3), Ops{});
    // Snapshot entries alone, with both sides gone, plan nothing either.
    EXPECT_EQ(SyncPlanner::plan({}, {}, {{"outbox/a", kRecorded}, {"reupload:inbox/b", kLocalSame}}, {"c"},
                                {{"d", kLocalSame}}, 3),
              Ops{});
}

TEST(SyncPlanner, FoldersComeInboxOutboxArchive) {
    // Names chosen so that sorting by name or key alone would give a different order.
    FolderStampMap localBy{{Folder::archive, {{"a", kLocalSame}}},
                           {Folder::outbox, {{"m", kLocalSame}}},
                           {Folder::inbox, {{"z", kLocalSame}}}};
    FolderStampMap remoteBy{{Folder::archive, {{"b", kRemoteSame}}}, {Folder::inbox, {{"y", kRemoteSame}}}};
    // Within a folder the operations follow the names, whichever side a name comes from: "y"
    // exists only in the bucket and still precedes the local "z".
    const Ops expected = {
        SyncOp::download(Folder::inbox, "y"),   SyncOp::upload(Folder::inbox, "z"),
        SyncOp::upload(Folder::outbox, "m"),    SyncOp::upload(Folder::archive, "a"),
        SyncOp::download(Folder::archive, "b"),
    };
    EXPECT_EQ(SyncPlanner::plan(localBy, remoteBy, {}, {}, {}, 3), expected);
}

TEST(SyncPlanner, ArchivedInboxFileIsMovedNotFetchedTwice) {
    FolderStampMap localBy{
        {Folder::inbox, {{"n", kLocalSame}, {"c", kLocalSame}, {"d", kLocalSame}, {"fresh", kLocalEdited}}},
        {Folder::archive, {{"c", kLocalEdited}}}};
    FolderStampMap remoteBy{{Folder::archive,
                             {{"n", kRemoteSame},
                              {"c", kRemoteEdited},
                              {"d", kRemoteSame},
                              {"fresh", kRemoteSame},
                              {"other", kRemoteSame}}}};
    // "n", "c" and "d" were uploaded as they are; "fresh" was never sent and only shares its name with an old
    // archive item. "d" was known in the archive and deleted there locally: its bucket deletion stays, like the
    // conflict of "c".
    StampMap snapshot{{"archive/d", kRecorded},
                      {SyncPlanner::reuploadKey("n"), kLocalSame},
                      {SyncPlanner::reuploadKey("c"), kLocalSame},
                      {SyncPlanner::reuploadKey("d"), kLocalSame}};
    // Traced by name: "c" is moved out of the inbox, and its archive copies of 12 and 40 bytes
    // have no record, so they conflict. "d" has an archive record that still matches the object,
    // so its deletion goes ahead. "fresh" has no record in either folder and is sent to the inbox
    // and fetched into the archive. "n" gets no archive download, because the move supplies that
    // file.
    const Ops expected = {
        SyncOp::moveLocal(Folder::inbox, Folder::archive, "c"),
        SyncOp::moveLocal(Folder::inbox, Folder::archive, "d"),
        SyncOp::upload(Folder::inbox, "fresh"),
        SyncOp::moveLocal(Folder::inbox, Folder::archive, "n"),
        SyncOp::conflict(Folder::archive, "c"),
        SyncOp::deleteRemote(Folder::archive, "d"),
        SyncOp::download(Folder::archive, "fresh"),
        SyncOp::download(Folder::archive, "other"),
    };
    EXPECT_EQ(SyncPlanner::plan(localBy, remoteBy, snapshot, {}, {}, 3), expected);
}

TEST(SyncPlanner, OutboxDeletionsRunInPlaceUpToTheThreshold) {
    auto scene = [](int deletions) {
        FolderStampMap localBy{{Folder::archive, {{"z", kLocalSame}}}};
        StampMap snapshot;
        for (int i = 0; i < deletions; ++i) {
            // Gives one-letter names in order, so four deletions are "a" to "d".
            std::string name(1, static_cast<char>('a' + i));
            localBy[Folder::outbox][name] = kLocalSame;
            // The record turns the missing object into a deletion; "new" below has none and is
            // uploaded instead.
            snapshot["outbox/" + name] = kRecorded;
        }
        localBy[Folder::outbox]["new"] = kLocalSame;
        return SyncPlanner::plan(localBy, {}, snapshot, {}, {}, 3);
    };
    EXPECT_EQ(scene(3), (Ops{SyncOp::deleteLocal(Folder::outbox, "a"), SyncOp::deleteLocal(Folder::outbox, "b"),
                             SyncOp::deleteLocal(Folder::outbox, "c"), SyncOp::upload(Folder::outbox, "new"),
                             SyncOp::upload(Folder::archive, "z")}));
    // One more than the threshold of 3 folds the deletions. The confirmation comes after the
    // archive's upload, not at the place in the outbox where the deletions stood.
    EXPECT_EQ(scene(4), (Ops{SyncOp::upload(Folder::outbox, "new"), SyncOp::upload(Folder::archive, "z"),
                             SyncOp::confirmLocalDeletes({"outbox/a", "outbox/b", "outbox/c", "outbox/d"})}));
}

TEST(SyncPlanner, MissingFolderEntriesCountAsEmpty) {
    FolderStampMap remoteBy{{Folder::outbox, {{"r", kRemoteSame}}}};
    // An absent entry means a folder known to be empty. A folder whose listing failed is a
    // different matter and has to be named in the unlisted set of planWithoutDeletePolicy.
    EXPECT_EQ(SyncPlanner::plan({}, remoteBy, {}, {}, {}, 3), (Ops{SyncOp::download(Folder::outbox, "r")}));
    FolderStampMap localBy{{Folder::inbox, {{"i", kLocalSame}}}};
    EXPECT_EQ(SyncPlanner::plan(localBy, {}, {}, {}, {}, 3), (Ops{SyncOp::upload(Folder::inbox, "i")}));
}

// A folder the pass could not list is planned as if it were not there at all, and so is what its listing would
// decide elsewhere: whether an inbox file was archived needs both the inbox's and the archive's listing.
TEST(SyncPlanner, AnUnlistedFolderPlansNothingInItNorWhatItsListingWouldDecide) {
    // Each folder has a new local file, an object the bot added and a name whose local side would follow the bot:
    // "n" was synced in the inbox and the bot has archived it, "gone" is a result the bot removed.
    const FolderStampMap localBy{{Folder::inbox, {{"fresh", kLocalEdited}, {"n", kLocalSame}}},
                                 {Folder::outbox, {{"gone", kLocalSame}, {"mine", kLocalEdited}}},
                                 {Folder::archive, {{"a", kLocalEdited}}}};
    const FolderStampMap remoteBy{{Folder::inbox, {{"y", kRemoteSame}}},
                                  {Folder::outbox, {{"r", kRemoteSame}}},
                                  {Folder::archive, {{"b", kRemoteSame}, {"n", kRemoteSame}}}};
    // The records make "n" and "gone" known files whose objects have left their folders; "fresh",
    // "mine" and "a" have none and are therefore new.
    const StampMap snapshot{{"inbox/n", kRecorded}, {"outbox/gone", kRecorded}};
    const Ops inbox = {SyncOp::upload(Folder::inbox, "fresh"), SyncOp::moveLocal(Folder::inbox, Folder::archive, "n"),
                       SyncOp::download(Folder::inbox, "y")};
    const Ops outbox = {SyncOp::deleteLocal(Folder::outbox, "gone"), SyncOp::upload(Folder::outbox, "mine"),
                        SyncOp::download(Folder::outbox, "r")};
    // "n" lies in the bucket's archive but is not listed here: either the inbox move supplies it,
    // or it has to wait.
    const Ops archive = {SyncOp::upload(Folder::archive, "a"), SyncOp::download(Folder::archive, "b")};
    // Appends the groups as given, so callers must pass them in the plan's order of inbox, outbox,
    // archive. Pointers save copying each group into the argument list.
    const auto joined = [](std::initializer_list<const Ops*> parts) {
        Ops all;
        for (const Ops* part : parts) {
            all.insert(all.end(), part->begin(), part->end());
        }
        return all;
    };
    struct Case {
        const char* what;
        std::set<Folder> unlisted;
        Ops expected;
    };
    const std::vector<Case> cases = {
        {"every folder listed", {}, joined({&inbox, &outbox, &archive})},
        // "n" may be in the inbox still; its archive object waits rather than lie beside it.
        {"no inbox listing", {Folder::inbox}, joined({&outbox, &archive})},
        {"no outbox listing", {Folder::outbox}, joined({&inbox, &archive})},
        // Whether "n" was archived is unknown: it is neither moved nor sent again.
        {"no archive listing",
         {Folder::archive},
         {SyncOp::upload(Folder::inbox, "fresh"), SyncOp::download(Folder::inbox, "y"),
          SyncOp::deleteLocal(Folder::outbox, "gone"), SyncOp::upload(Folder::outbox, "mine"),
          SyncOp::download(Folder::outbox, "r")}},
    };
    for (const Case& c : cases) {
        // This entry point takes the unlisted folders and applies no threshold, so the deletion of
        // "gone" appears just as the planner made it.
        EXPECT_EQ(SyncPlanner::planWithoutDeletePolicy(localBy, remoteBy, snapshot, {}, {}, c.unlisted), c.expected)
            << c.what;
    }
}

// --- seeded properties over random passes ---

struct RandomPass {
    FolderStampMap localBy;
    FolderStampMap remoteBy;
    StampMap snapshot;
    Names quarantined;
    StampMap held;
    // Just a starting value; randomPass replaces it with 0 to 5.
    std::int64_t threshold = 3;
};

// Six ordinary names and three internal ones, so the random passes keep testing that internal
// names are left out. The pool is small so that the same name often turns up on both sides and in
// the snapshot.
const std::vector<std::string> kNamePool = {"a", "b", "c", "d", "e", "f", ".keep", "x.reason.json", ".DS_Store"};

RandomPass randomPass(std::mt19937_64& rng) {
    // Draws 0 to 99, so chance(30) is true for the 30 values from 0 to 29.
    auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; };
    auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(rng);
    };
    // Small value pools, so that equal and nearly equal stamps turn up often.
    auto localStamp = [&] { return local(pick(1, 2), 1000 * pick(1, 3), "h" + std::to_string(pick(1, 3))); };
    auto remoteStamp = [&] {
        // Half-second offsets put pairs on both sides of the one-second limit: a local time of
        // 2000 agrees with 2500 but not with 3000, given equal sizes.
        return remote(pick(1, 2), 1000 * pick(1, 3) + 500 * pick(0, 1), "e" + std::to_string(pick(1, 3)));
    };
    auto storedStamp = [&] {
        auto stamp = localStamp();
        // About one record in five has no tag, which sends the bucket comparison down its fallback
        // to size and time.
        if (chance(80)) {
            stamp.etag = "e" + std::to_string(pick(1, 3));
        }
        return stamp;
    };

    RandomPass pass;
    // Includes the quarantine, which the planner must then ignore.
    for (Folder folder : Folders::allCases) {
        for (const auto& name : kNamePool) {
            // The three draws are independent, so each combination of local, remote and recorded
            // can occur for a name.
            if (chance(50)) {
                pass.localBy[folder][name] = localStamp();
            }
            if (chance(50)) {
                pass.remoteBy[folder][name] = remoteStamp();
            }
            if (chance(50)) {
                pass.snapshot[QuandrelPaths::key(folder, name)] = storedStamp();
            }
        }
    }
    for (const auto& name : kNamePool) {
        if (chance(30)) {
            pass.quarantined.insert(name);
        }
        if (chance(30)) {
            pass.held[name] = localStamp();
        }
        if (chance(30)) {
            // Drawn apart from the plain inbox record, so the two entries may agree, differ or
            // stand alone.
            pass.snapshot[SyncPlanner::reuploadKey(name)] = localStamp();
        }
    }
    pass.threshold = pick(0, 5);
    return pass;
}

// Returns null when either the folder or the name is absent. The pointer refers into the map, so
// it is valid only while the map lives and keeps that entry.
const FileStamp* lookup(const FolderStampMap& byFolder, Folder folder, const std::string& name) {
    auto f = byFolder.find(folder);
    if (f == byFolder.end()) {
        return nullptr;
    }
    auto n = f->second.find(name);
    return n == f->second.end() ? nullptr : &n->second;
}

// The folder whose group an operation belongs to in the plan's order.
int rank(const SyncOp& op) {
    return std::visit(
        [](const auto& c) -> int {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SyncOp::MoveLocal>) {
                // A move touches two folders but is planned with the one it leaves, so it counts
                // as an inbox operation.
                return static_cast<int>(c.from);
            } else if constexpr (std::is_same_v<T, SyncOp::ConfirmLocalDeletes>) {
                // Higher than the number of any folder, because the confirmation has to follow
                // everything else.
                return 99;
            } else {
                // Uses the enum's own number, so the check depends on inbox, outbox and archive
                // being numbered in the order of the plan.
                return static_cast<int>(c.folder);
            }
        },
        op.value);
}

TEST(SyncPlannerProperties, RandomPassesKeepThePlannersPromises) {
    // The fixed seed makes the rounds repeatable with a given standard library; how the
    // distributions turn the engine's numbers into values may differ between libraries.
    std::mt19937_64 rng(0x9a55);
    for (int round = 0; round < 3000; ++round) {
        const RandomPass pass = randomPass(rng);
        const Ops ops =
            SyncPlanner::plan(pass.localBy, pass.remoteBy, pass.snapshot, pass.quarantined, pass.held, pass.threshold);
        SCOPED_TRACE("round " + std::to_string(round));
        // Planning the same input twice must give the same list, so the result may not depend on
        // state left by an earlier call.
        ASSERT_EQ(ops, SyncPlanner::plan(pass.localBy, pass.remoteBy, pass.snapshot, pass.quarantined, pass.held,
                                         pass.threshold));

        // Pairs of folder number and name already seen. A failed insertion means that two
        // operations target the same name in one folder.
        std::set<std::pair<int, std::string>> planned;
        // Filled by the inbox moves and read when archive downloads are checked. This works
        // because the order check guarantees that moves come first.
        std::set<std::string> movedToArchive;
        int deleteLocals = 0;
        for (std::size_t i = 0; i < ops.size(); ++i) {
            const SyncOp& op = ops[i];
            ::testing::Message where;
            where << ::testing::PrintToString(op);
            // Folder numbers may repeat but not fall, so the operations of one folder form a
            // single block.
            if (i > 0) {
                ASSERT_LE(rank(ops[i - 1]), rank(op)) << where;
            }
            // A confirmation must be last, must count its names correctly and must exceed the
            // threshold. Its names get the same conditions as single deletions: present locally,
            // gone from the bucket and recorded.
            if (const auto* confirm = op.as<SyncOp::ConfirmLocalDeletes>()) {
                ASSERT_EQ(i, ops.size() - 1) << where;
                ASSERT_EQ(confirm->count, static_cast<std::int64_t>(confirm->names.size()));
                ASSERT_GT(confirm->count, pass.threshold);
                for (const auto& key : confirm->names) {
                    ASSERT_TRUE(key.starts_with("outbox/")) << key;
                    // Drops the seven characters of "outbox/" that were checked just above.
                    auto name = key.substr(7);
                    ASSERT_NE(lookup(pass.localBy, Folder::outbox, name), nullptr) << key;
                    ASSERT_EQ(lookup(pass.remoteBy, Folder::outbox, name), nullptr) << key;
                    ASSERT_TRUE(pass.snapshot.contains(key)) << key;
                }
                continue;
            }
            if (const auto* move = op.as<SyncOp::MoveLocal>()) {
                ASSERT_EQ(move->from, Folder::inbox) << where;
                ASSERT_EQ(move->to, Folder::archive) << where;
                ASSERT_NE(lookup(pass.localBy, Folder::inbox, move->relative), nullptr) << where;
                // A move needs the name to be gone from the bucket's inbox and present in its
                // archive; either fact alone does not show that the file was archived.
                ASSERT_EQ(lookup(pass.remoteBy, Folder::inbox, move->relative), nullptr) << where;
                ASSERT_NE(lookup(pass.remoteBy, Folder::archive, move->relative), nullptr) << where;
                ASSERT_TRUE(QuandrelPaths::isSyncable(Folder::inbox, move->relative)) << where;
                // Only a file still as last synced can be the one the bot archived.
                const FileStamp& moved = *lookup(pass.localBy, Folder::inbox, move->relative);
                const auto sent = pass.snapshot.find(SyncPlanner::reuploadKey(move->relative));
                const auto recorded = pass.snapshot.find(QuandrelPaths::key(Folder::inbox, move->relative));
                // Either entry may vouch for the file, so an edited re-upload stamp does not rule
                // out a move when the inbox record still matches.
                ASSERT_TRUE((sent != pass.snapshot.end() && SyncPlanner::unchanged(moved, sent->second)) ||
                            (recorded != pass.snapshot.end() && SyncPlanner::unchanged(moved, recorded->second)))
                    << where;
                // The 0 is the inbox's number, so an upload or another operation for the same
                // inbox name would be caught as a second one.
                ASSERT_TRUE(planned.emplace(0, move->relative).second) << where;
                movedToArchive.insert(move->relative);
                continue;
            }
            std::visit(
                [&](const auto& c) {
                    using T = std::decay_t<decltype(c)>;
                    // The lambda is compiled for each kind of operation, including the two handled
                    // above. The branch is discarded for those, since neither offers the folder
                    // and relative members read here.
                    if constexpr (!std::is_same_v<T, SyncOp::MoveLocal> &&
                                  !std::is_same_v<T, SyncOp::ConfirmLocalDeletes>) {
                        const Folder folder = c.folder;
                        const std::string& name = c.relative;
                        const FileStamp* l = lookup(pass.localBy, folder, name);
                        const FileStamp* r = lookup(pass.remoteBy, folder, name);
                        auto s = pass.snapshot.find(QuandrelPaths::key(folder, name));
                        const FileStamp* recorded = s == pass.snapshot.end() ? nullptr : &s->second;

                        ASSERT_NE(folder, Folder::quarantine) << where;
                        ASSERT_TRUE(QuandrelPaths::isSyncable(folder, name)) << where;
                        ASSERT_TRUE(planned.emplace(static_cast<int>(folder), name).second) << "twice: " << where;
                        if constexpr (std::is_same_v<T, SyncOp::Upload>) {
                            ASSERT_NE(l, nullptr) << where;
                        } else if constexpr (std::is_same_v<T, SyncOp::Download>) {
                            ASSERT_NE(r, nullptr) << where;
                            // The move already brings the file into the archive, so a download of
                            // the same name would fetch it a second time.
                            ASSERT_FALSE(folder == Folder::archive && movedToArchive.contains(name)) << where;
                            // A download overwrites the local file: only one known to be unedited.
                            if (l != nullptr) {
                                ASSERT_NE(recorded, nullptr) << where;
                                ASSERT_TRUE(SyncPlanner::unchanged(*l, *recorded)) << where;
                                if (recorded->contentHash) {
                                    // States the hash condition directly, so the property does not
                                    // rest only on the comparison function that the planner may
                                    // use itself.
                                    ASSERT_EQ(l->contentHash, recorded->contentHash) << where;
                                }
                            }
                        } else if constexpr (std::is_same_v<T, SyncOp::DeleteLocal>) {
                            // Counts the deletions that were left to run singly, for the threshold
                            // check after the loop.
                            ++deleteLocals;
                            ASSERT_EQ(folder, Folder::outbox) << where;
                            ASSERT_NE(l, nullptr) << where;
                            // An outbox file may be deleted only when its object is gone and a
                            // record shows that it was once synced; without the record it would be
                            // a new file.
                            ASSERT_EQ(r, nullptr) << where;
                            ASSERT_NE(recorded, nullptr) << where;
                        } else if constexpr (std::is_same_v<T, SyncOp::DeleteRemote>) {
                            ASSERT_EQ(l, nullptr) << where;
                            ASSERT_NE(r, nullptr) << where;
                            ASSERT_NE(recorded, nullptr) << where;
                            // Never an object the user has not seen.
                            ASSERT_FALSE(SyncPlanner::remoteChanged(*r, *recorded)) << where;
                        } else if constexpr (std::is_same_v<T, SyncOp::Conflict>) {
                            ASSERT_NE(l, nullptr) << where;
                            ASSERT_NE(r, nullptr) << where;
                            // Two sides with the same content must not be reported as a conflict,
                            // whatever the record says.
                            ASSERT_FALSE(SyncPlanner::sameContent(*l, *r)) << where;
                        }
                    }
                },
                op.value);
            // A failed ASSERT inside the lambda returns from the lambda only, so this check is
            // what stops the test at the first bad operation.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
        // Checked once per round: a larger number should have been folded into a confirmation.
        ASSERT_LE(deleteLocals, pass.threshold);
    }
}

// Once both sides match what the snapshot recorded, a pass has nothing to do, whatever the bucket's own times.
TEST(SyncPlannerProperties, AgreedStateIsStable) {
    std::mt19937_64 rng(0x57ab1e);
    for (int round = 0; round < 500; ++round) {
        RandomPass pass = randomPass(rng);
        FolderStampMap localBy;
        FolderStampMap remoteBy;
        StampMap snapshot;
        for (Folder folder : Folders::synced) {
            // The index operator adds an empty folder if the random pass has none, which is why
            // the pass is not const here.
            for (const auto& [name, stamp] : pass.localBy[folder]) {
                FileStamp agreed = stamp;
                // A tag of its own for each name, shared by the record and the bucket object, is
                // what makes the two sides agree.
                agreed.etag = "e-" + name;
                snapshot[QuandrelPaths::key(folder, name)] = agreed;
                localBy[folder][name] = stamp;
                // The time is moved by 7777 ms, well past the one-second tolerance, and must go
                // unnoticed because tag and size match the record.
                remoteBy[folder][name] = remote(stamp.size, stamp.mtimeMs + 7777, *agreed.etag);
            }
        }
        // The random quarantine and held entries are passed on unchanged; they must have no effect
        // on a name that is present and agreed on both sides.
        EXPECT_EQ(SyncPlanner::plan(localBy, remoteBy, snapshot, pass.quarantined, pass.held, pass.threshold), Ops{})
            << "round " << round;
    }
}

} // namespace
} // namespace quandrel
