// The outbox guard with the folder watcher in the loop: results that the bot removes one by one are asked about
// together, as when it removes them in one request, and the engine's own writes (downloads, Trash moves) never
// start another pass.

#include "sync/DriverHarness.h"
#include "sync/Fixtures.h"

#include "Quandrel/sync/local/FolderWatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t entriesIn(const fs::path& folder) {
    return namesIn(folder).size();
}

// Counts the watcher's reports and, for each, whether a new marker file had appeared since the report before.
// The markers are the only changes the test makes in the sync folder, so a report without a new marker is one
// that the engine's own writes caused.
class ReportLog {
public:
    explicit ReportLog(fs::path root) : m_root(std::move(root)) {}

    void onChange() {
        std::size_t markers = 0;
        for (const auto& name : namesIn(m_root)) {
            markers += name.starts_with("marker-") ? 1 : 0;
        }
        std::lock_guard lock(m_mutex);
        if (markers == m_markersSeen) {
            ++m_withoutMarker;
        }
        m_markersSeen = markers;
        m_changed.notify_all();
    }

    // Makes one change of the user's (a new marker file) and waits until the watcher has reported it.
    bool markAndWait() {
        const fs::path hidden = m_root / ".marker";
        writeFile(hidden, "marker");
        fs::rename(hidden, m_root / ("marker-" + std::to_string(++m_markers)));
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [this] { return m_markersSeen >= m_markers; });
    }

    int reportsWithoutMarker() const {
        std::lock_guard lock(m_mutex);
        return m_withoutMarker;
    }

private:
    fs::path m_root;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_markers = 0;
    std::size_t m_markersSeen = 0;
    int m_withoutMarker = 0;
};

TEST(OutboxRemovals, RemovalsWithinOneIntervalAreAskedAboutTogetherAndOwnWritesStartNoPass) {
    struct Case {
        const char* what;
        int results;
        int removedPerStep;
        std::chrono::milliseconds betweenSteps;
    };
    for (const Case& c : {
             Case{"30 removed one by one over ten seconds", 30, 1, 330ms},
             Case{"60 removed two at a time over twenty seconds", 60, 2, 600ms},
             Case{"30 removed in one request", 30, 30, 0ms},
             Case{"3 removed one by one", 3, 1, 2s},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        DriverWorld world(dir.path());
        std::chrono::milliseconds simulated{1'893'456'000'000};
        world.driver =
            makeDriver(world.root, world.server, [&] { return std::chrono::system_clock::time_point(simulated); });
        const fs::path trashFiles = fs::path(std::getenv("HOME")) / ".local/share/Trash/files";
        const std::size_t trashedBefore = entriesIn(trashFiles);

        ReportLog reports(world.root);
        FolderWatcher watcher(
            world.root, [&] { reports.onChange(); }, 0ms, 0ms, world.driver->ownChanges());
        watcher.start();

        std::vector<std::string> names;
        for (int i = 0; i < c.results; ++i) {
            names.push_back("outbox/result-" + std::to_string(i) + ".txt");
            world.server->putObject(names.back(), "result " + std::to_string(i));
        }
        // The downloads of the results are the engine's own writes.
        world.pass();
        ASSERT_EQ(entriesIn(world.root / "outbox"), static_cast<std::size_t>(c.results));
        ASSERT_TRUE(reports.markAndWait());

        // A pass after every step, as if something asked for one each time: the worst case for the guard.
        int requests = 0;
        bool asking = false;
        for (int removed = 0; removed < c.results;) {
            for (int i = 0; i < c.removedPerStep && removed < c.results; ++i, ++removed) {
                world.server->deleteObject(names[static_cast<std::size_t>(removed)]);
            }
            simulated += c.betweenSteps;
            world.pass();
            requests += !asking && !world.driver->pendingTrash().empty() ? 1 : 0;
            asking = !world.driver->pendingTrash().empty();
            ASSERT_TRUE(reports.markAndWait());
        }
        // The timer's next passes, an interval apart.
        for (int tick = 0; tick < 2; ++tick) {
            simulated += StorageDriver::removalGatheringInterval;
            world.pass();
            requests += !asking && !world.driver->pendingTrash().empty() ? 1 : 0;
            asking = !world.driver->pendingTrash().empty();
            ASSERT_TRUE(reports.markAndWait());
        }

        if (c.results > StorageDriver::localDeleteThreshold) {
            EXPECT_EQ(requests, 1);
            std::sort(names.begin(), names.end());
            EXPECT_EQ(world.driver->pendingTrash(), names);
            EXPECT_EQ(entriesIn(trashFiles), trashedBefore);
            EXPECT_EQ(entriesIn(world.root / "outbox"), static_cast<std::size_t>(c.results));
        } else {
            EXPECT_EQ(requests, 0);
            EXPECT_EQ(entriesIn(trashFiles), trashedBefore + static_cast<std::size_t>(c.results));
            EXPECT_EQ(entriesIn(world.root / "outbox"), 0U);
        }
        EXPECT_TRUE(world.driver->heldBackRemovals().empty());
        EXPECT_EQ(reports.reportsWithoutMarker(), 0);
        watcher.stop();
    }
}

} // namespace
} // namespace quandrel::testing
