// Stamping a local synced folder and listing its bucket prefix.

#include "sync/DriverFixture.h"

#include "Quandrel/core/crypto/ContentCrypt.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quandrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::UnorderedElementsAre;

// Sets the access time along with the modification time, and follows a link to its target. The
// ASSERT returns only from this helper: a failure marks the test failed, but the caller runs on.
void setModificationTime(const std::filesystem::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs `body` in a child process without root's privileges, so that permissions apply even when the tests run
// as root, and returns its exit status.
template <typename Body> int asUnprivilegedChild(const std::filesystem::path& base, Body body) {
    // The child must be able to reach the test's folders: a folder on the way that others cannot pass gets that one
    // permission more, and keeps the rest of its mode (the shared temporary folder its sticky bit and its writers).
    for (auto path = base; path != path.root_path(); path = path.parent_path()) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) == 0) {
            ::chmod(path.c_str(), (info.st_mode & 07777) | S_IXOTH);
        }
    }
    // The child gets a copy of the test's memory, so `body` can use objects built before the fork.
    // Nothing it changes in memory comes back; the exit status is its only answer.
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because a process that has given up root's user id may no longer
        // change its group. Without root to begin with, the permissions apply already and nothing
        // is dropped.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(90);
        }
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 99 stands for a child that a signal ended, and 90 above for privileges that could not be
    // dropped, so neither passes for a result of `body`, which uses 0 to 2 here.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

class LocalScan : public DriverTest {};

