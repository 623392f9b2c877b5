// A pass saves its records of the files it downloaded only once they are on the disk, small and large alike, and
// none of a file whose disk failed while it arrived or before the pass's flush.

#include "sync/DriverFixture.h"
#include "sync/FailingDisk.h"
#include "sync/PageCache.h"

#include "Quandrel/sync/transfer/DownloadWriter.h"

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

TEST_F(DownloadsOnDisk, AFailureOfTheDiskWhileAResultArrivesLeavesTheFileAndItsRecordAsTheyWere) {
    // Further ahead of the disk than the writer may run: the transfer waits for the failing write-back.
    const std::int64_t large = WriteBack::writerLeadBytes + 2 * WriteBack::stretchBytes;
    bucket->putObject("outbox/b-large.bin", "the first version");
    driver().sync([](std::int64_t) {});
    const FileStamp recorded = StorageDriver::loadSyncState().files.at("outbox/b-large.bin");
    // A new version of the result, large enough to be written out beside its transfer, and a new small one.
    bucket->putObject("outbox/b-large.bin", Bytes(std::size_t(large), 'l'));
    bucket->putObject("outbox/a-small.txt", "answer");

    EXPECT_ANY_THROW(withFailingWriteBack([&] { driver().sync([](std::int64_t) {}); }));

    EXPECT_EQ(readFile(file("outbox", "b-large.bin")), "the first version");
    const PersistedSyncState saved = StorageDriver::loadSyncState();
    EXPECT_EQ(saved.files.at("outbox/b-large.bin"), recorded);
    EXPECT_THAT(saved.files, Contains(Key("outbox/a-small.txt"))) << "the other downloads went on";
    for (const auto& entry : std::filesystem::directory_iterator(root() / "outbox")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(DownloadWriter::temporaryPrefix))
            << entry.path() << " was left behind";
    }
}

TEST_F(DownloadsOnDisk, AFailedFlushOfTheFileSystemRecordsNoneOfTheFilesItLeftUnflushed) {
    bucket->putObject("outbox/a-small.txt", "the first version");
    driver().sync([](std::int64_t) {});
    bucket->putObject("outbox/a-small.txt", "answer");
    bucket->putObject("outbox/c-new.txt", "another answer");

    withFailingFileSystemFlush([&] { driver().sync([](std::int64_t) {}); });

    // The files arrived, but no record says they are on the disk.
    EXPECT_EQ(readFile(file("outbox", "a-small.txt")), "answer");
    EXPECT_EQ(readFile(file("outbox", "c-new.txt")), "another answer");
    const PersistedSyncState unflushed = StorageDriver::loadSyncState();
    EXPECT_FALSE(unflushed.files.contains("outbox/a-small.txt"));
    EXPECT_FALSE(unflushed.files.contains("outbox/c-new.txt"));

    // The next pass, with a working disk, finds them equal to their objects and records them; nothing is sent. The
    // files are left alone until they have settled, as any file written a moment ago is.
    for (const char* name : {"a-small.txt", "c-new.txt"}) {
        std::filesystem::last_write_time(
            file("outbox", name), std::filesystem::file_time_type::clock::from_sys(clock - std::chrono::hours(1)));
    }
    driver().sync([](std::int64_t) {});
    const PersistedSyncState saved = StorageDriver::loadSyncState();
    EXPECT_THAT(saved.files, Contains(Key("outbox/a-small.txt")));
    EXPECT_THAT(saved.files, Contains(Key("outbox/c-new.txt")));
    EXPECT_THAT(requestsTo("PUT"), ::testing::IsEmpty());
    EXPECT_EQ(bucket->text("outbox/a-small.txt"), "answer");
    EXPECT_EQ(readFile(file("outbox", "a-small.txt")), "answer");
}

} // namespace
} // namespace quandrel::testing
