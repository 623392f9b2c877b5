/*
 * Checks the pairing steps that need no network: a JSON record is decoded into a PairingBlob, a
 * key is derived from the code and the record's salt, the ciphertext is opened with it, and the
 * plaintext JSON becomes a credential map. Expected keys and credentials come from fixed vectors,
 * so the code is not measured against itself. Much of the rest pins down which error type each
 * step raises: JSON errors and cipher errors pass through as they are, while PairingError covers
 * pairing's own refusals. Two runs over mutated input hold the decoders to those types.
 */
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/pairing/PairingInput.h"

#include "PairingVectors.h"
#include "SealedRecords.h"
#include "support/Mutation.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quandrel {
namespace {

namespace vectors = pairing_vectors;
using nlohmann::json;

// Uses the very reader under test, whose results PairingHex compares with literal bytes.
Bytes hexBytes(const std::string& text) {
    return PairingBlob::bytesFromHex(text);
}

// Compares whole errors through their operator==. An exception of another type is not caught here
// and fails the calling test.
void expectPairingError(PairingError::Kind kind, const std::function<void()>& action) {
    try {
        action();
        ADD_FAILURE() << "no error";
    } catch (const PairingError& error) {
        EXPECT_EQ(error, PairingError(kind)) << error.what();
    }
}

// Decodes afresh on each call, so a test can damage its copy without affecting the others.
PairingBlob pythonBlob() {
    return PairingBlob::decode(vectors::recordJson());
}

// Gives a record that opens correctly but holds the given text, to reach the checks that come
// after decryption.
PairingBlob blobSealing(const std::string& plaintext) {
    return PairingBlob::decode(vectors::sealedRecordJson(plaintext));
}

// The texts are compared in full because what() is the message meant for the user.
TEST(PairingError, CarriesTheUserMessageOfEachCase) {
    EXPECT_STREQ(PairingError(PairingError::Kind::invalidBlob).what(),
                 "That pairing code didn\u2019t decrypt. Check it and try again.");
    EXPECT_STREQ(PairingError(PairingError::Kind::expired).what(),
                 "That pairing code expired. Ask the bot for a new one.");
    EXPECT_STREQ(PairingError(PairingError::Kind::notFound).what(),
                 "That pairing code was already used or isn\u2019t on the bot.");
    EXPECT_STREQ(PairingError(PairingError::Kind::badInput).what(), "Paste the full pairing link from your bot.");
    // expectPairingError relies on this inequality; if errors of different kinds compared equal,
    // it would accept any kind.
    EXPECT_FALSE(PairingError(PairingError::Kind::expired) == PairingError(PairingError::Kind::notFound));
}

TEST(PairingHex, ReadsPairsWithALeadingZeroForOddCounts) {
    struct Case {
        std::string text;
        Bytes expected;
    };
    // With an odd count the first digit stands alone as a byte: "abc" reads as 0a bc, not as ab
    // 0c. Empty text is valid and gives no bytes.
    const std::vector<Case> cases = {
        {"", {}}, {"00ff7f", {0x00, 0xff, 0x7f}}, {"ABcd", {0xab, 0xcd}}, {"abc", {0x0a, 0xbc}}, {"f", {0x0f}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PairingBlob::bytesFromHex(c.text), c.expected) << c.text;
    }
    // Prefixes, spaces and separators are refused rather than skipped. The two-character
    // std::string keeps its NUL, which a plain literal would lose.
    for (const std::string& bad :
         std::vector<std::string>{"0g", "g", "ab c", "0x12", " ab", "\u00e9", std::string("a\0", 2), "12-"}) {
        expectPairingError(PairingError::Kind::invalidBlob, [&] { PairingBlob::bytesFromHex(bad); });
    }
}

TEST(PairingBlobDecode, ReadsEveryKeyAndIgnoresOthers) {
    json record = json::parse(vectors::recordJson());
    // A negative version is accepted as it stands; decoding checks the type of v, not its meaning.
    record["v"] = -3;
    record["salt"] = "abc";
    record["unknown"] = {1, 2};
    PairingBlob blob = PairingBlob::decode(record.dump());
    EXPECT_EQ(blob.v, -3);
    EXPECT_EQ(blob.id, "rec42");
    EXPECT_EQ(blob.createdAt, "2024-05-01T10:00:00Z");
    EXPECT_EQ(blob.expiresAt, "2024-05-01T10:15:00Z");
    EXPECT_EQ(blob.salt, (Bytes{0x0a, 0xbc}));
    EXPECT_EQ(blob.iv, hexBytes(vectors::ivHex));
    EXPECT_EQ(blob.ciphertext, hexBytes(vectors::ciphertextHex));
}

// Errors in the shape of the JSON keep nlohmann's own types: out_of_range for an absent key,
// type_error for a wrong type, parse_error for text that is no JSON.
TEST(PairingBlobDecode, MissingOrMistypedKeysFailWithTheDecodersError) {
    for (const char* key : {"v", "id", "createdAt", "expiresAt", "salt", "iv", "ciphertext"}) {
        json record = json::parse(vectors::recordJson());
        record.erase(key);
        try {
            PairingBlob::decode(record.dump());
            ADD_FAILURE() << "decoded without " << key;
        } catch (const json::out_of_range& error) {
            // The message has to name the missing key, otherwise the failure would not tell which
            // field the record lacks.
            EXPECT_NE(std::string(error.what()).find(key), std::string::npos) << error.what();
        }
    }
    // The decoder must not convert: nlohmann's plain number conversion would quietly turn 1.5 into
    // 1.
    const std::vector<std::pair<const char*, json>> mistyped = {
        {"v", "1"},
        {"v", 1.5},
        {"v", true},
        {"v", nullptr},
        {"id", 7},
        {"salt", 5},
        {"iv", json::array()},
        {"ciphertext", nullptr},
        {"expiresAt", false},
    };
    for (const auto& [key, value] : mistyped) {
        json record = json::parse(vectors::recordJson());
        record[key] = value;
        EXPECT_THROW(PairingBlob::decode(record.dump()), json::type_error) << key << " = " << value.dump();
    }
    json huge = json::parse(vectors::recordJson());
    // 2 to the power of 63 is one more than the largest signed 64-bit value, so it must be refused
    // instead of wrapping to a negative version.
    huge["v"] = std::uint64_t{1} << 63;
    EXPECT_THROW(PairingBlob::decode(huge.dump()), json::out_of_range);
    EXPECT_THROW(PairingBlob::decode("<html>Gone</html>"), json::parse_error);
    EXPECT_THROW(PairingBlob::decode(""), json::parse_error);
    // An array is valid JSON, so parsing succeeds and the failure comes only when a key is looked
    // up in it.
    EXPECT_THROW(PairingBlob::decode("[1,2]"), json::type_error);
}

TEST(PairingBlobDecode, MalformedHexFieldIsInvalidBlob) {
    for (const char* key : {"salt", "iv", "ciphertext"}) {
        json record = json::parse(vectors::recordJson());
        // The field is a proper JSON string, so the JSON layer accepts it; the hex reader stops at
        // "z" and reports pairing's own error.
        record[key] = "12zz";
        expectPairingError(PairingError::Kind::invalidBlob, [&] { PairingBlob::decode(record.dump()); });
    }
}

// All four spellings reduce to the same characters before the key is derived, so the user may type
// the code in any of these forms. Changing this normalisation would make existing codes derive
// other keys.
TEST(PairingKey, MatchesAnIndependentPbkdf2AndIgnoresCaseHyphensAndSpaces) {
    Bytes salt = hexBytes(vectors::saltHex);
    for (const char* code : {"k7qp-2mzx", "K7QP2MZX", " k7Qp 2mZx ", "K-7-Q-P-2-M-Z-X"}) {
        EXPECT_EQ(Crypto::hex(PairingInput::deriveKey(code, salt)), vectors::keyHex) << code;
    }
    EXPECT_NE(Crypto::hex(PairingInput::deriveKey("k7qp-2mzy", salt)), vectors::keyHex);
    EXPECT_EQ(Crypto::hex(PairingInput::deriveKey("k7qp-2mzx", Bytes{0x0a, 0xbc})), vectors::oddSaltKeyHex);
    // A code of punctuation only normalises to nothing; an empty password and salt still derive a key.
    EXPECT_EQ(Crypto::hex(PairingInput::deriveKey("--", Bytes{})), vectors::emptyInputsKeyHex);
}

TEST(PairingOpenBlob, OpensAnIndependentlyEncryptedRecord) {
    EXPECT_EQ(PairingInput::openBlob(vectors::code, pythonBlob()), vectors::credentials);
    // The same code without its hyphen and in capitals: openBlob has to normalise it just as
    // deriveKey does.
    EXPECT_EQ(PairingInput::openBlob("K7QP 2MZX", pythonBlob()), vectors::credentials);
}

TEST(PairingOpenBlob, OddLengthSaltReadsWithALeadingZero) {
    json record = vectors::plaintext();
    record["bucket"] = "b";
    // The record is sealed under the key for salt 0a bc while its salt field says "abc". It opens
    // only if the decoder pads the odd digit at the front.
    PairingBlob blob = PairingBlob::decode(vectors::sealedRecordJson(record.dump(), "abc", vectors::oddSaltKeyHex));
    EXPECT_EQ(PairingInput::openBlob(vectors::code, blob).at("QUANDREL_BUCKET"), "b");
}

TEST(PairingOpenBlob, WrongCodeOrAlteredRecordFailsAuthentication) {
    EXPECT_THROW(PairingInput::openBlob("k7qp-2mzy", pythonBlob()), Crypto::AeadError);
    PairingBlob altered = pythonBlob();
    // One flipped bit in the encrypted data is enough to fail authentication, so no altered
    // plaintext ever comes out.
    altered.ciphertext[5] ^= 0x01;
    EXPECT_THROW(PairingInput::openBlob(vectors::code, altered), Crypto::AeadError);
    PairingBlob otherTag = pythonBlob();
    // The tag stands at the end of the ciphertext; this changes its last byte and leaves the data
    // as it was.
    otherTag.ciphertext.back() ^= 0x80;
    EXPECT_THROW(PairingInput::openBlob(vectors::code, otherTag), Crypto::AeadError);
}

TEST(PairingOpenBlob, CiphertextOfSixteenBytesOrFewerIsInvalidBlob) {
    // 16 bytes leave room for the tag but for no data, so 16 is the largest size refused. This is
    // reported as a malformed record, before it could count as a failed decryption.
    for (std::size_t size : {std::size_t{16}, std::size_t{0}}) {
        PairingBlob blob = pythonBlob();
        blob.ciphertext.resize(size);
        expectPairingError(PairingError::Kind::invalidBlob, [&] { PairingInput::openBlob(vectors::code, blob); });
    }
}

TEST(PairingOpenBlob, NonceTheCipherRefusesPassesThroughUnchanged) {
    PairingBlob blob = pythonBlob();
    // The shortened nonce is the cipher's to judge, and its CryptoFailure is not turned into a
    // PairingError.
    blob.iv.resize(8);
    EXPECT_THROW(PairingInput::openBlob(vectors::code, blob), Crypto::CryptoFailure);
}

TEST(PairingOpenBlob, DecryptedArrayIsInvalidBlob) {
    // Decryption succeeds here; the refusal is about the content, as credentials are read from an
    // object's keys.
    expectPairingError(PairingError::Kind::invalidBlob,
                       [] { PairingInput::openBlob(vectors::code, blobSealing(R"([{"bucket":"b"}])")); });
}

// Bare strings, numbers and booleans are valid JSON, yet they are refused with the same
// parse_error as broken text. An array gets past that step and fails as invalidBlob instead.
TEST(PairingRecord, TopLevelMustBeJsonObjectOrArray) {
    for (const char* text : {"not json", "", "\"text\"", " 42", "true", "{\"a\":1} trailing", "\xff"}) {
        try {
            PairingInput::readRecord(text);
            ADD_FAILURE() << "read " << text;
        } catch (const json::parse_error& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("[json.exception.parse_error.")) << error.what();
        }
    }
    expectPairingError(PairingError::Kind::invalidBlob, [] { PairingInput::readRecord("[]"); });
}

