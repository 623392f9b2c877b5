#include "Quandrel/storage/XmlReader.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quandrel {
namespace {

TEST(XmlReaderTest, RootElementIsTheFirstElementEvenOfATruncatedDocument) {
    struct Case {
        std::string document;
        std::optional<std::string> root;
    };
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code></Error>", "Error"},
        {"  <Error><Code>Internal", "Error"},
        {"<CopyObjectResult><ETag>abc</ETag></CopyObjectResult>", "CopyObjectResult"},
        {"<s3:Error xmlns:s3=\"urn:x\"/>", "s3:Error"},
        {"", std::nullopt},
        {"not xml", std::nullopt},
        {"\xff\xfe<Error/>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmlReader::rootElement(asBytes(c.document)), c.root) << c.document;
    }
}

TEST(XmlReaderTest, AHandlersFailureSurfacesAfterTheParserHasReturned) {
    int ends = 0;
    const XmlReader::Events events{
        [](std::string_view name) {
            if (name == "b") {
                throw std::length_error("too long");
            }
        },
        nullptr,
        [&](std::string_view) { ++ends; },
    };
    EXPECT_THROW(XmlReader::read(asBytes("<a><x/><b/><c/></a>"), events), std::length_error);
    EXPECT_EQ(ends, 1); // nothing after the failure was reported
    EXPECT_TRUE(XmlReader::read(asBytes("<a><x/></a>"), events));
}

} // namespace
} // namespace quandrel
