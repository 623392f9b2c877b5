// A pass saves its records of the files it downloaded only once they are on the disk, small and large alike.

#include "sync/DriverFixture.h"
#include "sync/PageCache.h"

#include "Quandrel/sync/transfer/WriteBack.h"

#include <gmock/gmock.h>

namespace quandrel::testing {
namespace {

using ::testing::Contains;
using ::testing::Key;

class DownloadsOnDisk : public DriverTest {};

TEST_F(DownloadsOnDisk, ThePassRecordsDownloadedFilesOnceTheyAreOnTheDisk) {
    writeFile(home() / "probe", "probe");
    if (!unwrittenPages(home() / "probe", 0, 0)) {
        GTEST_SKIP() << "the kernel does not tell which pages of a file are on the disk here";
    }
    // A small result the writer leaves to the pass's flush, and a large one it flushes itself, committed after it.
    const std::int64_t large = WriteBack::stretchBytes * (WriteBack::stretchesOnTheirWay + 1);
    bucket->putObject("outbox/a-small.txt", "answer");
    bucket->putObject("outbox/b-large.bin", Bytes(std::size_t(large), 'l'));

    driver().sync([](std::int64_t) {});

    const PersistedSyncState saved = StorageDriver::loadSyncState();
    EXPECT_THAT(saved.files, Contains(Key("outbox/a-small.txt")));
    EXPECT_THAT(saved.files, Contains(Key("outbox/b-large.bin")));
    for (const char* name : {"a-small.txt", "b-large.bin"}) {
        SCOPED_TRACE(name);
        const auto pages = unwrittenPages(file("outbox", name), 0, 0);
        ASSERT_TRUE(pages);
        EXPECT_EQ(pages->dirty + pages->writeback, 0U);
    }
}

} // namespace
} // namespace quandrel::testing