// The map has all its keys even when the record has none, so a later at() finds an empty value
// rather than throwing.
TEST(PairingCredentialMap, EmptyObjectGivesElevenKeysEmptyAndEncryptionOff) {
    CredentialMap credentials = PairingInput::credentialMap({});
    ASSERT_EQ(credentials.size(), 11u);
    for (const auto& [key, value] : credentials) {
        EXPECT_EQ(value, key == "QUANDREL_ENCRYPTION" ? "off" : "") << key;
    }
}

TEST(PairingCredentialMap, OnlyStringsAndTheBooleanTrueCount) {
    struct Case {
        const char* record;
        const char* bucket;
        const char* encryption;
    };
    // Values of another type count as absent and are not converted: the number 7 gives an empty
    // bucket, and the string "true" leaves encryption off. Keys must match exactly, so
    // "Encryption" is ignored, and an input key spelled like an output key is ignored too.
    const std::vector<Case> cases = {
        {R"({"bucket":"b","encryption":true})", "b", "on"},
        {R"({"bucket":"","encryption":false})", "", "off"},
        {R"({"bucket":7,"encryption":"true"})", "", "off"},
        {R"({"bucket":null,"encryption":1})", "", "off"},
        {R"({"bucket":["b"],"encryption":null})", "", "off"},
        {R"({"bucket":{"b":1},"Encryption":true})", "", "off"},
        {R"({"QUANDREL_BUCKET":"x","bucket":"b\u00e9"})", "b\u00e9", "off"},
    };
    for (const Case& c : cases) {
        CredentialMap credentials = PairingInput::credentialMap(json::parse(c.record));
        EXPECT_EQ(credentials.size(), 11u) << c.record;
        EXPECT_EQ(credentials.at("QUANDREL_BUCKET"), c.bucket) << c.record;
        EXPECT_EQ(credentials.at("QUANDREL_ENCRYPTION"), c.encryption) << c.record;
    }
}

