// What an error's body says of the failure: the code of an S3 error document, and nothing for any other body.

#include "Quandrel/storage/S3ClientError.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quandrel {
namespace {

TEST(S3ClientError, TheErrorCodeIsReadFromAnS3ErrorDocumentOnly) {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> code;
    };
    const std::vector<Case> cases = {
        {"an S3 error document",
         declaration + "<Error><Code>KeyTooLongError</Code><Message>Your key is too long</Message></Error>",
         "KeyTooLongError"},
        {"a code written with a reference", "<Error><Code>Entity&#84;ooLarge</Code></Error>", "EntityTooLarge"},
        {"the first of two codes", "<Error><Code>BadDigest</Code><Code>InvalidArgument</Code></Error>", "BadDigest"},
        {"a proxy's page", "<html><body><h1>413 Request Entity Too Large</h1></body></html>", std::nullopt},
        {"plain text", "Bad Request", std::nullopt},
        {"no body", "", std::nullopt},
        {"a document cut short", "<Error><Code>KeyTooLongError</Code><Message>Your key", std::nullopt},
        {"another document", "<CopyObjectResult><Code>InvalidArgument</Code></CopyObjectResult>", std::nullopt},
        {"a code deeper down", "<Error><Detail><Code>InvalidArgument</Code></Detail></Error>", std::nullopt},
        {"an empty code", "<Error><Code></Code></Error>", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(S3ClientError::http(400, c.body).errorCode(), c.code);
    }
    // Only an answer carries a document; the text of the other kinds is the client's own.
    EXPECT_EQ(S3ClientError::parse("<Error><Code>InvalidArgument</Code></Error>").errorCode(), std::nullopt);
    EXPECT_EQ(S3ClientError::network("<Error><Code>InvalidArgument</Code></Error>").errorCode(), std::nullopt);
}

} // namespace
} // namespace quandrel
