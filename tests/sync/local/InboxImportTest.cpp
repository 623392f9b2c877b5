/*
 * Tests the import that copies files given as file URLs into the inbox folder below a root, along
 * with the choice of a free name and the removal of temporary files. It works on real temporary
 * folders. The import tests write source files outside the root, pass their URLs in, and compare
 * both the returned names and what the inbox then holds. Because the folder listing includes
 * hidden names, a partial or temporary file left by a failed copy shows up as an extra entry.
 */
#include "Quandrel/sync/local/InboxImport.h"

#include "Quandrel/core/net/CancellationToken.h"

#include "sync/Fixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using testing::FileSizeLimit;
using testing::namesIn;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string fileUrl(const fs::path& path) {
    return "file://" + path.string();
}

struct NameCase {
    std::string name;
    // Names created in the folder before the call.
    std::vector<std::string> taken;
    std::string expected;
};

TEST(UniqueDestinationTest, NumbersTheBaseAndKeepsTheExtension) {
    // The lowest free number from 2 is used, so a gap is filled: with report.pdf and report-3.pdf
    // taken, the result is report-2.pdf. The number goes before the last dot only, and neither a
    // leading dot nor a trailing one starts an extension.
    const std::vector<NameCase> cases{
        {"report.pdf", {}, "report.pdf"},
        {"report.pdf", {"report.pdf"}, "report-2.pdf"},
        {"report.pdf", {"report.pdf", "report-2.pdf"}, "report-3.pdf"},
        {"report.pdf", {"report.pdf", "report-3.pdf"}, "report-2.pdf"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar-2.gz"},
        {"README", {"README"}, "README-2"},
        {".hidden", {".hidden"}, ".hidden-2"},
        {".hidden.txt", {".hidden.txt"}, ".hidden-2.txt"},
        {"notes.", {"notes."}, "notes.-2"},
        {"a b é.png", {"a b é.png"}, "a b é-2.png"},
    };
    for (const NameCase& c : cases) {
        // A new folder for each case, or the names taken by one would change the result of the
        // next.
        TempDir folder;
        for (const std::string& taken : c.taken) {
            writeFile(folder.path() / taken);
        }
        EXPECT_EQ(uniqueDestination(folder.path(), c.name), folder.path() / c.expected) << c.name;
    }
}

TEST(UniqueDestinationTest, AFolderOrADanglingLinkTakesTheName) {
    TempDir folder;
    fs::create_directory(folder.path() / "a.png");
    // The link's target does not exist, so a check that follows links would call a-2.png free. The
    // link itself occupies the name, which leaves a-3.png.
    fs::create_symlink(folder.path() / "gone", folder.path() / "a-2.png");
    EXPECT_EQ(uniqueDestination(folder.path(), "a.png"), folder.path() / "a-3.png");
}

class CopyIntoInboxTest : public ::testing::Test {
protected:
    TempDir m_root;
    TempDir m_source;
    // The fixture does not create this folder; unless a test writes into it first, the import has
    // to make it.
    fs::path inbox() const { return m_root.path() / "inbox"; }
    // The relative path may contain folders, which lets two sources share one file name.
    std::string source(const std::string& relative, const std::string& content) {
        writeFile(m_source.path() / relative, content);
        return fileUrl(m_source.path() / relative);
    }
};

TEST_F(CopyIntoInboxTest, SameNamesGetNumberedAcrossCalls) {
    const std::string first = source("one/a.png", "first");
    const std::string second = source("two/a.png", "second");

    // The second file must see the copy made for the first within the same call, not just what was
    // there before it.
    EXPECT_EQ(copyIntoInbox({first, second}, m_root.path()), (std::vector<std::string>{"a.png", "a-2.png"}));
    EXPECT_EQ(copyIntoInbox({first}, m_root.path()), (std::vector<std::string>{"a-3.png"}));

    EXPECT_EQ(readFile(inbox() / "a.png"), "first");
    EXPECT_EQ(readFile(inbox() / "a-2.png"), "second");
    EXPECT_EQ(readFile(inbox() / "a-3.png"), "first");
    EXPECT_EQ(readFile(m_source.path() / "one/a.png"), "first"); // a copy, not a move
}

TEST_F(CopyIntoInboxTest, DecodesPercentEscapesAndAcceptsLocalhost) {
    writeFile(m_source.path() / "a b%.pdf", "spaced");
    writeFile(m_source.path() / "é.txt", "accent");
    const std::string base = m_source.path().string();

    // %20 becomes a space, %25 a percent sign, and %C3%A9 the two UTF-8 bytes of é.
    const auto names =
        copyIntoInbox({"file://" + base + "/a%20b%25.pdf", "file://localhost" + base + "/%C3%A9.txt"}, m_root.path());

    EXPECT_EQ(names, (std::vector<std::string>{"a b%.pdf", "é.txt"}));
    EXPECT_EQ(readFile(inbox() / "a b%.pdf"), "spaced");
    EXPECT_EQ(readFile(inbox() / "é.txt"), "accent");
}

TEST_F(CopyIntoInboxTest, SkipsWhatIsNotAFile) {
    fs::create_directories(m_source.path() / "folder");
    writeFile(m_source.path() / "folder/inside.txt", "not imported either");
    // Asserted, because without the pipe its URL would be skipped as a missing file and the case
    // would prove nothing.
    ASSERT_EQ(::mkfifo((m_source.path() / "pipe").c_str(), 0600), 0);
    // This file exists so that the URLs naming it with another scheme or host, or as a bare path,
    // are skipped for their form and not because nothing is there.
    writeFile(m_source.path() / "real.txt", "R");
    const std::string base = m_source.path().string();

    const std::vector<std::string> skipped{
        fileUrl(m_source.path() / "folder"),
        fileUrl(m_source.path() / "missing.txt"),
        fileUrl(m_source.path() / "pipe"), // reading it would block for good
        "https://example.com" + base + "/real.txt",
        "ftp://example.com/real.txt",
        "file://otherhost" + base + "/real.txt",
        base + "/real.txt", // a path, not a URL
        "file://" + base + "/real%00.txt",
        "not a url at all",
        "",
    };
    // Unsuitable entries are passed over without an exception, unlike a copy that fails.
    EXPECT_TRUE(copyIntoInbox(skipped, m_root.path()).empty());
    EXPECT_EQ(namesIn(inbox()), std::set<std::string>{});
}

TEST_F(CopyIntoInboxTest, FollowsALinkToAFile) {
    writeFile(m_source.path() / "target.txt", "T");
    fs::create_symlink(m_source.path() / "target.txt", m_source.path() / "link.txt");

    // The copy takes the link's name but holds the target's content as a regular file.
    EXPECT_EQ(copyIntoInbox({fileUrl(m_source.path() / "link.txt")}, m_root.path()),
              (std::vector<std::string>{"link.txt"}));
    EXPECT_FALSE(fs::is_symlink(inbox() / "link.txt"));
    EXPECT_EQ(readFile(inbox() / "link.txt"), "T");
}

TEST_F(CopyIntoInboxTest, ThrowsWhenTheInboxCannotBeMade) {
    // A regular file at this path keeps the folder from being created.
    writeFile(m_root.path() / "inbox", "a file where the folder belongs");
    EXPECT_THROW(copyIntoInbox({source("a.txt", "A")}, m_root.path()), fs::filesystem_error);
}

TEST_F(CopyIntoInboxTest, StopsAtTheFirstFailureKeepingEarlierCopies) {
    // The second file's numbered name is one byte too long for the file system.
    const std::string longName = std::string(NAME_MAX - 4, 'x') + ".txt";
    // The name has exactly NAME_MAX bytes, the longest allowed. Since it is taken, the import must
    // add -2, and that no longer fits.
    writeFile(inbox() / longName, "already there");
    const std::string ok = source("ok.txt", "fine");
    const std::string tooLong = source(longName, "long");
    const std::string never = source("later.txt", "never reached");

    EXPECT_THROW(copyIntoInbox({ok, tooLong, never}, m_root.path()), fs::filesystem_error);
    // ok.txt stays although the call threw, and later.txt, listed after the failing file, was
    // never copied.
    EXPECT_EQ(namesIn(inbox()), (std::set<std::string>{longName, "ok.txt"}));
}

TEST_F(CopyIntoInboxTest, AFailedCopyLeavesNoPartialFileBehind) {
    // A file-size limit makes the copy fail half-way, even for root.
    const std::string big = source("big.bin", std::string(64 * 1024, 'b'));
    bool threw = false;
    try {
        // The limit object lives only inside the try block, so it is destroyed before the checks
        // below run. 4096 bytes is far less than the 65536 to be copied.
        const FileSizeLimit limited(4096);
        copyIntoInbox({big}, m_root.path());
    } catch (const fs::filesystem_error&) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(namesIn(inbox()), std::set<std::string>{});
}

TEST_F(CopyIntoInboxTest, ACancelledImportStopsAndLeavesNothingOfTheFileInProgress) {
    const std::string done = source("done.txt", "D");
    const std::string big = source("big.bin", std::string(4 << 20, 'b'));
    CancellationToken cancelled;
    // Cancelling before the call keeps the outcome independent of timing.
    cancelled.cancel();

    EXPECT_THROW(copyIntoInbox({big}, m_root.path(), &cancelled), CancelledError);
    EXPECT_EQ(namesIn(inbox()), std::set<std::string>{});
    // A token that is not cancelled copies as usual.
    CancellationToken running;
    EXPECT_EQ(copyIntoInbox({done, big}, m_root.path(), &running), (std::vector<std::string>{"done.txt", "big.bin"}));
    EXPECT_EQ(fs::file_size(inbox() / "big.bin"), 4u << 20);
}

// As a file manager's copy: the same permissions and modification time, so that a file finished long ago is not
// taken for one still being written.
TEST_F(CopyIntoInboxTest, CopiesKeepTheSourcesPermissionsAndModificationTime) {
    const std::string script = source("run.sh", "#!/bin/sh\n");
    // Mode 0740 differs from what a newly created file normally gets, so a match shows that the
    // permissions were copied.
    fs::permissions(m_source.path() / "run.sh", fs::perms::owner_all | fs::perms::group_read);
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    // Must follow the write in source(), which would otherwise reset the time to now.
    fs::last_write_time(m_source.path() / "run.sh", written);
    ASSERT_EQ(copyIntoInbox({script}, m_root.path()), (std::vector<std::string>{"run.sh"}));
    EXPECT_EQ(fs::status(inbox() / "run.sh").permissions(), fs::perms::owner_all | fs::perms::group_read);
    EXPECT_EQ(fs::last_write_time(inbox() / "run.sh"), written);
}

TEST(RemoveImportLeftoversTest, RemovesOnlyTheCopiesTemporaryFilesInTheInboxAndTheScreenshotArchive) {
    TempDir root;
    const fs::path inbox = root.path() / "inbox";
    const fs::path screenshots = root.path() / "archive" / "screenshots";
    const fs::path outbox = root.path() / "outbox";
    for (const fs::path& folder : {inbox, screenshots, outbox}) {
        // The same six names go into all three folders. Two start with the temporary prefix, one
        // of them with nothing after it; quandrel-import-x lacks the leading dot and must stay.
        for (const char* name :
             {".quandrel-import-a1B2c3", ".quandrel-import-", ".keep", ".hidden", "report.pdf", "quandrel-import-x"}) {
            writeFile(folder / name, "x");
        }
    }
    removeImportLeftovers(root.path());
    const std::set<std::string> kept{".keep", ".hidden", "report.pdf", "quandrel-import-x"};
    EXPECT_EQ(namesIn(inbox), kept);
    EXPECT_EQ(namesIn(screenshots), kept);
    EXPECT_EQ(namesIn(outbox).size(), 6U) << "no copy writes there, so nothing there is a leftover";
    removeImportLeftovers(root.path() / "missing"); // no inbox: nothing to do, no error
}

} // namespace
} // namespace quandrel
