/*
 * Checks the move from done/ to archive/, both in the file tree and in the keys of the recorded
 * stamps, and the folder layout that includes this move. The file tests build a tree in a
 * temporary folder, run the migration or the layout on it and read the tree back. Called directly,
 * the migration throws when archive/ cannot be made; FolderLayout::ensure swallows that failure
 * and still makes the folders it can.
 */
#include "Quandrel/sync/driver/ArchiveMigration.h"
#include "Quandrel/sync/driver/FolderLayout.h"

#include "sync/Fixtures.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct FileSpec {
    std::string path;
    std::string content;
};

// Paths in before are relative to the root, while the two sets hold only the names directly inside
// archive/ and done/: done/sub/deep/c.txt shows up as "sub". The name becomes part of the test's
// name, so it may hold only letters, digits and underscores and must be unique in the suite.
struct MigrationCase {
    const char* name;
    std::vector<FileSpec> before;
    std::set<std::string> archiveAfter;
    bool doneRemains;
    std::set<std::string> doneAfter; // only when doneRemains
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MigrationCase. Without it, a failure would print the case as raw bytes.
void PrintTo(const MigrationCase& c, std::ostream* out) {
    *out << c.name;
}

class DoneFolderMigration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(DoneFolderMigration, MovesWhatIsFreeAndRemovesAnEmptiedDone) {
    const MigrationCase& c = GetParam();
    TempDir root;
    for (const FileSpec& file : c.before) {
        writeFile(root.path() / file.path, file.content);
    }

    ArchiveMigration::migrateDoneFolder(root.path());

