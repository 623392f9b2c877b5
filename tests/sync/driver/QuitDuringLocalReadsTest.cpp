// A quit during a long local read (the scan's hashing, an upload's read) ends the operation with the cancellation
// error at the next piece, long before the file has been read: the application never waits for a whole file.

#include "sync/DriverHarness.h"
#include "sync/Fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <thread>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t fileSize = std::uint64_t{3} << 30;
constexpr std::uint64_t quitAfter = std::uint64_t{64} << 20;

// The bytes this process has read with read() and its kin so far.
std::uint64_t bytesReadByProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    throw std::runtime_error("no rchar in /proc/self/io");
}

// A 3 GiB file without data blocks: read at memory speed, as a file in the page cache would be.
void makeSparseFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fileSize)), 0);
    ::close(fd);
}

TEST(QuitDuringLocalReads, EndsWithTheCancellationErrorBeforeTheFileIsRead) {
    struct Case {
        const char* what;
        std::function<void(DriverWorld&)> operation;
    };
    for (const Case& c : {
             Case{"the scan of a pass", [](DriverWorld& world) { world.pass(); }},
             Case{"the read of an upload",
                  [](DriverWorld& world) { world.driver->uploadPlain(Folder::archive, "big.bin"); }},
         }) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        DriverWorld world(dir.path());
        makeSparseFile(world.root / "archive/big.bin");

        const std::uint64_t before = bytesReadByProcess();
        // Quits once the read is well under way, as the user would in the middle of it.
        std::thread quit([&] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (bytesReadByProcess() - before < quitAfter && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            world.driver->cancellation()->cancel();
        });
        EXPECT_THROW(c.operation(world), CancelledError);
        quit.join();
        const std::uint64_t read = bytesReadByProcess() - before;
        EXPECT_GE(read, quitAfter);
        EXPECT_LT(read, fileSize / 2);
    }
}

} // namespace
} // namespace quandrel::testing
