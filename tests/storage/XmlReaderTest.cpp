/*
 * Checks what XmlReader reports and what it refuses, using small documents built in memory. Most
 * tests pass handlers that count start, text or end events, so they can tell where reading stopped
 * as well as whether it succeeded. Refusal shows as a false result, while an exception from a
 * handler reaches the caller.
 */
#include "Quandrel/storage/XmlReader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quandrel {
namespace {

TEST(XmlReaderTest, RootElementIsTheFirstElementEvenOfATruncatedDocument) {
    struct Case {
        std::string document;
        // Unset when no element is reached, be it for empty input, plain text or a refused
        // declaration. A namespace prefix stays part of the name.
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
        {"<!DOCTYPE Error><Error/>", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(XmlReader::rootElement(asBytes(c.document)), c.root) << c.document;
    }
}

// Names used again cost nothing more; a document is refused only at its first name beyond the bound.
TEST(XmlReaderTest, ADocumentMayUseAtMostTheBoundOfDistinctNames) {
    // Yields exactly `names` distinct names: the root r plus n1 up to n(names - 1), the latter
    // repeated in three rounds.
    const auto document = [](std::size_t names) {
        std::string body;
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 1; i < names; ++i) {
                body += "<n" + std::to_string(i) + ">x</n" + std::to_string(i) + ">";
            }
        }
        return "<r>" + body + "</r>";
    };
    std::size_t starts = 0;
    const XmlReader::Events counting{[&](std::string_view) { ++starts; }, {}, {}};
    EXPECT_TRUE(XmlReader::read(asBytes(document(XmlReader::maxElementNames)), counting));
    EXPECT_EQ(starts, 1 + 3 * (XmlReader::maxElementNames - 1));

    starts = 0;
    EXPECT_FALSE(XmlReader::read(asBytes(document(XmlReader::maxElementNames + 1)), counting));
    // The root and the first maxElementNames - 1 children fill the bound; the next child, still in
    // the first round, is refused before its start is reported.
    EXPECT_EQ(starts, XmlReader::maxElementNames) << "the events stop at the first name beyond the bound";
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
    // The order is a, x, end of x, then b, which throws. So one end is counted, and those of b, c
    // and a are not.
    EXPECT_THROW(XmlReader::read(asBytes("<a><x/><b/><c/></a>"), events), std::length_error);
    EXPECT_EQ(ends, 1); // nothing after the failure was reported
    EXPECT_TRUE(XmlReader::read(asBytes("<a><x/></a>"), events));
}

// An answer of S3 never declares a document type. One that does is refused where the declaration begins, before an
// entity it declares can be expanded, and nothing of it is reported.
TEST(XmlReaderTest, ADocumentTypeDeclarationIsRefused) {
    int events = 0;
    const XmlReader::Events counting{
        [&](std::string_view) { ++events; },
        [&](std::string_view) { ++events; },
        [&](std::string_view) { ++events; },
    };
    for (const std::string document : {
             "<!DOCTYPE a><a>x</a>",
             "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"expanded\">]><a>&e;</a>",
             "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a/>",
         }) {
        SCOPED_TRACE(document);
        EXPECT_FALSE(XmlReader::read(asBytes(document), counting));
        EXPECT_EQ(events, 0);
    }
    // Predefined entities and character references need no declaration and are still accepted.
    EXPECT_TRUE(XmlReader::read(asBytes("<a>&amp;&#65;</a>"), counting));
}

} // namespace
} // namespace quandrel
