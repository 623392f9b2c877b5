/*
 * Pins how a quarantine reason is read from and written to JSON. A code is matched against its raw
 * text; the strict reader builds on that and throws its own error for a document it cannot accept,
 * while the lenient reader returns whichever of the two texts it finds as optionals. The last test
 * feeds mutated documents to both: the strict reader may throw its typed error, the lenient one
 * may not throw.
 */
#include "Quandrel/core/documents/QuarantineReason.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quandrel {
namespace {

using Code = QuarantineReasonCode;

TEST(QuarantineReasonCode, RawValuesRoundTripAndNothingElseIsACode) {
    const std::vector<std::pair<Code, std::string>> table{
        {Code::unsigned_, "unsigned"},           {Code::unknownDevice, "unknown_device"},
        {Code::tooLarge, "too_large"},           {Code::disallowedType, "disallowed_type"},
        {Code::contentCheck, "content_check"},   {Code::unknownSource, "unknown_source"},
        {Code::unknownSender, "unknown_sender"},
    };
    for (const auto& [code, raw] : table) {
        EXPECT_EQ(QuarantineReasonCodes::rawValue(code), raw);
        EXPECT_EQ(QuarantineReasonCodes::fromRaw(raw), code);
    }
    // Near misses must give no code: the lookup neither folds case, trims spaces nor takes a
    // hyphen for an underscore.
    for (const char* raw : {"malware", "Unsigned", "unknown-device", " unsigned", ""}) {
        EXPECT_EQ(QuarantineReasonCodes::fromRaw(raw), std::nullopt) << raw;
    }
}

TEST(QuarantineReason, StrictReadingNeedsBothTextsAndAKnownCode) {
    EXPECT_EQ(QuarantineReason::decode(R"({"code": "too_large", "message": "File too large", "at": 1})"),
              (QuarantineReason{Code::tooLarge, "File too large"}));
    // The unknown key "at" above is ignored, but each of these leaves the reader without two texts
    // and a known code. Text that is not JSON must surface as the same typed error.
    for (const char* document : {
             R"({"code": "malware", "message": "m"})",
             R"({"code": "too_large"})",
             R"({"message": "m"})",
             R"({"code": 3, "message": "m"})",
             R"({"code": "too_large", "message": null})",
             R"(["too_large", "m"])",
             "not json",
         }) {
        EXPECT_THROW(QuarantineReason::decode(document), QuarantineReasonDecodeError) << document;
    }
}

TEST(QuarantineReason, JsonFormRoundTrips) {
    const QuarantineReason reason{Code::unknownSender, "Email sender is not allowed"};
    EXPECT_EQ(reason.toJson(), nlohmann::json::parse(R"({"code": "unknown_sender",
                                                         "message": "Email sender is not allowed"})"));
    EXPECT_EQ(QuarantineReason::fromJson(reason.toJson()), reason);
}

TEST(QuarantineReasonDocument, LenientReadingTakesWhateverTextsAreThere) {
    using Doc = QuarantineReasonDocument;
    struct Case {
        std::string body;
        Doc expected;
    };
    // The fields are judged apart: code 7 is dropped while its message is kept, and "malware" is
    // kept because the code stays plain text here. A body that is not an object, or that lacks its
    // closing brace, yields neither field.
    for (const Case& c : {
             Case{R"({"code": "too_large", "message": "File too large"})", Doc{"too_large", "File too large"}},
             Case{R"({"code": "malware", "message": "Looks bad"})", Doc{"malware", "Looks bad"}},
             Case{R"({"code": 7, "message": "Number code"})", Doc{std::nullopt, "Number code"}},
             Case{R"({"code": "unsigned", "message": ["x"]})", Doc{"unsigned", std::nullopt}},
             Case{R"({"code": null})", Doc{}},
             Case{R"({})", Doc{}},
             Case{R"(["unsigned"])", Doc{}},
             Case{R"("unsigned")", Doc{}},
             Case{"", Doc{}},
             Case{"{\"code\": \"unsigned\"", Doc{}},
         }) {
        EXPECT_EQ(Doc::read(c.body), c.expected) << c.body;
    }
}

TEST(QuarantineReason, MutatedDocumentsNeverEscapeTheReaders) {
    const std::string valid = R"({"code": "disallowed_type", "message": "Extension not allowed"})";
    for (const auto& mutant : testing::mutations(valid, 1105, 3000)) {
        try {
            // Returning and throwing the typed error both count as a pass; another exception
            // leaves the try block and fails the test.
            QuarantineReason::decode(mutant);
        } catch (const QuarantineReasonDecodeError&) {
        }
        EXPECT_NO_THROW(QuarantineReasonDocument::read(mutant));
    }
}

} // namespace
} // namespace quandrel
