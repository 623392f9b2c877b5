#include "Quandrel/sync/local/FolderWatcher.h"

#include "sync/Fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TempDir;
using testing::writeFile;

// Generous: these tests check what is reported, not how fast.
constexpr auto kDeadline = 10s;
// Long enough after a report that a second one, were it coming, would have come.
constexpr auto kQuiet = 1500ms;

// Collects the reports of one watcher, with the time each arrived.
class Reports {
public:
    std::function<void()> callback() {
        return [this] {
            std::lock_guard lock(m_mutex);
            m_times.push_back(Clock::now());
            m_changed.notify_all();
        };
    }

    // Waits until at least `count` reports have come; false when the deadline passes first.
    bool waitFor(std::size_t count, std::chrono::milliseconds deadline = kDeadline) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_times.size() >= count; });
    }

    std::size_t count() {
        std::lock_guard lock(m_mutex);
        return m_times.size();
    }

    Clock::time_point at(std::size_t index) {
        std::lock_guard lock(m_mutex);
        return m_times.at(index);
    }

    // Waits for one more report and then for silence; returns the number of reports so far.
    std::size_t settle() {
        const std::size_t before = count();
        EXPECT_TRUE(waitFor(before + 1)) << "no report";
        std::this_thread::sleep_for(kQuiet);
        return count();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Clock::time_point> m_times;
};

class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"inbox", "outbox", "archive/screenshots"}) {
            fs::create_directories(root() / folder);
        }
    }

    const fs::path& root() const { return m_root.path(); }

    std::unique_ptr<FolderWatcher> startWatcher() {
        auto watcher = std::make_unique<FolderWatcher>(root(), m_reports.callback());
        watcher->start();
        return watcher;
    }

    TempDir m_root;
    Reports m_reports; // declared after nothing that reports into it outlives it
};

TEST_F(FolderWatcherTest, ABurstGivesOneReportAfterItsLastChange) {
    auto watcher = startWatcher();
    Clock::time_point lastWrite;
    for (int i = 0; i < 8; ++i) {
        writeFile(root() / "inbox" / ("f" + std::to_string(i)), "x");
        lastWrite = Clock::now();
        std::this_thread::sleep_for(150ms);
    }

    EXPECT_EQ(m_reports.settle(), 1u);
    EXPECT_GE(m_reports.at(0) - lastWrite, 500ms);
}

TEST_F(FolderWatcherTest, ChangesDeepInTheTreeAreReported) {
    auto watcher = startWatcher();
    writeFile(root() / "archive/screenshots/shot.png", "png");
    EXPECT_EQ(m_reports.settle(), 1u);

    fs::remove(root() / "archive/screenshots/shot.png");
    EXPECT_EQ(m_reports.settle(), 2u);
}

TEST_F(FolderWatcherTest, NewNestedFoldersAreWatched) {
    auto watcher = startWatcher();
    fs::create_directories(root() / "outbox/a/b/c");
    EXPECT_EQ(m_reports.settle(), 1u);

    writeFile(root() / "outbox/a/b/c/result.txt", "r");
    EXPECT_EQ(m_reports.settle(), 2u);
}

TEST_F(FolderWatcherTest, FoldersRenamedInsideTheTreeKeepTheirWatch) {
    fs::create_directories(root() / "outbox/old/inner");
    auto watcher = startWatcher();
    fs::rename(root() / "outbox/old", root() / "archive/new");
    EXPECT_EQ(m_reports.settle(), 1u);

    // A folder made below the renamed one must be found under its new path.
    fs::create_directories(root() / "archive/new/inner/fresh");
    EXPECT_EQ(m_reports.settle(), 2u);
    writeFile(root() / "archive/new/inner/fresh/f.txt", "f");
    EXPECT_EQ(m_reports.settle(), 3u);
}

TEST_F(FolderWatcherTest, FoldersMovedOutOfTheTreeAreNoLongerWatched) {
    TempDir outside;
    fs::create_directories(root() / "outbox/leaving/inner");
    auto watcher = startWatcher();
    fs::rename(root() / "outbox/leaving", outside.path() / "left");
    EXPECT_EQ(m_reports.settle(), 1u);

    writeFile(outside.path() / "left/inner/f.txt", "f");
    writeFile(outside.path() / "left/g.txt", "g");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(m_reports.count(), 1u);
}

// The sync folder removed, or moved away, and then made again: the new tree is watched like the old one.
TEST_F(FolderWatcherTest, ARootMadeAgainIsWatchedAgain) {
    TempDir outside;
    auto watcher = startWatcher();
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "removed");
        const std::size_t before = m_reports.count();
        if (moved) {
            fs::rename(root(), outside.path() / "moved");
        } else {
            fs::remove_all(root());
        }
        fs::create_directories(root() / "inbox");
        EXPECT_GT(m_reports.settle(), before);

        const std::size_t remade = m_reports.count();
        writeFile(root() / "inbox/a.txt", "a");
        EXPECT_EQ(m_reports.settle(), remade + 1);
    }
    // What left with the moved tree is not reported.
    const std::size_t last = m_reports.count();
    writeFile(outside.path() / "moved/inbox/b.txt", "b");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(m_reports.count(), last);
}

TEST_F(FolderWatcherTest, StopAndDestructionDropAPendingReport) {
    auto stopped = startWatcher();
    writeFile(root() / "inbox/a.txt", "a");
    stopped->stop();

    auto destroyed = startWatcher();
    writeFile(root() / "inbox/b.txt", "b");
    destroyed.reset();

    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(m_reports.count(), 0u);
}

TEST_F(FolderWatcherTest, StopFromInsideTheCallbackEndsReporting) {
    std::unique_ptr<FolderWatcher> watcher;
    auto record = m_reports.callback();
    watcher = std::make_unique<FolderWatcher>(root(), [&] {
        watcher->stop(); // before the report, which is what lets the test go on and destroy the watcher
        record();
    });
    watcher->start();

    writeFile(root() / "inbox/a.txt", "a");
    ASSERT_TRUE(m_reports.waitFor(1));
    writeFile(root() / "inbox/b.txt", "b");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(m_reports.count(), 1u);
    watcher.reset();
}

TEST_F(FolderWatcherTest, ScheduleChangeCoalescesLikeEvents) {
    FolderWatcher watcher(root(), m_reports.callback());
    watcher.scheduleChange();
    watcher.scheduleChange();
    EXPECT_EQ(m_reports.settle(), 1u);
}

TEST_F(FolderWatcherTest, SilentUntilStartedAndOnAMissingFolder) {
    FolderWatcher notStarted(root(), m_reports.callback());
    FolderWatcher missing(root() / "nowhere", m_reports.callback());
    missing.start();
    writeFile(root() / "inbox/a.txt", "a");
    fs::create_directories(root() / "nowhere");
    writeFile(root() / "nowhere/b.txt", "b");
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(m_reports.count(), 0u);
}

} // namespace
} // namespace quandrel
