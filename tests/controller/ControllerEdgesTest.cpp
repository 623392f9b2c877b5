// What a start, a quit, or a change that arrives while a pass runs does to the user's files and to the bucket.

#include "ControllerFixture.h"

#include <QList>
#include <QTimer>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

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

// The size of the first version of `key` that the bucket ever stored: a single put, or a multipart upload that was
// completed (one that was abandoned and aborted stored nothing). None when nothing was stored.
std::optional<std::size_t> firstStoredSize(const std::vector<InMemoryS3::Request>& requests, const std::string& key)
{
    std::map<std::string, std::size_t> parts;
    for (const auto& request : requests) {
        if (request.key != key)
            continue;
        const auto upload = request.query.find("uploadId");
        if (request.method == "PUT" && upload == request.query.end() && !request.headers.empty()) {
            const bool copy = std::any_of(request.headers.begin(), request.headers.end(),
                                          [](const auto& h) { return headerNamesEqual(h.first, "x-amz-copy-source"); });
            if (!copy)
                return request.bodySize;
        } else if (request.method == "PUT" && upload != request.query.end()) {
            parts[upload->second] += request.bodySize;
        } else if (request.method == "POST" && upload != request.query.end()) {
            return parts[upload->second];
        }
    }
    return std::nullopt;
}

// A program writes a large file into the inbox a piece at a time while passes keep coming. The bot acts on every
// object that appears in the inbox: the first one it ever sees under that name is the whole file, and it comes
// once the file has settled, without waiting for the next 20-second tick.
TEST_F(ControllerEdges, AFileStillBeingWrittenReachesTheBucketOnlyWholeAndSoonAfterItSettles)
{
    adjustOptions = [](SyncController::Options& options) {
        options.driver.clock = {}; // the file's times are the real ones
    };
    startAndSync();
    // No 20-second tick: what sends the file once it has settled must be the pass the controller schedules itself.
    syncTimer()->stop();

    constexpr std::size_t piece = std::size_t{1} << 20;
    constexpr int pieces = 48;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::ofstream out(file("inbox", "recording.wav"), std::ios::binary);
        const std::string bytes(piece, 'r');
        for (int i = 0; i < pieces; ++i) {
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        out.close();
        written = true;
    });
    // Passes keep being asked for while the writer works: the folder watcher waits for a quiet moment, a user
    // would not.
    QTimer asking;
    QObject::connect(&asking, &QTimer::timeout, &controller(), [this] { controller().syncNow(); });
    asking.start(50);
    EXPECT_TRUE(waitFor([&] { return written.load(); }, 60'000));
    writer.join();
    asking.stop();

    ASSERT_TRUE(waitFor([this] { return bucket->contains("inbox/recording.wav"); }, 30'000));
    EXPECT_EQ(firstStoredSize(bucket->requests(), "inbox/recording.wav"), piece * pieces);
    ASSERT_TRUE(waitIdle());
    EXPECT_EQ(bucket->object("inbox/recording.wav")->data.size(), piece * pieces);
}

} // namespace
} // namespace quandrel::testing
