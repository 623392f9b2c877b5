// The download writer's way to the disk: the write-back of a body begins while it arrives, and a committed file is
// on the disk, or left to the pass's flush, as its size and the file it replaces ask.

#include "sync/Fixtures.h"
#include "sync/PageCache.h"

#include "Quandrel/sync/local/LocalFiles.h"
#include "Quandrel/sync/transfer/DownloadWriter.h"
#include "Quandrel/sync/transfer/WriteBack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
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

TEST_F(DownloadWriterOnDisk, EachFinishedStretchGoesToTheDiskWhileTheBodyArrives) {
    // Five stretches and a part of the sixth.
    const auto writer = sent(5 * stretch + (stretch / 2));

    const auto finished = unwrittenPages(temporaryFile(), 0, 5 * stretch);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->dirty, 0U) << "every finished stretch is on its way";
    // The writer waited for all but the last few, so that few are left when the body ends.
    const auto older = unwrittenPages(temporaryFile(), 0, (5 - WriteBack::stretchesOnTheirWay) * stretch);
    ASSERT_TRUE(older);
    EXPECT_EQ(older->dirty + older->writeback, 0U);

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
        std::filesystem::remove(target());
        std::optional<FileStamp> planned;
        if (c.replaces) {
            writeFile(target(), "the earlier result");
            planned = LocalFiles::stampRegularFile(target());
        }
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

} // namespace
} // namespace quandrel::testing
