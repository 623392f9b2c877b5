/*
 * Pins how folders and names map to bucket keys and back, and which keys the sync must leave
 * alone. A key is the folder's raw text, a slash and the name; the reverse reads the part before
 * the first slash. Internal keys are recognised by their text, and isSyncable combines that test
 * with the exclusion of the quarantine folder. Matching is exact throughout, with no folding of
 * case or trimming.
 */
#include "Quandrel/core/model/QuandrelPaths.h"

#include "SyncPrinting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quandrel {
namespace {

TEST(Folder, RawValuesRoundTripInDeclaredOrder) {
    const std::vector<std::string> raws = {"inbox", "outbox", "archive", "quarantine"};
    // Fatal on purpose: the loop below indexes allCases by the positions of raws and would read
    // past its end if it were shorter.
    ASSERT_EQ(Folders::allCases.size(), raws.size());
    for (std::size_t i = 0; i < raws.size(); ++i) {
        EXPECT_EQ(Folders::rawValue(Folders::allCases[i]), raws[i]);
        EXPECT_EQ(Folders::fromRaw(raws[i]), Folders::allCases[i]);
    }
    // The synced folders keep the declared order and leave out the quarantine, so a loop over them
    // never reaches it.
    EXPECT_EQ(std::vector<Folder>(Folders::synced.begin(), Folders::synced.end()),
              (std::vector<Folder>{Folder::inbox, Folder::outbox, Folder::archive}));
}

TEST(Folder, FromRawIsExact) {
    // "done" is not a raw value, although QuandrelPaths::folder accepts it in a key as another
    // name for the archive.
    for (const char* raw : {"Inbox", " inbox", "inbox ", "inbox/", "done", "", "INBOX", "archives"}) {
        EXPECT_EQ(Folders::fromRaw(raw), std::nullopt) << '"' << raw << '"';
    }
}

TEST(QuandrelPaths, KeyJoinsRawValueAndName) {
    EXPECT_EQ(QuandrelPaths::key(Folder::inbox, "report.pdf"), "inbox/report.pdf");
    // An empty name is not refused; it gives a key that ends in a slash, which isInternal treats
    // as internal.
    EXPECT_EQ(QuandrelPaths::key(Folder::outbox, ""), "outbox/");
}

TEST(QuandrelPaths, IsInternal) {
    struct Case {
        std::string key;
        bool internal;
    };
    // The rows mark where each pattern must stand. ".quandrel" counts as the first part of the
    // key, ".keep" and ".DS_Store" as the last part, and a slash or ".reason.json" at the very
    // end. So "inbox/.keep/x" and "inbox/.quandrel/a" are ordinary keys, and another letter case
    // does not match.
    const std::vector<Case> cases = {
        {".quandrel/allowlist.json", true},
        {".quandrel", true},
        {".quandrel/", true},
        {"inbox/.keep", true},
        {".keep", true},
        {"outbox/.DS_Store", true},
        {"a/b/.DS_Store", true},
        {"archive/sub/", true},
        {"/", true},
        {"quarantine/a.pdf.reason.json", true},
        {".reason.json", true},
        {"inbox/.keeps", false},
        {"inbox/notes.json", false},
        {"inbox/.hidden", false},
        {"inbox/.Keep", false},
        {"inbox/x.reason.JSON", false},
        {".quandrelx/a", false},
        {"inbox/.quandrel/a", false},
        {"inbox/.keep/x", false},
        {"", false},
        {"inbox", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuandrelPaths::isInternal(c.key), c.internal) << '"' << c.key << '"';
    }
}

TEST(QuandrelPaths, IsSyncable) {
    struct Case {
        Folder folder;
        std::string name;
        bool syncable;
    };
    // The test is made on the whole key, which is why ".quandrel" in the outbox is syncable: its
    // key "outbox/.quandrel" does not begin with the internal prefix. In the quarantine even the
    // ordinary name "a.pdf" is refused.
    const std::vector<Case> cases = {
        {Folder::inbox, "x.reason.json", false},
        {Folder::archive, ".reason.json", false},
        {Folder::quarantine, "a.pdf", false},
        {Folder::outbox, ".DS_Store", false},
        {Folder::inbox, ".keep", false},
        {Folder::archive, "sub/", false},
        {Folder::inbox, "sub/.keep", false},
        {Folder::inbox, ".hidden", true},
        {Folder::inbox, "report.pdf", true},
        {Folder::outbox, ".quandrel", true},
        {Folder::archive, "x.reason.json.bak", true},
        {Folder::inbox, "", false}, // "inbox/" is a folder placeholder
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuandrelPaths::isSyncable(c.folder, c.name), c.syncable)
            << Folders::rawValue(c.folder) << " \"" << c.name << '"';
    }
}

TEST(QuandrelPaths, FolderOfKey) {
    struct Case {
        std::string key;
        std::optional<Folder> folder;
    };
    // The part before the first slash must equal a folder name or "done", so "doner/x" and
    // "inboxes/a.txt" have no folder, while a bare "inbox" has one. Internal keys are not filtered
    // out: a reason file still belongs to the quarantine.
    const std::vector<Case> cases = {
        {"done", Folder::archive},          {"done/x/y", Folder::archive},
        {"done/", Folder::archive},         {"doner/x", std::nullopt},
        {"inbox", Folder::inbox},           {"inbox/a.txt", Folder::inbox},
        {"inbox/", Folder::inbox},          {"inboxes/a.txt", std::nullopt},
        {"outbox/r.txt", Folder::outbox},   {"archive/a", Folder::archive},
        {"quarantine", Folder::quarantine}, {"quarantine/a.pdf.reason.json", Folder::quarantine},
        {"Inbox/a", std::nullopt},          {"", std::nullopt},
        {"other/a", std::nullopt},          {"/inbox/a", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QuandrelPaths::folder(c.key), c.folder) << '"' << c.key << '"';
    }
}

} // namespace
} // namespace quandrel
