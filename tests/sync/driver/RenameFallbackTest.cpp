// Downloads and local moves on a file system that refuses the flags of renameat2 (EINVAL) and hard links (EPERM),
// as exFAT, vfat and many FUSE mounts do, and a move by hard link whose old name cannot be removed or is removed by
// someone else between the link and the removal. This
// executable puts its own renameat2, link and unlink in place of the C library's for the engine code linked into
// it; a test switches the refusals on for its own duration.

#include "sync/DriverFixture.h"

#include "Quandrel/sync/local/LocalFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> refusingFlags{false};
std::atomic<bool> refusingLinks{false};
// What becomes of the removal of one name, the old name of a move by hard link.
enum class Removal {
    done,
    refused,       // refused with EACCES
    doneElsewhere, // someone else removed the name just before: the removal finds nothing (ENOENT)
};
// The name is written before the removal is steered.
std::string oldName;
std::atomic<Removal> removalOfOldName{Removal::done};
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
    const Removal removal = removalOfOldName;
    if (removal != Removal::done && oldName == path) {
        ++refusals;
        if (removal == Removal::refused) {
            errno = EACCES;
            return -1;
        }
        ::unlinkat(AT_FDCWD, path, 0);
    }
    return ::unlinkat(AT_FDCWD, path, 0);
}

namespace quandrel::testing {
namespace {

// While it lives, the file system refuses rename flags; hard links too, unless it steers the removal of one name.
class FileSystemWithoutFlags {
public:
    FileSystemWithoutFlags() {
        refusals = 0;
        refusingFlags = true;
        refusingLinks = true;
    }
    FileSystemWithoutFlags(const std::filesystem::path& name, Removal removal) {
        refusals = 0;
        refusingFlags = true;
        oldName = name.string();
        removalOfOldName = removal;
    }
    ~FileSystemWithoutFlags() {
        refusingFlags = false;
        refusingLinks = false;
        removalOfOldName = Removal::done;
    }
    FileSystemWithoutFlags(const FileSystemWithoutFlags&) = delete;
    FileSystemWithoutFlags& operator=(const FileSystemWithoutFlags&) = delete;
};

// A move by hard link whose old name stays would leave the file under both names, and the old one would be sent
// again: the move fails with the removal's error and takes the new name back. An old name that someone else removed
// between the link and the removal leaves the new name as the file's only one: the move is done, and the file kept.
TEST(RenameFallbackMove, AMoveByHardLinkEndsWithTheFileUnderOneNameOnly) {
    struct Case {
        const char* what;
        Removal removal;
        // The move's error; none when it succeeds.
        std::optional<std::errc> error;
    };
    for (const Case& c : {Case{"an old name that cannot be removed", Removal::refused, std::errc::permission_denied},
                          Case{"an old name removed meanwhile", Removal::doneElsewhere, std::nullopt}}) {
        SCOPED_TRACE(c.what);
        const TempDir folder;
        const auto from = folder.path() / "a.txt";
        const auto to = folder.path() / "b.txt";
        writeFile(from, "the file");
        {
            const FileSystemWithoutFlags steered(from, c.removal);
            try {
                LocalFiles::moveWithoutReplacing(from, to);
                EXPECT_FALSE(c.error) << "the move succeeded";
            } catch (const std::filesystem::filesystem_error& failure) {
                if (c.error) {
                    EXPECT_EQ(failure.code(), *c.error);
                } else {
                    ADD_FAILURE() << "the move failed: " << failure.what();
                }
            }
            EXPECT_GT(refusals, 0) << "the move never tried to remove the old name";
        }
        const auto kept = c.error ? from : to;
        const auto gone = c.error ? to : from;
        EXPECT_EQ(readFile(kept), "the file");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(gone)));
    }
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
