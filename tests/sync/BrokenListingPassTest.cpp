// A pass whose listing of a folder never ends, or ends too soon: it fails, and nothing moves in the sync folder or
// in the bucket, nor is anything recorded that a later, sane pass would act on.

#include "support/RewritingTransport.h"
#include "sync/DriverFixture.h"
#include "sync/DriverHarness.h"

#include "Quandrel/storage/S3ClientError.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quandrel::testing {
namespace {

// A listing page of outbox/ with one entry; truncated with `token` when one is given, else the last page.
std::string outboxPage(const std::optional<std::string>& token, bool truncated) {
    std::string page = "<ListBucketResult><Name>quandrel</Name><Prefix>outbox/</Prefix>";
    page += truncated ? "<IsTruncated>true</IsTruncated>" : "<IsTruncated>false</IsTruncated>";
    if (token) {
        page += "<NextContinuationToken>" + *token + "</NextContinuationToken>";
    }
    return page + "<Contents><Key>outbox/r1.txt</Key><Size>2</Size><ETag>\"e\"</ETag></Contents></ListBucketResult>";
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

    std::map<std::string, std::string> bucketPicture() const {
        std::map<std::string, std::string> picture;
        for (const auto& [key, object] : bucket->objects()) {
            picture[key] = object.etag + " " + toString(object.data);
        }
        return picture;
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
        {"a new token on every page", [](std::size_t page) { return "t" + std::to_string(page); }, 1100},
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
            if (request.method != "GET" || request.url.find("prefix=outbox%2F") == std::string::npos) {
                return std::nullopt;
            }
            const std::size_t page = pages++;
            HttpResponse response;
            response.status = 200;
            response.body = toBytes(page < c.pagesBeforeGivingUp ? outboxPage(c.token(page), true)
                                                                 : outboxPage(std::nullopt, false));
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

} // namespace
} // namespace quandrel::testing
