// A pass whose listing of a folder goes round, or ends too soon: it fails, and nothing moves in the sync folder or
// in the bucket, nor is anything recorded that a later, sane pass would act on. A listing that is merely longer
// than the client holds keeps only its own folder out of the pass.

#include "support/RewritingTransport.h"
#include "sync/DriverFixture.h"
#include "sync/DriverHarness.h"

#include "Quandrel/core/model/SyncPlanner.h"
#include "Quandrel/storage/S3ClientError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel::testing {
namespace {

// A listing page of `folder` with one entry; truncated with `token` when one is given, else the last page.
std::string listingPage(Folder folder, const std::optional<std::string>& token, bool truncated) {
    const std::string prefix = std::string(Folders::rawValue(folder)) + "/";
    std::string page = "<ListBucketResult><Name>quandrel</Name><Prefix>" + prefix + "</Prefix>";
    page += truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
    if (token) {
        page += "<NextContinuationToken>" + *token + "</NextContinuationToken>";
    }
    return page + "<Contents><Key>" + prefix +
           "r1.txt</Key><Size>2</Size><ETag>\"e\"</ETag></Contents></ListBucketResult>";
}

bool listsFolder(const HttpRequest& request, Folder folder) {
    return request.method == "GET" &&
           request.url.find("prefix=" + std::string(Folders::rawValue(folder)) + "%2F") != std::string::npos;
}

class BrokenListingPass : public DriverTest {
protected:
    // A driver like the fixture's, whose requests pass through `gateway` on their way to the bucket.
    StorageDriver& brokenDriver() {
        if (!m_driver) {
            StorageDriver::Seams seams;
            seams.client = seamsFor(bucket);
            seams.client.transport = gateway;
            seams.clock = [this] { return clock; };
            seams.trash = trash;
            m_driver = std::make_unique<StorageDriver>(root(), std::move(seams));
            m_driver->applyEnvironment(pairedCredentials());
        }
        return *m_driver;
    }

    // The next case of a table starts with nothing: no sync folder, no state files, no driver.
    void startOver() {
        m_driver.reset();
        startAfresh();
    }

    std::int64_t pass() {
        std::int64_t planned = -1;
        brokenDriver().sync([&](std::int64_t count) { planned = count; });
        return planned;
    }

    // Answers every listing of `folder` in the server's place with pages of one key each, each page with a new
    // token: a listing longer than the client holds.
    void listWithoutEnd(Folder folder) {
        gateway->answer(
            [folder, page = std::size_t{0}](const HttpRequest& request) mutable -> std::optional<HttpResponse> {
                if (!listsFolder(request, folder)) {
                    return std::nullopt;
                }
                HttpResponse response;
                response.status = 200;
                response.body = toBytes(listingPage(folder, "t" + std::to_string(page++), true));
                return response;
            });
    }

    // Every object (under `prefix`) with its tag and contents.
    std::map<std::string, std::string> bucketPicture(std::string_view prefix = {}) const {
        std::map<std::string, std::string> picture;
        for (const auto& [key, object] : bucket->objects()) {
            if (key.starts_with(prefix)) {
                picture[key] = object.etag + " " + toString(object.data);
            }
        }
        return picture;
    }

    // The driver's records of `folder`'s files.
    StampMap recordsOf(Folder folder) {
        const std::string prefix = std::string(Folders::rawValue(folder)) + "/";
        StampMap records;
        for (const auto& [key, stamp] : brokenDriver().snapshot()) {
            if (key.starts_with(prefix) || (folder == Folder::inbox && key.starts_with(SyncPlanner::reuploadPrefix))) {
                records.emplace(key, stamp);
            }
        }
        return records;
    }

    // The plain files of a local folder, by name.
    std::set<std::string> filesIn(Folder folder) const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root() / Folders::rawValue(folder))) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && !name.starts_with('.')) {
                names.insert(name);
            }
        }
        return names;
    }

    std::shared_ptr<RewritingTransport> gateway = std::make_shared<RewritingTransport>(bucket);

private:
    std::unique_ptr<StorageDriver> m_driver;
};

