/*
 * Pins when two file stamps are equal and how a stamp is stored as JSON. Size and time are
 * required 64-bit integers, while the entity tag and content hash are optional and left out when
 * absent. Decoding reports malformed input with its own error type, so callers need not know the
 * JSON library's exceptions. The last test mutates stored stamps and checks that each one that
 * parses either survives a round trip or is refused with that error.
 */
#include "Quandrel/core/model/FileStamp.h"

#include "SyncPrinting.h"
#include "support/Mutation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quandrel {
namespace {

// Serves as opaque text throughout; no test computes a digest to compare with it.
const std::string kHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(FileStamp, EqualityComparesEveryMember) {
    // The members are set in the order size, time, entity tag, content hash, and each inequality
    // below changes one of them.
    const FileStamp base{10, 2000, std::nullopt, kHash};
    EXPECT_EQ(base, (FileStamp{10, 2000, std::nullopt, kHash}));
    EXPECT_NE(base, (FileStamp{11, 2000, std::nullopt, kHash}));
    EXPECT_NE(base, (FileStamp{10, 2001, std::nullopt, kHash}));
    EXPECT_NE(base, (FileStamp{10, 2000, std::nullopt, std::nullopt}));
    EXPECT_NE(base, (FileStamp{10, 2000, std::string(), kHash})); // absent versus empty entity tag
    EXPECT_NE(base, (FileStamp{10, 2000, "\"e\"", kHash}));
}

TEST(FileStamp, EncodesMembersAndLeavesOutAbsentOptionals) {
    nlohmann::json local = FileStamp{10, 1700000000123, std::nullopt, kHash};
    EXPECT_EQ(local, (nlohmann::json{{"size", 10}, {"mtimeMs", 1700000000123}, {"contentHash", kHash}}));
    EXPECT_FALSE(local.contains("etag"));

    nlohmann::json remote = FileStamp{-1, 0, "\"abc\"", std::nullopt};
    EXPECT_EQ(remote, (nlohmann::json{{"size", -1}, {"mtimeMs", 0}, {"etag", "\"abc\""}}));
    // The library compares -1 and -1.0 as equal, so the comparison above would not notice a size
    // written as a floating-point number.
    EXPECT_TRUE(remote["size"].is_number_integer());
}

TEST(FileStamp, RoundTripsThroughText) {
    // INT64_MAX does not fit a double exactly, so the numbers must stay integers on the way
    // through text. Empty strings must come back as present, not as absent.
    const std::vector<FileStamp> stamps = {
        {0, 0, std::nullopt, std::nullopt},
        {INT64_MAX, INT64_MIN, "", ""},
        {123, 456, "\"d41d8cd98f00b204e9800998ecf8427e-2\"", kHash},
    };
    for (const auto& stamp : stamps) {
        auto text = nlohmann::json(stamp).dump();
        EXPECT_EQ(nlohmann::json::parse(text).get<FileStamp>(), stamp) << text;
    }
}

TEST(FileStamp, DecodesAcceptedForms) {
    struct Case {
        std::string text;
        FileStamp expected;
    };
    // A null optional reads the same as a missing one, unknown keys are ignored, and both ends of
    // the 64-bit range are accepted.
    const std::vector<Case> cases = {
        {R"({"size":1,"mtimeMs":2})", {1, 2, std::nullopt, std::nullopt}},
        {R"({"mtimeMs":2,"size":1,"etag":null,"contentHash":null})", {1, 2, std::nullopt, std::nullopt}},
        {R"({"size":1,"mtimeMs":2,"etag":"e","extra":[1]})", {1, 2, "e", std::nullopt}},
        {R"({"size":-9223372036854775808,"mtimeMs":9223372036854775807})", {INT64_MIN, INT64_MAX, {}, {}}},
        {R"({"size":0,"mtimeMs":0,"contentHash":"a\/b"})", {0, 0, std::nullopt, "a/b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nlohmann::json::parse(c.text).get<FileStamp>(), c.expected) << c.text;
    }
}

TEST(FileStamp, RefusesMalformedStampsWithItsOwnError) {
    // 1.0 and 1e3 are whole values but parse as floating point, so they are refused.
    // 9223372036854775808 is one above INT64_MAX and must be refused rather than wrap to a
    // negative number.
    const std::vector<std::string> texts = {
        R"([])",
        R"(null)",
        R"("size")",
        R"({})",
        R"({"size":1})",
        R"({"mtimeMs":1})",
        R"({"size":null,"mtimeMs":1})",
        R"({"size":"1","mtimeMs":1})",
        R"({"size":1.0,"mtimeMs":1})",
        R"({"size":1,"mtimeMs":1e3})",
        R"({"size":true,"mtimeMs":1})",
        R"({"size":9223372036854775808,"mtimeMs":1})",
        R"({"size":18446744073709551615,"mtimeMs":1})",
        R"({"size":-9223372036854775809,"mtimeMs":1})",
        R"({"size":1,"mtimeMs":1,"etag":5})",
        R"({"size":1,"mtimeMs":1,"contentHash":{}})",
        R"({"size":1,"mtimeMs":1,"etag":["e"]})",
    };
    for (const auto& text : texts) {
        auto json = nlohmann::json::parse(text);
        // The exact type matters here: an exception of the JSON library's own would fail the test.
        EXPECT_THROW(json.get<FileStamp>(), FileStampDecodeError) << text;
    }
}

// Mutated stored stamps either decode, and then survive a round trip, or fail with the stamp's own error.
TEST(FileStamp, MutatedInputDecodesOrFailsTyped) {
    const std::vector<std::string> valid = {
        R"({"size":1024,"mtimeMs":1767225600123,"contentHash":")" + kHash + R"("})",
        R"({"size":65520,"mtimeMs":1767225600000,"etag":"\"0f343b0931126a20f133d67c2b018a3b\""})",
        R"({"size":5,"mtimeMs":-1,"etag":"\"e\"","contentHash":"ab","x":null})",
    };
    std::uint64_t seed = 0x5eed51a3;
    int decoded = 0;
    int refused = 0;
    for (const auto& text : valid) {
        // The seed moves on with each text, so the three starting stamps are not mutated with the
        // same one.
        for (const auto& mutant : testing::mutations(text, seed++, 2000)) {
            // With exceptions turned off, text that is not JSON comes back as a discarded value.
            // It is skipped because the stamp decoder works on parsed values.
            auto json = nlohmann::json::parse(mutant, nullptr, false);
            if (json.is_discarded()) {
                continue;
            }
            try {
                auto stamp = json.get<FileStamp>();
                // The comparison is between stamps, not texts, since a decoded stamp no longer
                // carries unknown keys or explicit nulls.
                ASSERT_EQ(nlohmann::json::parse(nlohmann::json(stamp).dump()).get<FileStamp>(), stamp) << mutant;
                ++decoded;
            } catch (const FileStampDecodeError&) {
                ++refused;
            } catch (const std::exception& error) {
                // The typed handler stands first, so an exception that gets here is of another
                // type and ends the test.
                FAIL() << "untyped error " << error.what() << " for " << mutant;
            }
        }
    }
    // Both outcomes must actually occur, or the mutations did not exercise the decoder.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}

} // namespace
} // namespace quandrel