TEST_F(LocalScan, StampsPlainFilesDirectlyInsideTheFolder) {
    const std::string big(200'000, 'x'); // larger than one read buffer
    writeFile(file("inbox", "a.txt"), "hello");
    writeFile(file("inbox", "big.bin"), big);
    writeFile(file("inbox", ".keep"));
    writeFile(file("inbox", ".hidden"), "h");
    writeFile(file("inbox", "x.pdf.reason.json"), "{}");
    writeFile(file("inbox", "sub/inner.txt"), "i");
    std::filesystem::create_symlink(file("inbox", "a.txt"), file("inbox", "link.txt"));
    std::filesystem::create_symlink(root() / "nowhere", file("inbox", "dangling"));
    // A pipe without a writer would block a plain open for reading, so a scan that tried to read
    // it could hang here.
    ASSERT_EQ(::mkfifo(file("inbox", "pipe").c_str(), 0600), 0);
    // Set after the file is written, since writing would renew the time. 1 s and 999.9 ms make
    // 1999.9 ms, which the stamp below holds as 1999.
    setModificationTime(file("inbox", "a.txt"), 1, 999'900'000);

    const StampMap stamps = driver().scanLocal(Folder::inbox);
    EXPECT_THAT(stamps, UnorderedElementsAre(Key("a.txt"), Key("big.bin"), Key("link.txt")));
    EXPECT_EQ(stamps.at("a.txt"), (FileStamp{5, 1999, std::nullopt, Crypto::sha256Hex("hello")}));
    EXPECT_EQ(stamps.at("big.bin").contentHash, Crypto::sha256Hex(big));
    EXPECT_EQ(stamps.at("big.bin").size, 200'000);
    EXPECT_EQ(stamps.at("link.txt").contentHash, Crypto::sha256Hex("hello")) << "links are followed";
}

TEST_F(LocalScan, ModificationTimesAreCutTowardZero) {
    // Nanoseconds count forward from the second, before 1970 too: -2 s and 500,000 ns are -1999.5
    // ms. Cut toward zero that gives -1999, where rounding down would give -2000.
    const std::vector<std::tuple<std::int64_t, long, std::int64_t>> cases = {
        {1, 999'900'000, 1999},
        {1'767'225'600, 700'000'000, 1'767'225'600'700},
        {-2, 500'000'000, -1500},
        {-2, 500'000, -1999},
        {0, 0, 0},
    };
    writeFile(file("outbox", "t"), "t");
    for (const auto& [seconds, nanoseconds, expected] : cases) {
        setModificationTime(file("outbox", "t"), seconds, nanoseconds);
        EXPECT_EQ(driver().scanLocal(Folder::outbox).at("t").mtimeMs, expected) << seconds << "s " << nanoseconds;
    }
}

TEST_F(LocalScan, OnlyAMissingFolderCountsAsEmpty) {
    EXPECT_TRUE(driver().scanLocal(Folder::archive).empty());

    // Something that is there but cannot be listed must not pass for an empty folder.
    writeFile(root() / "outbox", "a file where the folder belongs");
    EXPECT_THROW(driver().scanLocal(Folder::outbox), std::filesystem::filesystem_error);
    std::filesystem::create_symlink(root() / "elsewhere", root() / "inbox");
    // A check that follows links reports a dangling one as not existing, just like a missing
    // folder, so the scan has to tell the two apart.
    EXPECT_THROW(driver().scanLocal(Folder::inbox), std::filesystem::filesystem_error)
        << "a dangling link in the folder's place";
}

TEST_F(LocalScan, AFolderWithoutReadPermissionIsAnError) {
    writeFile(file("inbox", "a.txt"), "a");
    ::chmod((root() / "inbox").c_str(), 0300); // may be entered, not listed
    // Fetched before the fork, so that whatever `driver()` sets up is done with the test's own
    // rights and not the child's.
    StorageDriver& d = driver();
    // The child exits with 0 for the expected error, 1 if the scan returned, and 2 for another
    // file system error.
    const int status = asUnprivilegedChild(root(), [&] {
        try {
            d.scanLocal(Folder::inbox);
            return 1;
        } catch (const std::filesystem::filesystem_error& error) {
            return error.code() == std::errc::permission_denied ? 0 : 2;
        }
    });
    EXPECT_EQ(status, 0);
}

// The folder can be listed here, but one file in it cannot be opened. Left out of the map, that
// file would look the same as a deleted one.
TEST_F(LocalScan, AnUnreadableFileIsAnError) {
    writeFile(file("inbox", "secret.txt"), "s");
    ::chmod(file("inbox", "secret.txt").c_str(), 0000);
    StorageDriver& d = driver();
    const int status = asUnprivilegedChild(root(), [&] {
        try {
            d.scanLocal(Folder::inbox);
            return 1;
        } catch (const std::filesystem::filesystem_error& error) {
            // The error has to carry the path of the file itself, not that of the folder being
            // scanned.
            return error.path1().filename() == "secret.txt" ? 0 : 2;
        }
    });
    EXPECT_EQ(status, 0);
}

class RemoteListing : public DriverTest {};

// Of the outbox keys only `result.txt` is left: the others are nested, start with a dot, end in
// `.reason.json` or have no name after the slash. `outboxer/other` shares the letters but not the
// slash.
TEST_F(RemoteListing, KeepsObjectsDirectlyUnderThePrefix) {
    bucket->putObject("outbox/result.txt", "result");
    bucket->putObject("outbox/screenshots/shot.png", "png");
    bucket->putObject("outbox/.keep", "");
    bucket->putObject("outbox/x.reason.json", "{}");
    bucket->putObject("outbox/", "");
    bucket->putObject("outboxer/other", "o");
    bucket->putObject("inbox/screenshots/shot.png", "png");

    const StampMap stamps = driver().listRemote(Folder::outbox);
    ASSERT_THAT(stamps, ElementsAre(Key("result.txt")));
    const auto object = *bucket->object("outbox/result.txt");
    // The reverse of a local stamp: the ETag is filled in and the content hash is empty, as a
    // listing does not give the hash.
    EXPECT_EQ(stamps.at("result.txt"), (FileStamp{6, object.lastModifiedMs, object.etag, std::nullopt}));
    EXPECT_TRUE(driver().listRemote(Folder::inbox).empty());
}

TEST_F(RemoteListing, LeavesOutNamesNoLocalFileCanCarry) {
    const std::string longName(300, 'n');
    for (const std::string& key : std::vector<std::string>{"inbox/..", "inbox/.", "inbox/../../etc/passwd",
                                                           "inbox/" + longName, "inbox/ok.txt"}) {
        bucket->putObject(key, "x");
    }
    EXPECT_THAT(driver().listRemote(Folder::inbox), ElementsAre(Key("ok.txt")));
    // A name of the longest length a file can have still syncs.
    bucket->putObject("inbox/" + std::string(255, 'm'), "x");
    // `ok.txt` and the 255-byte name; the 300-byte one is still left out.
    EXPECT_EQ(driver().listRemote(Folder::inbox).size(), 2u);
}

// The size is worked out from the listed one: 65,600 stored bytes count as 65,520 of plaintext, 80
// fewer. The 40-byte object keeps its listed size. Switching encryption on must affect the next
// listing of the same driver.
TEST_F(RemoteListing, EncryptedSizesBecomePlaintextSizes) {
    bucket->putObject("outbox/big", Bytes(65'600, 0));
    bucket->putObject("outbox/tiny", Bytes(40, 0));
    StorageDriver& d = driver();
    EXPECT_EQ(d.listRemote(Folder::outbox).at("big").size, 65'600) << "encryption off";
    d.setEncryptionEnabled(true);
    const StampMap stamps = d.listRemote(Folder::outbox);
    EXPECT_EQ(stamps.at("big").size, 65'520);
    EXPECT_EQ(stamps.at("tiny").size, 40) << "too small for the format";
}

TEST_F(RemoteListing, FailuresPassThrough) {
    // Runs before the fault hook is set, so this error does not come from the injected transport
    // fault.
    EXPECT_THROW(driver(false).listRemote(Folder::inbox), S3ClientError);
    bucket->setFaultHook([](const InMemoryS3::Request&) { return InMemoryS3::Fault::transport(); });
    StorageDriver d(root(), {seamsFor(bucket), {}, trash, {}, {}});
    d.applyEnvironment(pairedCredentials());
    // EXPECT_THROW would check only the type, and the kind matters too. The ADD_FAILURE is needed
    // because a listing that returned would otherwise pass unnoticed.
    try {
        d.listRemote(Folder::inbox);
        ADD_FAILURE() << "listing succeeded";
    } catch (const S3ClientError& error) {
        EXPECT_EQ(error.kind(), S3ClientError::Kind::network);
    }
}

} // namespace
} // namespace quandrel::testing
