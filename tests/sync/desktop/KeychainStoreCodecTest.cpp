/*
 * Checks the JSON text form of a credential map on its own, with no keyring involved. Encoding a
 * map and decoding the text must give an equal map; decoding anything but an object of strings
 * gives nullopt, while encoding text that is not UTF-8 throws.
 */
#include "Quandrel/sync/desktop/KeychainStore.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace quandrel {
namespace {

using KeychainStore::CredentialMap;

TEST(KeychainStoreCodecTest, EncodesCompactlyAndReadsBack) {
    const CredentialMap map{{"QUANDREL_ACCESS_KEY", "AK"}, {"QUANDREL_NOTE", "a \"quoted\" é\n"}};
    const std::string encoded = KeychainStore::encode(map);
    EXPECT_EQ(encoded, R"({"QUANDREL_ACCESS_KEY":"AK","QUANDREL_NOTE":"a \"quoted\" é\n"})");
    EXPECT_EQ(KeychainStore::decode(encoded), map);
    EXPECT_EQ(KeychainStore::encode({}), "{}");
}

TEST(KeychainStoreCodecTest, ReadsOnlyObjectsOfStrings) {
    struct Case {
        const char* data;
        std::optional<CredentialMap> expected;
    };
    const Case cases[] = {
        {R"({})", CredentialMap{}},
        {R"({"B":"2","A":"1"})", CredentialMap{{"A", "1"}, {"B", "2"}}},
        {R"({"A":"\u00e9\ud83d\ude00"})", CredentialMap{{"A", "é\xf0\x9f\x98\x80"}}},
        {R"({"A":"1","A":"2"})", CredentialMap{{"A", "2"}}},
        {R"({"A":1})", std::nullopt},
        {R"({"A":null})", std::nullopt},
        {R"({"A":["x"]})", std::nullopt},
        {R"({"A":{"B":"x"}})", std::nullopt},
        {R"(["A"])", std::nullopt},
        {R"("A")", std::nullopt},
        {R"({"A":"1"} trailing)", std::nullopt},
        {"", std::nullopt},
        {"{\"A\":\"\xff\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeychainStore::decode(c.data), c.expected) << c.data;
    }
}

TEST(KeychainStoreCodecTest, TextThatIsNotUtf8CannotBeEncoded) {
    // The byte c3 opens a two-byte sequence that the string ends without completing.
    EXPECT_THROW(KeychainStore::encode({{"A", "\xc3"}}), nlohmann::json::exception);
}

TEST(KeychainStoreCodecTest, MutatedDataDecodesOrGivesNothing) {
    const std::string valid = KeychainStore::encode(
        {{"QUANDREL_ACCESS_KEY", "AKIA"}, {"QUANDREL_DEVICE_ID", "mac-1"}, {"QUANDREL_SECRET_KEY", "s\\e\"c"}});
    for (const std::string& mutant : quandrel::testing::mutations(valid, 0x6b657963, 4000)) {
        // A mutant may still be valid, for example with one letter changed inside a value, so
        // nullopt cannot be demanded; an exception from decode would fail the test.
        const std::optional<CredentialMap> decoded = KeychainStore::decode(mutant);
        if (decoded) {
            // Whatever decodes is a map that the store can write again.
            EXPECT_EQ(KeychainStore::decode(KeychainStore::encode(*decoded)), decoded);
        }
    }
}

} // namespace
} // namespace quandrel
