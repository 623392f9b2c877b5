// The download writer's way to the disk: the write-back of a body goes on beside it while it arrives, a failure of
// the disk found there ends the download, and a committed file is on the disk, or left to the pass's flush, as its
// size and the file it replaces ask.

#include "support/ProcessThreads.h"
#include "sync/FailingDisk.h"
#include "sync/Fixtures.h"
#include "sync/PageCache.h"

#include "Quandrel/sync/local/LocalFiles.h"
#include "Quandrel/sync/transfer/DownloadWriter.h"
#include "Quandrel/sync/transfer/WriteBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace quandrel::testing {
namespace {

constexpr std::int64_t stretch = WriteBack::stretchBytes;
// The smallest body whose writing waits for the disk.
constexpr std::int64_t largeBytes = stretch * (WriteBack::stretchesOnTheirWay + 1);

class DownloadWriterOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(m_folder.path() / "probe", "probe");
        if (!unwrittenPages(m_folder.path() / "probe", 0, 0)) {
            GTEST_SKIP() << "the kernel does not tell which pages of a file are on the disk here";
        }
        // A thread started and ended first, so that a helper thread a sanitizer's runtime starts with the first
        // one is there before the tests count the threads.
        std::thread([] {}).join();
    }

    std::filesystem::path target() const { return m_folder.path() / "result.bin"; }

    // A writer of a plain body to the target, sent `size` bytes in pieces of 1 MiB as a transport would.
    std::unique_ptr<DownloadWriter> sent(std::int64_t size) const {
        auto writer =
            std::make_unique<DownloadWriter>(target(), false, [] { return std::pair<std::string, std::string>(); });
        const Bytes piece(std::size_t{1} << 20, 'r');
        writer->begin();
        for (std::int64_t offset = 0; offset < size; offset += std::int64_t(piece.size())) {
            writer->write(ByteView(piece).first(std::min(std::size_t(size - offset), piece.size())));
        }
        return writer;
    }

    // The target as the pass saw it: the earlier result when the download replaces one, otherwise nothing.
    std::optional<FileStamp> targetBefore(bool replaces) const {
        std::filesystem::remove(target());
        if (!replaces) {
            return std::nullopt;
        }
        writeFile(target(), "the earlier result");
        return LocalFiles::stampRegularFile(target());
    }

    // The temporary files in the folder.
    std::size_t temporaryFiles() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
            count += entry.path().filename().string().starts_with(DownloadWriter::temporaryPrefix) ? 1 : 0;
        }
        return count;
    }

    std::filesystem::path temporaryFile() const {
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.path())) {
            if (entry.path().filename().string().starts_with(DownloadWriter::temporaryPrefix)) {
                return entry.path();
            }
        }
        ADD_FAILURE() << "no temporary file";
        return {};
    }

    TempDir m_folder;
};

