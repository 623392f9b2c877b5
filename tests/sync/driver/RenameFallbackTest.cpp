// Downloads and local moves on a file system that refuses the flags of renameat2 (EINVAL) and hard links (EPERM),
// as exFAT, vfat and many FUSE mounts do, and a move by hard link whose old name cannot be removed. This
// executable puts its own renameat2, link and unlink in place of the C library's for the engine code linked into
// it; a test switches the refusals on for its own duration.

#include "sync/DriverFixture.h"

#include "Quandrel/sync/local/LocalFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> refusingFlags{false};
std::atomic<bool> refusingLinks{false};
// The one name whose removal is refused while refusingRemoval is set; written before the flag is.
std::string unremovable;
std::atomic<bool> refusingRemoval{false};
std::atomic<int> refusals{0};

} // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
    if (refusingFlags && flags != 0) {
        ++refusals;
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

extern "C" int link(const char* from, const char* to) noexcept {
    if (refusingLinks) {
        ++refusals;
        errno = EPERM;
        return -1;
    }
    return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int unlink(const char* path) noexcept {
    if (refusingRemoval && unremovable == path) {
        ++refusals;
        errno = EACCES;
        return -1;
    }
    return ::unlinkat(AT_FDCWD, path, 0);
}

namespace quandrel::testing {
namespace {

// While it lives, the file system refuses rename flags; hard links too, unless it keeps one name that it refuses to
// remove.
class FileSystemWithoutFlags {
public:
    explicit FileSystemWithoutFlags(const std::filesystem::path& kept = {}) {
        refusals = 0;
        refusingFlags = true;
        if (kept.empty()) {
            refusingLinks = true;
        } else {
            unremovable = kept.string();
            refusingRemoval = true;
        }
    }
    ~FileSystemWithoutFlags() {
        refusingFlags = false;
        refusingLinks = false;
        refusingRemoval = false;
    }
    FileSystemWithoutFlags(const FileSystemWithoutFlags&) = delete;
    FileSystemWithoutFlags& operator=(const FileSystemWithoutFlags&) = delete;
};

// A move by hard link whose old name stays would leave the file under both names, and the old one would be sent
// again: the move fails with the removal's error and takes the new name back.
TEST(RenameFallbackMove, AnOldNameThatCannotBeRemovedFailsTheMoveAndTakesTheNewNameBack) {
    const TempDir folder;
    const auto from = folder.path() / "a.txt";
    const auto to = folder.path() / "b.txt";
    writeFile(from, "the file");
    {
        const FileSystemWithoutFlags refused(from);
        try {
            LocalFiles::moveWithoutReplacing(from, to);
            ADD_FAILURE() << "the move succeeded";
        } catch (const std::filesystem::filesystem_error& failure) {
            EXPECT_EQ(failure.code(), std::errc::permission_denied);
        }
        EXPECT_GT(refusals, 0) << "the move never tried to remove the old name";
    }
    EXPECT_EQ(readFile(from), "the file");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(to)));
}

using RenameFallback = DriverTest;

TEST_F(RenameFallback, ResultsLandWithTheirRecords) {
    struct Case {
        const char* name;
        // Brings the folders and the bucket to the state before the pass under test; runs on a normal file system.
        std::function<void()> before;
        // Runs while the result is being fetched.
        std::function<void()> duringFetch;
        std::set<std::string> names;
    };
    const std::vector<Case> cases = {
        {"a new result", {}, {}, {"r.txt"}},
        {"a changed result",
         [this] {
             bucket->putObject("outbox/r.txt", "an older result");
             driver().sync();
         },
         {},
         {"r.txt"}},
        {"a result that conflicts with the local file",
         [this] {
             bucket->putObject("outbox/r.txt", "an older result");
             driver().sync();
             writeFile(file("outbox", "r.txt"), "the user's edit");
         },
         {},
         {"r.txt", "r.txt.conflict-1772355907"}},
        // The name was free when the pass looked; a file saved under it while the result was on its way is kept.
        {"a new result whose name a file took meanwhile",
         {},
         [this] { writeFile(file("outbox", "r.txt"), "the user's edit"); },
         {"r.txt", "r.txt.conflict-1772355907"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        bucket->clear();
        bucket->setFaultHook({});
        if (c.before) {
            c.before();
        }
        bucket->putObject("outbox/r.txt", "the result");
        bool fetched = false;
        bucket->setFaultHook([&](const InMemoryS3::Request& r) -> std::optional<InMemoryS3::Fault> {
            if (r.method == "GET" && r.key == "outbox/r.txt" && !fetched && c.duringFetch) {
                fetched = true;
                c.duringFetch();
            }
            return std::nullopt;
        });
        {
            const FileSystemWithoutFlags refused;
            EXPECT_NO_THROW(driver().sync());
            EXPECT_GT(refusals, 0) << "the pass never asked for a flag or a link";
        }
        bucket->setFaultHook({});

        EXPECT_EQ(readFile(file("outbox", "r.txt")), "the result");
        EXPECT_EQ(namesIn(root() / "outbox"), c.names);
        if (c.names.contains("r.txt.conflict-1772355907")) {
            EXPECT_EQ(readFile(file("outbox", "r.txt.conflict-1772355907")), "the user's edit");
        }
        const auto recorded = driver().snapshot().find("outbox/r.txt");
        if (recorded == driver().snapshot().end()) {
            ADD_FAILURE() << "the result has no record";
        } else {
            EXPECT_EQ(recorded->second.contentHash, scanned(Folder::outbox, "r.txt").contentHash);
            EXPECT_TRUE(recorded->second.etag.has_value());
        }
        // Recorded as fetched: the next pass finds nothing to do for the result.
        const auto fetchesBefore = requestsTo("GET", "outbox/r.txt").size();
        driver().sync();
        EXPECT_EQ(requestsTo("GET", "outbox/r.txt").size(), fetchesBefore);
        EXPECT_EQ(readFile(file("outbox", "r.txt")), "the result");
    }
}

} // namespace
} // namespace quandrel::testing
