// Staging a quarantined object for its approval: the private folder it goes to, and the body written there as it
// arrives, whatever its size and whether or not its answer announces a length.

#include "sync/driver/ReviewFixture.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/util/QuandrelError.h"

#include <gmock/gmock.h>

#include <sys/stat.h>

#include <vector>

namespace quandrel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;

Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) % 256);
    }
    return bytes;
}

TEST_F(ReviewOperations, StagingFolderIsPrivateAndAnEarlierStagedFileIsReplaced) {
    fs::create_directories(staging());
    fs::permissions(staging(), fs::perms::all);
    writeFile(staging() / "x.pdf", "left over from before");
    bucket->putObject("quarantine/x.pdf", "fresh");

    const fs::path staged = driver().stageQuarantined("x.pdf");

    EXPECT_EQ(staged, staging() / "x.pdf");
    EXPECT_EQ(readFile(staged), "fresh");
    struct stat info {};
    ASSERT_EQ(::lstat(staging().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ReviewOperations, StagingRefusesAFolderThatIsALinkElsewhere) {
    const fs::path elsewhere = m_home.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, staging());
    bucket->putObject("quarantine/x.pdf", "secret");

    EXPECT_THROW(driver().stageQuarantined("x.pdf"), fs::filesystem_error);
    EXPECT_THAT(namesIn(elsewhere), IsEmpty());
    EXPECT_EQ(bucket->requestCount(), 0u);
}

TEST_F(ReviewOperations, ApprovingAnEmptyQuarantinedObjectFailsWithCodeFiveAndKeepsTheEmptyStagedFile) {
    bucket->putObject("quarantine/empty.txt", "");
    for (const bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "length announced" : "no length announced");
        bucket->setAnnouncesLength(announced);

        const auto error = thrownBy<QuandrelError>([&] { driver().approveHeld("empty.txt"); });

        EXPECT_EQ(error.code(), 5);
        EXPECT_STREQ(error.what(), "Quarantine object empty.txt is missing or empty on R2.");
        EXPECT_TRUE(fs::exists(staging() / "empty.txt"));
        EXPECT_EQ(fs::file_size(staging() / "empty.txt"), 0u);
        EXPECT_THAT(requestsTo("PUT"), IsEmpty());
        EXPECT_TRUE(bucket->contains("quarantine/empty.txt"));
    }
}

// Through a proxy an object's body may come in chunks with no length announced, where a body held in memory would be
// capped at one page's bound. Staged as it arrives, a file of any size is approved, with encryption on (decrypted
// chunk by chunk) and off (as fetched); the fetch hands every body to the staging file, none is held whole.
TEST_F(ReviewOperations, AQuarantinedFileLargerThanAnyAnswerIsApprovedAlsoWithoutAnAnnouncedLength) {
    const Bytes approved = pattern(S3Client::maxAnswerBytes + 100'000);
    for (const bool encryption : {false, true}) {
        SCOPED_TRACE(encryption ? "encryption on" : "encryption off");
        bucket->clear();
        startAfresh();
        driver().setEncryptionEnabled(encryption);
        bucket->setAnnouncesLength(false);
        bucket->putObject("quarantine/big.bin",
                          encryption ? ContentCrypt::encrypt(approved, "passphrase", "") : approved);
        const std::size_t before = bucket->requestCount();

        driver().approveHeld("big.bin");

        const auto object = bucket->object("inbox/big.bin");
        ASSERT_TRUE(object);
        EXPECT_TRUE(object->data == approved);
        EXPECT_FALSE(bucket->contains("quarantine/big.bin"));
        EXPECT_THAT(namesIn(staging()), IsEmpty());
        EXPECT_TRUE(toBytes(readFile(file("inbox", "big.bin"))) == approved);
        std::size_t fetches = 0;
        for (const InMemoryS3::Request& request : bucket->requests()) {
            if (request.index >= before && request.method == "GET" && request.key == "quarantine/big.bin") {
                ++fetches;
                EXPECT_TRUE(request.toSink) << "the quarantined body was held in memory";
            }
        }
        EXPECT_EQ(fetches, 1u);
    }
}

// A body refused on its way (one that does not decrypt, one cut short) leaves nothing staged, also when part of it
// was written already, and nothing goes up.
TEST_F(ReviewOperations, AQuarantinedBodyRefusedOnItsWayLeavesNothingStaged) {
    const Bytes plain = pattern(3 * static_cast<std::size_t>(ContentCrypt::chunkSize) + 10);
    Bytes damaged = ContentCrypt::encrypt(plain, "passphrase", "");
    damaged[damaged.size() - 1] ^= 1;
    Bytes cutShort = ContentCrypt::encrypt(plain, "passphrase", "");
    cutShort.resize(cutShort.size() - 5);
    Bytes legacy = toBytes(ContentCrypt::legacyRcloneCryptHeader);
    legacy.resize(100, 7);
    struct Case {
        const char* what;
        Bytes stored;
    };
    driver().setEncryptionEnabled(true);
    for (const Case& c : {Case{"a last chunk damaged", damaged}, Case{"a body cut short", cutShort},
                          Case{"the legacy rclone format", legacy}}) {
        SCOPED_TRACE(c.what);
        bucket->putObject("quarantine/x.bin", c.stored);

        EXPECT_ANY_THROW(driver().approveHeld("x.bin"));

        EXPECT_THAT(namesIn(staging()), IsEmpty());
        EXPECT_FALSE(bucket->contains("inbox/x.bin"));
        EXPECT_TRUE(bucket->contains("quarantine/x.bin"));
    }
}

} // namespace
} // namespace quandrel::testing
