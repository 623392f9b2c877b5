/*
 * Moves real files and folders to the desktop trash, then looks for them below XDG_DATA_HOME,
 * where Trash/files holds the items and Trash/info their .trashinfo records. Items start under
 * HOME/Quandrel. Both variables must be set, since a path cannot be built from the null that
 * getenv returns otherwise.
 */
#include "Quandrel/sync/desktop/GioTrash.h"

#include "sync/Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::writeFile;

class GioTrashTest : public ::testing::Test {
protected:
    fs::path home() const { return std::getenv("HOME"); }
    fs::path dataHome() const { return std::getenv("XDG_DATA_HOME"); }
    fs::path root() const { return home() / "Quandrel"; }
};

TEST_F(GioTrashTest, MovesAFileIntoTheHomeTrash) {
    writeFile(root() / "outbox/result.pdf", "R");

    systemTrash()->moveToTrash(root() / "outbox/result.pdf");

    EXPECT_FALSE(fs::exists(root() / "outbox/result.pdf"));
    EXPECT_EQ(readFile(dataHome() / "Trash/files/result.pdf"), "R");
    EXPECT_TRUE(fs::exists(dataHome() / "Trash/info/result.pdf.trashinfo"));
}

TEST_F(GioTrashTest, CreatesAMissingDataFolderAndTakesFolders) {
    // This deletes the whole data home, so the variable must point at a scratch folder.
    fs::remove_all(dataHome());
    writeFile(root() / "outbox/sub/a.txt", "A");

    GioTrash().moveToTrash(root() / "outbox/sub");

    EXPECT_FALSE(fs::exists(root() / "outbox/sub"));
    EXPECT_EQ(readFile(dataHome() / "Trash/files/sub/a.txt"), "A");
}

TEST_F(GioTrashTest, SameNameTwiceKeepsBoth) {
    writeFile(root() / "outbox/x.txt", "first");
    GioTrash().moveToTrash(root() / "outbox/x.txt");
    writeFile(root() / "outbox/x.txt", "second");
    GioTrash().moveToTrash(root() / "outbox/x.txt");

    // The second x.txt has to get another name in the trash; the test leaves open which, so it
    // only counts.
    EXPECT_EQ(testing::namesIn(dataHome() / "Trash/files").size(), 2u);
}

TEST_F(GioTrashTest, AMissingItemIsAnErrorWithTheSystemText) {
    try {
        GioTrash().moveToTrash(root() / "nothing-here.txt");
        FAIL() << "expected TrashError";
    } catch (const TrashError& error) {
        EXPECT_NE(std::string(error.what()), "");
    }
}

} // namespace
} // namespace quandrel
