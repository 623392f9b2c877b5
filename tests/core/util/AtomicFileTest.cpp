/*
 * Compares two whole-file readers on real files in a temporary folder that is made and removed
 * around each test. Both must return the same bytes for a regular file. They differ on failure:
 * readWholeFile answers std::nullopt, while readWholeFileOrThrow throws a filesystem_error, which
 * errorReading catches and returns so that a test can inspect its code, path and message.
 */
#include "Quandrel/core/util/AtomicFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace quandrel;
namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and the folder's
        // real name is known only after the call.
        std::string pattern = (fs::temp_directory_path() / "quandrel-atomic-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_folder = pattern;
    }
    void TearDown() override { fs::remove_all(m_folder); }

    fs::path write(const std::string& name, const std::string& contents) {
        const fs::path path = m_folder / name;
        // The temporary stream closes at the end of this statement, so the contents are flushed
        // before a reader opens the path.
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    // The error readWholeFileOrThrow reports for `path`, failing the test when it reads instead.
    static fs::filesystem_error errorReading(const fs::path& path) {
        try {
            readWholeFileOrThrow(path);
        } catch (const fs::filesystem_error& error) {
            return error;
        }
        // Reached only when the read succeeded. The error returned next has a zero code, so the
        // caller's comparison with an errno value fails as well.
        ADD_FAILURE() << path << " was read";
        return fs::filesystem_error("", std::error_code());
    }

    fs::path m_folder;
};

TEST_F(AtomicFileTest, BothReadersReturnTheWholeFileByteForByte) {
    // As 7 and 256 share no factor, the pattern runs through all 256 byte values before it
    // repeats: 0, 7, 14 and so on. The odd length keeps the end off any even buffer boundary.
    std::string large(200'001, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7 % 256);
    }
    const struct {
        const char* name;
        std::string contents;
    } cases[] = {
        {"empty", ""},
        {"short", "one line\n"},
        {"several-reads", large}, // more than one read's worth, NUL bytes included
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = write(c.name, c.contents);
        // For the empty file this demands an optional holding "", which differs from the
        // std::nullopt of a failed read.
        EXPECT_EQ(readWholeFile(path), c.contents);
        EXPECT_EQ(readWholeFileOrThrow(path), c.contents);
    }
}

TEST_F(AtomicFileTest, AMissingFileIsNoneOrAnOpenErrorNamingIt) {
    const fs::path missing = m_folder / "missing";
    EXPECT_EQ(readWholeFile(missing), std::nullopt);
    const fs::filesystem_error error = errorReading(missing);
    // Equality of error codes compares the category as well as the number, so the reader must
    // report errno values in the generic category.
    EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(error.path1(), missing);
    EXPECT_NE(std::string(error.what()).find("Couldn't open the file"), std::string::npos) << error.what();
}

// POSIX lets a folder be opened for reading and fails only the read itself, hence EISDIR and the
// "read" message, not the "open" one.
TEST_F(AtomicFileTest, AFolderIsNoneOrAReadError) {
    EXPECT_EQ(readWholeFile(m_folder), std::nullopt);
    const fs::filesystem_error error = errorReading(m_folder);
    EXPECT_EQ(error.code(), std::error_code(EISDIR, std::generic_category()));
    EXPECT_NE(std::string(error.what()).find("Couldn't read the file"), std::string::npos) << error.what();
}

// The quiet reader takes regular files only; the throwing one reads whatever opens.
TEST_F(AtomicFileTest, OnlyTheThrowingReaderReadsADevice) {
    EXPECT_EQ(readWholeFile("/dev/null"), std::nullopt);
    EXPECT_EQ(readWholeFileOrThrow("/dev/null"), "");
}

} // namespace