    EXPECT_EQ(namesIn(root.path() / "archive"), c.archiveAfter);
    EXPECT_EQ(fs::exists(root.path() / "done"), c.doneRemains);
    if (c.doneRemains) {
        EXPECT_EQ(namesIn(root.path() / "done"), c.doneAfter);
    }
    // Nothing is ever overwritten: every file keeps its content wherever it ends up (.DS_Store goes with done/).
    for (const FileSpec& file : c.before) {
        const fs::path original = root.path() / file.path;
        if (original.filename() == ".DS_Store") {
            continue;
        }
        if (!fs::exists(original)) {
            // Cutting the four letters of "done" turns done/a.txt into archive/a.txt. In
            // TakenKeepDoesNotHoldDone the done/.keep was dropped, not moved, and this check still
            // holds because both .keep files are empty.
            const std::string moved = "archive" + file.path.substr(4);
            EXPECT_EQ(readFile(root.path() / moved), file.content) << moved;
        } else {
            EXPECT_EQ(readFile(original), file.content) << file.path;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DoneFolderMigration,
    ::testing::Values(
        MigrationCase{"FilesAndMarkerMove", {{"done/a.txt", "A"}, {"done/.DS_Store", "x"}}, {"a.txt"}, false, {}},
        MigrationCase{"KeepMovesLikeAnyName", {{"done/.keep", ""}, {"done/b.pdf", "B"}}, {".keep", "b.pdf"}, false, {}},
        MigrationCase{"NestedFolderMovesWhole", {{"done/sub/deep/c.txt", "C"}}, {"sub"}, false, {}},
        MigrationCase{
            "NameTakenStaysInDone", {{"done/a.txt", "old"}, {"archive/a.txt", "new"}}, {"a.txt"}, true, {"a.txt"}},
        MigrationCase{"OnlyTakenNamesStay",
                      {{"done/a.txt", "old"}, {"done/b.txt", "B"}, {"archive/a.txt", "new"}},
                      {"a.txt", "b.txt"},
                      true,
                      {"a.txt"}},
        // Taken .keep: done/ holds nothing that matters any more, so it goes.
        MigrationCase{"TakenKeepDoesNotHoldDone", {{"done/.keep", ""}, {"archive/.keep", ""}}, {".keep"}, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoneFolderMigrationTest, NeverReplacesAnEmptyFolderOrADanglingLinkInArchive) {
    // A plain rename would silently replace both of these.
    TempDir root;
    writeFile(root.path() / "done/sub/x.txt", "X");
    writeFile(root.path() / "done/link", "L");
    fs::create_directories(root.path() / "archive/sub");
    // The link's target does not exist, so fs::exists, which follows links, would call this name
    // free. Only a look at the link itself shows that it is taken.
    fs::create_symlink(root.path() / "nowhere", root.path() / "archive/link");

    ArchiveMigration::migrateDoneFolder(root.path());

    // Had done/sub been renamed over this folder, x.txt would now be in it.
    EXPECT_TRUE(fs::is_empty(root.path() / "archive/sub"));
    EXPECT_TRUE(fs::is_symlink(root.path() / "archive/link"));
    EXPECT_EQ(namesIn(root.path() / "done"), (std::set<std::string>{"link", "sub"}));
}

TEST(DoneFolderMigrationTest, WithoutADoneFolderNothingHappens) {
    TempDir root;
    ArchiveMigration::migrateDoneFolder(root.path());
    // An empty root also shows that no archive/ was created when there was nothing to move.
    EXPECT_TRUE(namesIn(root.path()).empty());

    writeFile(root.path() / "done", "a file, not the legacy folder");
    ArchiveMigration::migrateDoneFolder(root.path());
    EXPECT_EQ(namesIn(root.path()), (std::set<std::string>{"done"}));
}

TEST(DoneFolderMigrationTest, ThrowsWhenArchiveCannotBeMadeAndKeepsDone) {
    TempDir root;
    writeFile(root.path() / "done/a.txt", "A");
    writeFile(root.path() / "archive", "a file where the folder belongs");

    // A plain file holds the name archive, so the folder cannot be created. The error has to come
    // before anything leaves done/.
    EXPECT_THROW(ArchiveMigration::migrateDoneFolder(root.path()), fs::filesystem_error);
    EXPECT_EQ(readFile(root.path() / "done/a.txt"), "A");
}

TEST(DoneFolderMigrationTest, SecondRunIsANoOp) {
    TempDir root;
    writeFile(root.path() / "done/a.txt", "A");
    ArchiveMigration::migrateDoneFolder(root.path());
    // The first run removed done/, so this one finds nothing to move and must leave archive/ as it
    // is.
    ArchiveMigration::migrateDoneFolder(root.path());
    EXPECT_EQ(namesIn(root.path()), (std::set<std::string>{"archive"}));
    EXPECT_EQ(readFile(root.path() / "archive/a.txt"), "A");
}

TEST(StampKeyMigrationTest, RenamesOnlyTheDoneFolder) {
    // A key changes only if it is "done" itself or starts with "done/", with case respected.
    // Matching the four letters alone would wrongly rename doneX/u, and matching them anywhere
    // would catch inbox/done/y.
    const std::vector<std::pair<std::string, std::string>> renames{
        {"done", "archive"},
        {"done/x", "archive/x"},
        {"done/sub/y", "archive/sub/y"},
        {"inbox/done/y", "inbox/done/y"},
        {"reupload:inbox/z", "reupload:inbox/z"},
        {"reupload:inbox/done/w", "reupload:inbox/done/w"},
        {"Done/v", "Done/v"},
        {"doneX/u", "doneX/u"},
        {"outbox/t", "outbox/t"},
    };
    StampMap before;
    StampMap expected;
    std::int64_t size = 0;
    for (const auto& [oldKey, newKey] : renames) {
        // Braced initializers are evaluated from left to right, so the second value sees the
        // raised size: 1 and 1000, then 2 and 2000. As the stamps all differ, one that ended up
        // under the wrong key would fail the comparison.
        const FileStamp stamp{++size, size * 1000, std::nullopt, std::nullopt};
        before.emplace(oldKey, stamp);
        expected.emplace(newKey, stamp);
    }
    EXPECT_EQ(ArchiveMigration::migrateStampKeys(before), expected);
}

// Both keys end as archive/x, so one stamp has to go. Taken in key order, the entry from done/x
// must replace the one already there; an insert that leaves existing keys alone would keep e1
// instead.
TEST(StampKeyMigrationTest, CollidingKeysKeepOneEntry) {
    const FileStamp archived{1, 1, std::string("e1"), std::nullopt};
    const FileStamp legacy{2, 2, std::string("e2"), std::nullopt};
    const StampMap migrated = ArchiveMigration::migrateStampKeys({{"archive/x", archived}, {"done/x", legacy}});
    ASSERT_EQ(migrated.size(), 1u);
    EXPECT_EQ(migrated.begin()->first, "archive/x");
    EXPECT_EQ(migrated.begin()->second, legacy); // "done/x" comes later in key order
}

class FolderLayoutTest : public ::testing::Test {
protected:
    TempDir m_root;
    const fs::path& root() const { return m_root.path(); }
};

TEST_F(FolderLayoutTest, CreatesTheTreeWithKeepFiles) {
    // The root itself does not exist yet, so ensure has to create it along with the folders.
    const fs::path missingRoot = root() / "Quandrel";
    FolderLayout::ensure(missingRoot);

    EXPECT_EQ(namesIn(missingRoot), (std::set<std::string>{"archive", "inbox", "outbox"}));
    for (const char* folder : {"inbox", "outbox", "archive"}) {
        EXPECT_TRUE(fs::is_regular_file(missingRoot / folder / ".keep")) << folder;
        EXPECT_EQ(fs::file_size(missingRoot / folder / ".keep"), 0u) << folder;
    }
    EXPECT_TRUE(fs::is_directory(missingRoot / "archive/screenshots"));
}

TEST_F(FolderLayoutTest, LeavesExistingFilesAlone) {
    // The .keep file may be created only where it is missing; opening it for writing with
    // truncation would wipe this text.
    writeFile(root() / "inbox/.keep", "user wrote here");
    writeFile(root() / "outbox/result.pdf", "R");
    FolderLayout::ensure(root());
    EXPECT_EQ(readFile(root() / "inbox/.keep"), "user wrote here");
    EXPECT_EQ(readFile(root() / "outbox/result.pdf"), "R");
}

TEST_F(FolderLayoutTest, MigratesDoneFirst) {
    writeFile(root() / "done/a.txt", "A");
    writeFile(root() / "done/.DS_Store", "x");

    FolderLayout::ensure(root());

    EXPECT_FALSE(fs::exists(root() / "done"));
    EXPECT_EQ(readFile(root() / "archive/a.txt"), "A");
    // Nothing in done/ supplied this file, so the layout must still add it to an archive/ that the
    // migration has already made.
    EXPECT_TRUE(fs::exists(root() / "archive/.keep"));
}

TEST_F(FolderLayoutTest, SwallowsFailuresAndMakesWhatItCan) {
    writeFile(root() / "inbox", "a file where the folder belongs");
    writeFile(root() / "done/a.txt", "A");
    writeFile(root() / "archive", "blocks the migration and the archive tree");

    EXPECT_NO_THROW(FolderLayout::ensure(root()));

    EXPECT_TRUE(fs::is_regular_file(root() / "inbox"));
    // Each folder has to fail on its own: with inbox and archive both blocked by plain files,
    // outbox still gets its .keep.
    EXPECT_TRUE(fs::is_regular_file(root() / "outbox/.keep"));
    EXPECT_EQ(readFile(root() / "done/a.txt"), "A");
}

} // namespace
} // namespace quandrel