// Every mutant either decodes or fails with the decoder's or pairing's own error.
template <class Decode> void fuzz(const std::string& valid, std::uint64_t seed, Decode decode) {
    // A mutant that still decodes is fine, since a changed byte can leave a valid record; only the
    // type of a failure is judged.
    for (const std::string& text : testing::mutations(valid, seed, 3000)) {
        try {
            decode(text);
        } catch (const json::exception&) {
        } catch (const PairingError& error) {
            // Other kinds, such as expired or badInput, belong to steps that come before decoding
            // and would be wrong here.
            EXPECT_TRUE(error.kind() == PairingError::Kind::invalidBlob ||
                        error.kind() == PairingError::Kind::noPairingRecord)
                << text;
        } catch (const std::exception& error) {
            // This general handler has to stay last: handlers are tried in order, and placed first
            // it would also take the JSON errors that are allowed.
            ADD_FAILURE() << "unexpected " << typeid(error).name() << ": " << error.what() << " for " << text;
        }
    }
}

TEST(PairingFuzz, RecordDecoderAnswersMutantsWithItsTypedErrors) {
    // "0a1b2" has five digits, so the mutants start from a record with an odd-length hex field.
    fuzz(vectors::recordJson("0a1b2"), 1110, [](const std::string& text) { PairingBlob::decode(text); });
}

TEST(PairingFuzz, DecryptedRecordReaderAnswersMutantsWithItsTypedErrors) {
    // The accented letter and the nested list give the mutants multi-byte text and inner values to
    // break, beyond a flat record of plain strings.
    json record = vectors::plaintext();
    record["cryptPassword"] = "p\u00e9";
    record["list"] = json::parse(R"([1,{"x":null}])");
    fuzz(record.dump(), 1111, [](const std::string& text) {
        CredentialMap credentials = PairingInput::readRecord(text);
        // A mutant that is still readable must yield the complete map, whatever keys it lost.
        EXPECT_EQ(credentials.size(), 11u);
    });
}

} // namespace
} // namespace quandrel
