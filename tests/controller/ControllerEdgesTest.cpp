// What a start, a quit, or a change that arrives while a pass runs does to the user's files and to the bucket.

#include "ControllerFixture.h"

#include <QList>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;

class ControllerEdges : public ControllerTest {
protected:
    // Starts (again) and waits for the first pass of this controller to end.
    void startAndSync()
    {
        const int before = passesSeen();
        startPaired();
        ASSERT_TRUE(waitFor([&] { return passesSeen() > before; }));
        ASSERT_TRUE(waitIdle());
    }
    // Quits as the application does and starts a new controller on the same home.
    void quit()
    {
        controller().shutdown();
        destroyController();
        cancellation = std::make_shared<CancellationToken>();
    }
    long deletesSeen() const
    {
        const auto requests = bucket->requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "DELETE"; });
    }
};

// A folder that was away when a pass would have looked is made again by someone first (this program at its start,
// or an import), so the pass finds it there, empty. Its files were moved, not deleted: the bucket keeps every
// object and the files come back.
TEST_F(ControllerEdges, AFolderMadeAgainBeforeThePassLooksIsNoDeletion)
{
    enum class Away { archiveWhileQuit, wholeFolderWhileQuit, archiveThenADrop };
    struct Case {
        const char* name;
        Away away;
    };
    for (const Case& c : {Case{"archive/ moved away while not running", Away::archiveWhileQuit},
                          Case{"the whole sync folder moved away while not running", Away::wholeFolderWhileQuit},
                          Case{"archive/ moved away while running, then a file dropped", Away::archiveThenADrop}}) {
        SCOPED_TRACE(c.name);
        if (hasController())
            quit();
        bucket->clear();
        fs::remove_all(root());
        fs::remove_all(stateFolder());
        fs::remove_all(home() / "moved");
        bucket->putObject("archive/a.pdf", "archived a");
        bucket->putObject("archive/b.pdf", "archived b");
        bucket->putObject("outbox/r.txt", "a result");
        startAndSync();
        ASSERT_EQ(readFile(file("archive", "b.pdf")), "archived b");
        const long deletesBefore = deletesSeen();

        fs::create_directories(home() / "moved");
        switch (c.away) {
        case Away::archiveWhileQuit:
            quit();
            fs::rename(root() / "archive", home() / "moved/archive");
            startAndSync();
            break;
        case Away::wholeFolderWhileQuit:
            quit();
            fs::rename(root(), home() / "moved/Quandrel");
            startAndSync();
            break;
        case Away::archiveThenADrop: {
            writeFile(home() / "dropped.txt", "dropped");
            fs::rename(root() / "archive", home() / "moved/archive");
            controller().sendToInbox({fileUrl(home() / "dropped.txt")});
            ASSERT_TRUE(waitFor([this] { return bucket->contains("inbox/dropped.txt"); }));
            ASSERT_TRUE(waitIdle());
            break;
        }
        }

        EXPECT_EQ(deletesSeen(), deletesBefore);
        for (const char* key : {"archive/a.pdf", "archive/b.pdf", "outbox/r.txt"})
            EXPECT_TRUE(bucket->contains(key)) << key;
        // Fetched into the folder that stands there now.
        EXPECT_EQ(readFile(file("archive", "a.pdf")), "archived a");
        EXPECT_EQ(readFile(file("archive", "b.pdf")), "archived b");
        EXPECT_EQ(readFile(file("outbox", "r.txt")), "a result");
    }
}

} // namespace
} // namespace quandrel::testing