// Whether the pages of `file` in the range come to satisfy `done` within a generous deadline: the write-back goes
// on beside the writer, on its own time.
template <typename Done>
bool pagesComeTo(const std::filesystem::path& file, std::int64_t offset, std::int64_t length, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto pages = unwrittenPages(file, offset, length);
        if (pages && done(*pages)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TEST_F(DownloadWriterOnDisk, EachFinishedStretchGoesToTheDiskWhileTheBodyArrives) {
    // Five stretches and a part of the sixth.
    const auto writer = sent(5 * stretch + (stretch / 2));

    EXPECT_TRUE(pagesComeTo(temporaryFile(), 0, 5 * stretch, [](UnwrittenPages p) { return p.dirty == 0; }))
        << "every finished stretch is on its way";
    // All but the last few are written out, so that few are left when the body ends.
    EXPECT_TRUE(pagesComeTo(temporaryFile(), 0, (5 - WriteBack::stretchesOnTheirWay) * stretch,
                            [](UnwrittenPages p) { return p.dirty + p.writeback == 0; }));

    writer->commit(std::nullopt, "result (conflict).bin");
    EXPECT_EQ(std::filesystem::file_size(target()), std::uintmax_t(5 * stretch + (stretch / 2)));
}

TEST_F(DownloadWriterOnDisk, ACommittedFileIsOnTheDiskOrLeftToThePassFlush) {
    struct Case {
        const char* what;
        std::int64_t size;
        bool replaces;
        bool needsFlush;
    };
    const Case cases[] = {
        // Many small new results: one flush of the file system for all of them costs less than one each.
        {"a small new file", 64 << 10, false, true},
        // On the disk before it takes the name; the name itself waits for the flush.
        {"a small file replacing one", 64 << 10, true, true},
        // Mostly written out already: the rest and the name are flushed at once.
        {"a large new file", largeBytes, false, false},
        {"a large file replacing one", largeBytes, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<FileStamp> planned = targetBefore(c.replaces);
        const auto writer = sent(c.size);
        writer->commit(planned, "result (conflict).bin");

        EXPECT_EQ(writer->needsFlush(), c.needsFlush);
        EXPECT_EQ(std::filesystem::file_size(target()), std::uintmax_t(c.size));
        if (c.replaces || !c.needsFlush) {
            const auto pages = unwrittenPages(target(), 0, 0);
            ASSERT_TRUE(pages);
            EXPECT_EQ(pages->dirty + pages->writeback, 0U);
        }
    }
}

TEST_F(DownloadWriterOnDisk, AFailureOfTheDiskBesideTheTransferEndsTheDownloadAndLeavesTheTargetAsItWas) {
    struct Case {
        const char* what;
        bool replaces;
        // Runs the download on a disk that fails.
        std::function<void(const std::function<void()>&)> failing;
    };
    // The write-back fails beside the body. The body runs further ahead of the disk than the writer may, so it has
    // to wait for the write-back, and hears of its failure while the body still arrives.
    const auto writeBackFails = [](const std::function<void()>& work) { withFailingWriteBack(work); };
    // The file's writes fail past its first few MiB: on the thread that writes beside the transfer.
    const auto fileFills = [](const std::function<void()>& work) { withFileSizeLimit(3 << 20, work); };
    const Case cases[] = {
        {"a new file, its write-back failing", false, writeBackFails},
        {"a file replacing one, its write-back failing", true, writeBackFails},
        {"a new file on a full disk", false, fileFills},
        {"a file replacing one on a full disk", true, fileFills},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<FileStamp> planned = targetBefore(c.replaces);
        const std::size_t threads = threadsOfThisProcess();
        EXPECT_THROW(c.failing([&] {
                         const auto writer = sent(WriteBack::writerLeadBytes + 2 * stretch);
                         writer->commit(planned, "result (conflict).bin");
                     }),
                     std::filesystem::filesystem_error);

        EXPECT_EQ(temporaryFiles(), 0U);
        if (c.replaces) {
            EXPECT_EQ(readFile(target()), "the earlier result");
        } else {
            EXPECT_FALSE(std::filesystem::exists(target()));
        }
        EXPECT_EQ(threadsOnceDownTo(threads), threads) << "a thread of the download outlived it";
    }
}

TEST_F(DownloadWriterOnDisk, ASecondSendStartsTheFileAndItsWriteBackAfresh) {
    // A large body cut off by the network, then sent again whole and small.
    const auto writer = sent(4 * stretch + 123);
    writer->begin();
    writer->write(toBytes("the whole result"));
    writer->commit(std::nullopt, "result (conflict).bin");

    EXPECT_EQ(readFile(target()), "the whole result");
    EXPECT_TRUE(writer->needsFlush()) << "the small file was taken for the large one it replaced";
}

TEST_F(DownloadWriterOnDisk, ADownloadGivenUpMidBodyStopsItsWriteBackAndLeavesNothing) {
    const std::size_t threads = threadsOfThisProcess();
    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator());
    };
    const auto filesBefore = openFiles();
    {
        const auto writer = sent(4 * stretch + 123);
        EXPECT_EQ(temporaryFiles(), 1U);
    }
    EXPECT_EQ(temporaryFiles(), 0U);
    EXPECT_EQ(openFiles(), filesBefore) << "a descriptor of the abandoned file stayed open";
    EXPECT_EQ(threadsOnceDownTo(threads), threads);
}

} // namespace
} // namespace quandrel::testing