// Three results that the bot left in outbox/; a listing that showed only the first would make the other two look
// removed by the bot, and they would go to the Trash.
TEST_F(BrokenListingPass, AListingThatNeverEndsOrEndsTooSoonMovesNothing) {
    struct Case {
        std::string name;
        // The token of the n-th page of outbox/, and whether that page says more follow.
        std::function<std::optional<std::string>(std::size_t page)> token;
        std::size_t pagesBeforeGivingUp;
    };
    const Case cases[] = {
        {"the same token on every page", [](std::size_t) { return "t"; }, 50},
        {"two tokens taking turns", [](std::size_t page) { return page % 2 == 0 ? "a" : "b"; }, 50},
        {"truncated without a token", [](std::size_t) { return std::nullopt; }, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        bucket->clear();
        gateway->clear();
        for (const char* name : {"r1.txt", "r2.txt", "r3.txt"}) {
            bucket->putObject(std::string("outbox/") + name, "r");
        }
        writeFile(file("inbox", "a.pdf"), "document");
        ASSERT_EQ(pass(), 4);

        const auto localBefore = treePicture(root());
        const auto bucketBefore = bucketPicture();
        const auto requestsBefore = bucket->requestCount();
        std::size_t pages = 0;
        // Once the script has given up, the listing ends: a client that follows it anyway then sees one result.
        gateway->answer([&](const HttpRequest& request) -> std::optional<HttpResponse> {
            if (!listsFolder(request, Folder::outbox)) {
                return std::nullopt;
            }
            const std::size_t page = pages++;
            HttpResponse response;
            response.status = 200;
            response.body = toBytes(page < c.pagesBeforeGivingUp ? listingPage(Folder::outbox, c.token(page), true)
                                                                 : listingPage(Folder::outbox, std::nullopt, false));
            return response;
        });

        try {
            pass();
            ADD_FAILURE() << "the pass succeeded";
        } catch (const S3ClientError& error) {
            EXPECT_EQ(error.kind(), S3ClientError::Kind::parse) << error.what();
        }
        EXPECT_LT(pages, c.pagesBeforeGivingUp);
        EXPECT_TRUE(brokenDriver().isReachable());
        EXPECT_EQ(treePicture(root()), localBefore);
        EXPECT_TRUE(trash->trashed().empty());
        EXPECT_TRUE(brokenDriver().pendingTrash().empty());
        EXPECT_EQ(bucketPicture(), bucketBefore);
        for (const auto& request : bucket->requests()) {
            if (request.index >= requestsBefore) {
                EXPECT_TRUE(request.method == "GET" || request.method == "HEAD")
                    << request.method << " " << request.key.value_or("");
            }
        }

        // The server answers properly again: there is nothing to do.
        gateway->clear();
        EXPECT_EQ(pass(), 0);
        EXPECT_EQ(treePicture(root()), localBefore);
        EXPECT_EQ(bucketPicture(), bucketBefore);
    }
}

// A folder whose listing goes on, page after page of one key each, past what the client holds. Each folder has work
// of every kind waiting, and a result that the bot took away in the outbox, an inbox file it archived: read as an
// empty folder, the long one would lose files locally or in the bucket.
TEST_F(BrokenListingPass, AFolderTooLongToListSitsOutThePassWhileTheOthersSync) {
    // What a pass that lists `folder` does with the work waiting there.
    const std::map<Folder, std::function<bool()>> synced = {
        {Folder::inbox, [this] { return bucket->contains("inbox/new.pdf"); }},
        {Folder::outbox,
         [this] { return !bucket->contains("outbox/r1.txt") && std::filesystem::exists(file("outbox", "r5.txt")); }},
        {Folder::archive,
         [this] {
             return bucket->contains("archive/mine.txt") && std::filesystem::exists(file("archive", "theirs.txt"));
         }},
    };
    for (const Folder tooLong : Folders::synced) {
        const std::string name(Folders::rawValue(tooLong));
        SCOPED_TRACE(name);
        startOver();
        bucket->clear();
        gateway->clear();
        const std::size_t trashedBefore = trash->trashed().size();
        writeFile(file("inbox", "sent.pdf"), "sent");
        writeFile(file("archive", "kept.txt"), "kept");
        for (const char* result : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"}) {
            bucket->putObject(std::string("outbox/") + result, result);
        }
        bucket->putObject("archive/old.txt", "old");
        pass();

        writeFile(file("inbox", "new.pdf"), "new");
        bucket->renameObject("inbox/sent.pdf", "archive/sent.pdf");
        std::filesystem::remove(file("outbox", "r1.txt"));
        bucket->putObject("outbox/r5.txt", "r5");
        writeFile(file("archive", "mine.txt"), "mine");
        bucket->putObject("archive/theirs.txt", "theirs");

        const auto localBefore = treePicture(root() / name);
        const auto bucketBefore = bucketPicture(name + "/");
        const auto recordsBefore = recordsOf(tooLong);
        const auto heldBefore = brokenDriver().heldLocal();
        listWithoutEnd(tooLong);

        try {
            pass();
            ADD_FAILURE() << "the pass succeeded";
        } catch (const S3ClientError& error) {
            EXPECT_TRUE(error.isTooLarge()) << error.what();
            const std::string message = error.what();
            EXPECT_NE(message.find(name + "/"), std::string::npos) << message;
            EXPECT_NE(message.find("ListObjectsV2 listing is longer than"), std::string::npos) << message;
        }
        EXPECT_TRUE(brokenDriver().isReachable());
        EXPECT_EQ(treePicture(root() / name), localBefore);
        EXPECT_EQ(bucketPicture(name + "/"), bucketBefore);
        EXPECT_EQ(recordsOf(tooLong), recordsBefore);
        EXPECT_EQ(brokenDriver().heldLocal(), heldBefore);
        EXPECT_EQ(trash->trashed().size(), trashedBefore);
        EXPECT_TRUE(brokenDriver().pendingTrash().empty());
        EXPECT_TRUE(brokenDriver().heldBackRemovals().empty());
        for (const auto& [folder, isSynced] : synced) {
            if (folder != tooLong) {
                EXPECT_TRUE(isSynced()) << Folders::rawValue(folder) << " did not sync";
            }
        }

        // Listed again, the folder catches up, and every folder ends as if no pass had left one out.
        gateway->clear();
        pass();
        EXPECT_EQ(filesIn(Folder::inbox), (std::set<std::string>{"new.pdf"}));
        EXPECT_EQ(filesIn(Folder::outbox), (std::set<std::string>{"r2.txt", "r3.txt", "r4.txt", "r5.txt"}));
        EXPECT_EQ(filesIn(Folder::archive),
                  (std::set<std::string>{"kept.txt", "mine.txt", "old.txt", "sent.pdf", "theirs.txt"}));
        EXPECT_EQ(bucket->keys(),
                  (std::vector<std::string>{"archive/kept.txt", "archive/mine.txt", "archive/old.txt",
                                            "archive/sent.pdf", "archive/theirs.txt", "inbox/new.pdf", "outbox/r2.txt",
                                            "outbox/r3.txt", "outbox/r4.txt", "outbox/r5.txt"}));
        EXPECT_EQ(trash->trashed().size(), trashedBefore);
    }
}

// Removals from the outbox wait for the user once many have gathered, also those that arrive later. A pass without
// the outbox's listing sees none, and must not take that for a gathering that ended: asked about once, results the
// bot removed are asked about until they are gone, and never go to the Trash unasked.
TEST_F(BrokenListingPass, AnOutboxTooLongToListKeepsItsRemovalsAskedAbout) {
    for (const char* result : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"}) {
        bucket->putObject(std::string("outbox/") + result, result);
    }
    pass();
    for (const char* result : {"r1.txt", "r2.txt", "r3.txt", "r4.txt"}) {
        bucket->deleteObject(std::string("outbox/") + result);
    }
    pass();
    // The bot put two of them back: the question is about the other two now.
    bucket->putObject("outbox/r3.txt", "r3.txt");
    bucket->putObject("outbox/r4.txt", "r4.txt");
    pass();
    const std::vector<std::string> asked = {"outbox/r1.txt", "outbox/r2.txt"};
    ASSERT_EQ(brokenDriver().pendingTrash(), asked);

    listWithoutEnd(Folder::outbox);
    clock += StorageDriver::removalGatheringInterval + std::chrono::seconds(1);
    EXPECT_THROW(pass(), S3ClientError);
    EXPECT_EQ(brokenDriver().pendingTrash(), asked);

    gateway->clear();
    for (int later = 0; later < 2; ++later) {
        clock += StorageDriver::removalGatheringInterval + std::chrono::seconds(1);
        pass();
        EXPECT_EQ(brokenDriver().pendingTrash(), asked);
        EXPECT_TRUE(brokenDriver().heldBackRemovals().empty());
        EXPECT_TRUE(trash->trashed().empty());
        EXPECT_TRUE(std::filesystem::exists(file("outbox", "r1.txt")));
    }
}

} // namespace
} // namespace quandrel::testing
