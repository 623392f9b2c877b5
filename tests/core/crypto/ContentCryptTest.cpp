/*
 * Exercises the ContentCrypt file format with GoogleTest, from size arithmetic and header parsing
 * through whole-file encryption to sealing and opening single chunks. The helpers at the top
 * supply repeatable plaintexts and salts, so two runs with the same inputs can be compared byte
 * for byte. Failures come in two types that the tests keep apart: CryptError for problems found in
 * the structure of the data, and Crypto::AeadError for data that is well formed but does not
 * authenticate. Most expected sizes follow from one layout: a 64-byte header, then one record per
 * chunk holding the ciphertext and a 16-byte tag. The tests share constants and helpers but no
 * mutable state, so their order does not matter.
 */
#include "Quandrel/core/crypto/ContentCrypt.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

namespace quandrel {
namespace {

namespace CC = ContentCrypt;

constexpr std::int64_t chunk = CC::chunkSize;
// Distance from the start of one full record to the next: 65536 + 16 = 65552 bytes. A last chunk
// that is not full gives a shorter record, so this cannot be used to find the end of a file.
constexpr std::size_t record = std::size_t(chunk) + CC::tagLength;
// Several different CryptError kinds share this text, so tests that must tell them apart compare
// the error object as well as the message.
const std::string damaged = "Encrypted file is damaged or the passphrase is wrong.";
const std::string notCrypt = "That file is not Quandrel Crypt v1.";

// Because 65536 is not a multiple of 251, neighbouring chunks hold different bytes: with seed 1,
// chunk 0 starts with 13 and chunk 1 with 188. Exchanged or repeated chunks therefore show up in a
// comparison.
Bytes pattern(std::size_t size, unsigned seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        out[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) % 251);
    }
    return out;
}

// Counts upwards from `first`, so salt(0x20) is 20 21 … 3f in hex. The cast wraps past 255.
Bytes salt(std::uint8_t first) {
    Bytes out(CC::fileSaltLength);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// Meant for literals in this test only: an odd last digit is dropped, and std::stoi throws when a
// pair does not start with a number.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Fixes the salt so that the output is deterministic. Tests that derive the file key themselves
// rely on these defaults: passphrase "pass", an empty second passphrase and salt(0).
Bytes encryptWithSalt(const Bytes& plaintext, std::string_view passphrase = "pass", std::string_view password2 = "",
                      std::uint8_t saltStart = 0) {
    const Bytes fileSalt = salt(saltStart);
    return CC::encrypt(plaintext, passphrase, password2, ByteView(fileSalt));
}

// Runs `action` and returns the CryptError it throws; fails the test when it throws nothing or something else.
CC::CryptError cryptErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CC::CryptError& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected CryptError, got: " << other.what();
    }
    ADD_FAILURE() << "expected CryptError, nothing thrown";
    // ADD_FAILURE does not leave the function, so a value is still needed here. The test is
    // already marked as failed, even if the caller happens to expect corruptChunk.
    return CC::CryptError::corruptChunk();
}

// ---- Size rule ----------------------------------------------------------------------------------------------

TEST(ContentCryptSize, EncryptedSizeAndItsInverse) {
    struct Case {
        std::int64_t plaintext;
        std::int64_t stored;
    };
    // One byte past a chunk boundary costs a whole extra tag: 65536 gives 64 + 65536 + 16 = 65616,
    // while 65537 gives 64 + 65537 + 2 * 16 = 65633.
    for (const Case c :
         {Case{0, 64}, Case{1, 81}, Case{65535, 65615}, Case{65536, 65616}, Case{65537, 65633}, Case{131072, 131168}}) {
        EXPECT_EQ(CC::encryptedSize(c.plaintext, chunk), c.stored) << c.plaintext;
        EXPECT_EQ(CC::plaintextSize(c.stored, chunk), c.plaintext) << c.stored;
    }
    // No plaintext has these stored lengths. A record holds at least one byte plus its tag, so 65
    // to 80 is too short for a first record (80 would be a tag with no data), and 65617 to 65632
    // leaves only 1 to 16 bytes after one full record.
    for (const std::int64_t impossible : {std::int64_t(-1), std::int64_t(0), std::int64_t(63), std::int64_t(65),
                                          std::int64_t(80), std::int64_t(65617), std::int64_t(65632)}) {
        EXPECT_EQ(CC::plaintextSize(impossible, chunk), std::nullopt) << impossible;
    }
}

TEST(ContentCryptSize, InverseGivesEveryLengthBackAroundChunkBoundaries) {
    // Tiny chunk sizes make many records out of few bytes. With c = 7 and n = 8 there are two
    // chunks, so the stored size is 64 + 8 + 32 = 104, which must map back to 8.
    for (const std::int64_t c : {std::int64_t(1), std::int64_t(7), chunk}) {
        for (std::int64_t base : {std::int64_t(0), c, 2 * c, 5 * c}) {
            // The lower bound is clamped because encryptedSize throws for negative lengths; for
            // base 0 the loop runs from 0 to 3.
            for (std::int64_t n = std::max<std::int64_t>(0, base - 3); n <= base + 3; ++n) {
                EXPECT_EQ(CC::plaintextSize(CC::encryptedSize(n, c), c), n) << n << " / " << c;
            }
        }
    }
    // The largest stored length still maps without overflow.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const auto n = CC::plaintextSize(max, chunk);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(CC::encryptedSize(*n, chunk), max);
}

// Bad arguments raise standard exceptions, whereas a stored length that merely fits no plaintext
// gives std::nullopt. The last case is a valid length whose header and tags no longer fit in 64
// bits.
TEST(ContentCryptSize, RejectsArgumentsOutsideTheRule) {
    EXPECT_THROW(CC::encryptedSize(-1, chunk), std::invalid_argument);
    EXPECT_THROW(CC::encryptedSize(10, 0), std::invalid_argument);
    EXPECT_THROW(CC::plaintextSize(100, -5), std::invalid_argument);
    EXPECT_THROW(CC::encryptedSize(std::numeric_limits<std::int64_t>::max(), chunk), std::overflow_error);
}

// ---- Round trips ----------------------------------------------------------------------------------------------

TEST(ContentCryptRoundTrip, SizesAroundChunkBoundaries) {
    // 0 has no records, chunk - 1 and chunk have one, and chunk + 1 starts a second. Exact
    // multiples check that no empty record is added at the end.
    for (const std::size_t size :
         {std::size_t(0), std::size_t(1), std::size_t(chunk) - 1, std::size_t(chunk), std::size_t(chunk) + 1,
          2 * std::size_t(chunk), 3 * std::size_t(chunk), 3 * std::size_t(chunk) + 5}) {
        SCOPED_TRACE(size);
        const Bytes plaintext = pattern(size);
        const Bytes file = encryptWithSalt(plaintext, "correct horse", "second");
        EXPECT_EQ(std::int64_t(file.size()), CC::encryptedSize(std::int64_t(size), chunk));
        EXPECT_TRUE(CC::isCryptV1(file));
        const auto header = CC::Header::parse(file);
        EXPECT_EQ(header.plaintextSize, std::int64_t(size));
        EXPECT_EQ(header.fileSalt, salt(0));
        EXPECT_EQ(CC::decrypt(file, "correct horse", "second"), plaintext);
    }
}

// Opens each record by hand with a separately derived key, which pins the record offsets and the
// index numbering from 0. A whole-file round trip would not notice if both directions changed
// together.
TEST(ContentCryptRoundTrip, RecordLayoutOfTwoChunkFile) {
    const Bytes plaintext = pattern(std::size_t(chunk) + 1);
    const Bytes file = encryptWithSalt(plaintext);
    ASSERT_EQ(file.size(), 65633u);
    const Bytes fileKey = CC::deriveFileKey(CC::deriveMasterKey("pass", ""), salt(0));
    const ByteView header(file.data(), CC::headerLength);
    const ByteView first(file.data() + CC::headerLength, record);
    // The second chunk has a single byte of plaintext, so its record is 1 + 16 = 17 bytes: 64 +
    // 65552 + 17 = 65633.
    const ByteView second(file.data() + CC::headerLength + record, 17);
    EXPECT_EQ(CC::openChunk(first, fileKey, header, 0), Bytes(plaintext.begin(), plaintext.begin() + chunk));
    EXPECT_EQ(CC::openChunk(second, fileKey, header, 1), Bytes{plaintext.back()});
}

// With no chunks there is no tag to verify, so a wrong passphrase cannot be detected. Callers must
// not take a successful decrypt of an empty file as proof that the passphrase is right.
TEST(ContentCryptRoundTrip, EmptyPlaintextIsTheHeaderAloneAndOpensWithAnyPassphrase) {
    const Bytes file = encryptWithSalt({}, "one", "two");
    EXPECT_EQ(file, CC::makeHeader(0, salt(0)));
    EXPECT_TRUE(CC::decrypt(file, "other", "").empty());
}

TEST(ContentCryptRoundTrip, SaltIsFreshUnlessGiven) {
    const Bytes plaintext = pattern(100);
    EXPECT_NE(CC::encrypt(plaintext, "p", "q"), CC::encrypt(plaintext, "p", "q"));
    EXPECT_EQ(encryptWithSalt(plaintext, "p", "q", 9), encryptWithSalt(plaintext, "p", "q", 9));

    std::vector<std::size_t> requested;
    // With no explicit salt, the supplied generator is asked instead. The recorded requests show
    // that it is called once, for 32 bytes.
    const Bytes file = CC::encrypt(plaintext, "p", "q", std::nullopt, [&](std::size_t count) {
        requested.push_back(count);
        return salt(0x40);
    });
    EXPECT_EQ(requested, std::vector<std::size_t>{32});
    EXPECT_EQ(CC::Header::parse(file).fileSalt, salt(0x40));
    EXPECT_EQ(CC::decrypt(file, "p", "q"), plaintext);
}

TEST(ContentCryptRoundTrip, SaltOfWrongLengthIsRefused) {
    // Length 0 matters because an empty view is still a given salt: it must be refused and not
    // replaced by a fresh one.
    for (const std::size_t length : {std::size_t(0), std::size_t(31), std::size_t(33)}) {
        const Bytes bad(length, 1);
        const auto error = cryptErrorOf([&] { CC::encrypt(pattern(10), "p", "", ByteView(bad)); });
        EXPECT_EQ(error, CC::CryptError::invalidSalt());
        EXPECT_STREQ(error.what(), "Encryption salt is the wrong size.");
        // Output of the generator is held to the same length rule, even for an empty plaintext
        // where no chunk would be sealed.
        EXPECT_EQ(cryptErrorOf([&] { CC::encrypt({}, "p", "", std::nullopt, [&](std::size_t) { return bad; }); }),
                  CC::CryptError::invalidSalt());
    }
}

// ---- Known answers ------------------------------------------------------------------------------------------

// Made with a short python3 script, independent of this code: HKDF-SHA-256 written out with hashlib and hmac
// (extract, then expand), the nonce as hmac.new(fileKey, label + index.to_bytes(8, "big")).digest()[:12], and
// the chunks sealed with ChaCha20Poly1305 from the python `cryptography` package.
TEST(ContentCryptKnownAnswer, KeysNoncesAndFiles) {
    const Bytes master = CC::deriveMasterKey("correct horse battery staple", "second factor");
    EXPECT_EQ(Crypto::hex(master), "cd3383b81c14eca1ad0836fa7f0cb440809de7957fb24d73eaaaa6af5f082a2e");
    const Bytes fileKey = CC::deriveFileKey(master, salt(0));
    EXPECT_EQ(Crypto::hex(fileKey), "5de6779ff2c24c384daf82102abfd5e52888a717030eef248a4993573d049ac6");
    EXPECT_EQ(Crypto::hex(CC::chunkNonce(fileKey, 0)), "02903a715410554ab0741d57");
    EXPECT_EQ(Crypto::hex(CC::chunkNonce(fileKey, 1)), "42a9e36f13a993146f6f2395");

    // 21 bytes of plaintext make 64 + 21 + 16 = 101 bytes of file. These values fix the format: if
    // a change to the code alters them, files that were already written can no longer be read.
    const Bytes expected = fromHex("514e435201000000000100000000000000000015000102030405060708090a0b0c0d0e0f1011"
                                   "12131415161718191a1b1c1d1e1f000000000000000000000000ff09bf1d2dea9302ac873344d6"
                                   "732eeadba269468a10dd452db8f0bbbbdcb972a1085c0c55");
    const Bytes plaintext = toBytes("Quandrel test vector\n");
    EXPECT_EQ(CC::encrypt(plaintext, "correct horse battery staple", "second factor", ByteView(salt(0))), expected);
    EXPECT_EQ(CC::decrypt(expected, "correct horse battery staple", "second factor"), plaintext);

    // An empty second passphrase: the master-key salt is 32 zero bytes. Two chunks, salt ff fe … e0.
    EXPECT_EQ(Crypto::hex(CC::deriveMasterKey("pw", "")),
              "6eeb1c177a056eee09b0746a47057b68e323f232644f7ba226051c54989ef3a0");
    Bytes descending(32);
    for (std::size_t i = 0; i < descending.size(); ++i) {
        descending[i] = static_cast<std::uint8_t>(255 - i);
    }
    Bytes longText(std::size_t(chunk) + 100);
    for (std::size_t i = 0; i < longText.size(); ++i) {
        // Same formula as pattern() but without its seed term. Calling pattern() with the default
        // seed would add 13 before the modulo and miss the digest below.
        longText[i] = static_cast<std::uint8_t>((i * 7) % 251);
    }
    const Bytes file = CC::encrypt(longText, "pw", "", ByteView(descending));
    // One full record and one of 100 bytes: 64 + 65552 + 116 = 65732.
    EXPECT_EQ(file.size(), 65732u);
    EXPECT_EQ(Crypto::sha256Hex(file), "ff690b5d90615b9dc5f280b8fa26b7edbc952eeb30b743efdb6f69f73408b26f");
}

TEST(ContentCryptKnownAnswer, EmptySecondPassphraseIsNotTheDigestOfEmpty) {
    // HMAC pads short keys with zeros, so one zero byte and 32 zero bytes would give the same key
    // if the second passphrase went into HKDF unhashed. The explicit length is needed because a
    // plain literal would end at the NUL.
    EXPECT_NE(CC::deriveMasterKey("pw", ""), CC::deriveMasterKey("pw", std::string_view("\0", 1)));
    const Bytes master = Crypto::hkdfSha256(Crypto::sha256("pw"), Bytes(32, 0), asBytes(CC::masterLabel), 32);
    EXPECT_EQ(CC::deriveMasterKey("pw", ""), master);
    // Passphrases are used as given: no trimming.
    EXPECT_NE(CC::deriveMasterKey("pw", ""), CC::deriveMasterKey("pw ", ""));
}

// ---- Header ---------------------------------------------------------------------------------------------------

TEST(ContentCryptHeader, MakeAndParse) {
    const Bytes header = CC::makeHeader(0x0102030405060708, salt(0x20));
    ASSERT_EQ(header.size(), 64u);
    // Integers are big-endian. Bytes 0-3 hold the magic, 4 the version, 5 the flags, 6-7 are
    // reserved, 8-11 hold the chunk size (00010000 = 65536) and 12-19 the plaintext size; the salt
    // follows at 20-51 and reserved bytes at 52-63.
    EXPECT_EQ(Crypto::hex(ByteView(header).first(20)), "514e435201000000000100000102030405060708");
    EXPECT_EQ(Bytes(header.begin() + 52, header.end()), Bytes(12, 0));

    const auto parsed = CC::Header::parse(header);
    const CC::Header expected{1, 0, chunk, 0x0102030405060708, salt(0x20), header};
    EXPECT_EQ(parsed, expected);

    // Reserved bytes are not examined but are kept as read.
    Bytes reserved = header;
    reserved[6] = 0xaa;
    reserved[63] = 0x55;
    EXPECT_EQ(CC::Header::parse(reserved).header, reserved);
    // Equality includes the raw header bytes, so two headers with identical fields still differ
    // when their reserved bytes do. Keeping the raw bytes matters because chunks are authenticated
    // against them.
    EXPECT_NE(CC::Header::parse(reserved), parsed);

    EXPECT_THROW(CC::makeHeader(-1, salt(0)), std::invalid_argument);
    EXPECT_EQ(cryptErrorOf([] { CC::makeHeader(1, Bytes(16)); }), CC::CryptError::invalidSalt());
}

// When several fields are bad, the first check decides the error: the length comes before the
// magic, the plaintext size before the version, and the version before the flags. Moving a check
// changes the message users see.
TEST(ContentCryptHeader, ParseErrorsInTheirOrder) {
    const Bytes valid = CC::makeHeader(5, salt(0));
    // Overwrites single header bytes by offset in a fresh copy of a valid header for 5 bytes of
    // plaintext, so cases do not affect each other.
    auto with = [&](std::initializer_list<std::pair<std::size_t, std::uint8_t>> changes) {
        Bytes bytes = valid;
        for (const auto& [at, value] : changes) {
            bytes[at] = value;
        }
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes data;
        CC::CryptError error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"63 bytes", Bytes(valid.begin(), valid.end() - 1), CC::CryptError::shortHeader(), notCrypt},
        {"empty", Bytes{}, CC::CryptError::shortHeader(), notCrypt},
        {"magic only", toBytes("QNCR"), CC::CryptError::shortHeader(), notCrypt},
        {"64 zero bytes", Bytes(64, 0), CC::CryptError::notQuandrelCrypt(), notCrypt},
        {"lower-case magic", with({{0, 'q'}}), CC::CryptError::notQuandrelCrypt(), notCrypt},
        {"size 2^63 beats version", with({{12, 0x80}, {4, 2}}), CC::CryptError::invalidPlaintextSize(), damaged},
        {"size 2^64-1", with({{12, 0xff}, {13, 0xff}, {14, 0xff}, {15, 0xff}, {16, 0xff}, {17, 0xff}, {18, 0xff}}),
         CC::CryptError::invalidPlaintextSize(), damaged},
        {"version 2 beats flags", with({{4, 2}, {5, 1}}), CC::CryptError::unsupportedVersion(2),
         "Unsupported Quandrel Crypt version 2."},
        {"version 0", with({{4, 0}}), CC::CryptError::unsupportedVersion(0), "Unsupported Quandrel Crypt version 0."},
        {"version 255", with({{4, 255}}), CC::CryptError::unsupportedVersion(255),
         "Unsupported Quandrel Crypt version 255."},
        {"flags 1 beats chunk size", with({{5, 1}, {10, 0}}), CC::CryptError::unsupportedFlags(1), damaged},
        {"chunk size 32768", with({{9, 0}, {10, 0x80}}), CC::CryptError::unsupportedChunkSize(32768), damaged},
        {"chunk size 2^32-1", with({{8, 0xff}, {9, 0xff}, {10, 0xff}, {11, 0xff}}),
         CC::CryptError::unsupportedChunkSize(0xffffffff), damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = cryptErrorOf([&] { CC::Header::parse(c.data); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.what(), c.message);
    }
    EXPECT_EQ(CC::CryptError::unsupportedChunkSize(32768).chunkSize(), 32768);
    // The offending value takes part in equality, not just the kind of error.
    EXPECT_NE(CC::CryptError::unsupportedVersion(2), CC::CryptError::unsupportedVersion(3));
}

TEST(ContentCryptHeader, PrefixTests) {
    // Only the four magic bytes count here. Passing this test does not mean that Header::parse
    // will accept the data; these four bytes alone are a short header.
    EXPECT_TRUE(CC::isCryptV1(toBytes("QNCR")));
    EXPECT_FALSE(CC::isCryptV1(toBytes("QNC")));
    EXPECT_FALSE(CC::isCryptV1(toBytes("QNCX....")));
    // The legacy prefix is eight bytes including two NULs, hence the explicit lengths: without
    // them the view would stop after RCLONE.
    EXPECT_TRUE(CC::isLegacyRcloneCrypt(asBytes(std::string_view("RCLONE\0\0", 8))));
    EXPECT_TRUE(CC::isLegacyRcloneCrypt(asBytes(std::string_view("RCLONE\0\0nonce...", 16))));
    EXPECT_FALSE(CC::isLegacyRcloneCrypt(asBytes(std::string_view("RCLONE\0", 7))));
    EXPECT_FALSE(CC::isLegacyRcloneCrypt(asBytes(std::string_view("RCLONE\0\1", 8))));
}

// ---- Decryption failures ----------------------------------------------------------------------------------

TEST(ContentCryptDecrypt, LegacyRcloneObjectsAreRefusedFirst) {
    const std::string message = "This object is still rclone-crypt. Run `npx quandrel-bot migrate-crypt`, then sync.";
    // Two lengths below the 64-byte header and one above it, so that decryptV1 fails in both of
    // its ways: a short header first, then a wrong magic.
    for (const std::size_t length : {std::size_t(8), std::size_t(40), std::size_t(200)}) {
        Bytes data(length, 0);
        // Six bytes are enough because the buffer is zero-filled and already supplies the two NULs
        // of the prefix.
        std::memcpy(data.data(), "RCLONE", 6);
        const auto error = cryptErrorOf([&] { CC::decrypt(data, "p", ""); });
        EXPECT_EQ(error, CC::CryptError::legacyRcloneCrypt());
        EXPECT_EQ(error.what(), message);
        // decryptV1 alone does not know the legacy format.
        EXPECT_EQ(cryptErrorOf([&] { CC::decryptV1(data, "p", ""); }).kind(),
                  length < 64 ? CC::CryptError::Kind::shortHeader : CC::CryptError::Kind::notQuandrelCrypt);
    }
}

TEST(ContentCryptDecrypt, LengthMustMatchTheHeaderBeforeAnyKeyIsUsed) {
    const Bytes file = encryptWithSalt(pattern(std::size_t(chunk) + 10));
    const auto expected = std::int64_t(file.size());
    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes appended = file;
    appended.push_back(0);
    const std::vector<Case> cases = {
        {"one byte appended", appended},
        {"one byte removed", Bytes(file.begin(), file.end() - 1)},
        {"last record dropped", Bytes(file.begin(), file.end() - 26)},
        {"header only", Bytes(file.begin(), file.begin() + 64)},
        {"a record duplicated",
         [&] {
             Bytes twice = file;
             twice.insert(twice.end(), file.begin() + 64, file.begin() + 64 + std::ptrdiff_t(record));
             return twice;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A wrong passphrase as well: the length test comes first, so the AEAD is never reached.
        const auto error = cryptErrorOf([&] { CC::decrypt(c.data, "wrong", "wrong"); });
        EXPECT_EQ(error, CC::CryptError::lengthMismatch(std::int64_t(c.data.size()), expected));
        EXPECT_EQ(error.stored(), std::int64_t(c.data.size()));
        EXPECT_EQ(error.expected(), expected);
        EXPECT_EQ(error.what(), damaged);
    }
}

// The size fits the header field, but adding the header and tags exceeds 64 bits. It must surface
// as a CryptError and not as the std::overflow_error that encryptedSize throws.
TEST(ContentCryptDecrypt, PlaintextSizeWhoseStoredLengthOverflows) {
    Bytes header = CC::makeHeader(std::numeric_limits<std::int64_t>::max(), salt(0));
    EXPECT_EQ(cryptErrorOf([&] { CC::decrypt(header, "p", ""); }), CC::CryptError::invalidPlaintextSize());
}

// Each alteration keeps the header parseable and the length consistent with it, so the structural
// checks pass and only the tags can catch it.
TEST(ContentCryptDecrypt, AlteredDataFailsAuthentication) {
    const Bytes plaintext = pattern(3 * std::size_t(chunk) + 100);
    const Bytes file = encryptWithSalt(plaintext, "pass", "two");
    const std::size_t r0 = CC::headerLength;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> alter;
    };
    const std::vector<Case> cases = {
        {"ciphertext byte of chunk 1", [&](Bytes& b) { b[r0 + record + 500] ^= 0x01; }},
        {"tag byte of the last chunk", [&](Bytes& b) { b.back() ^= 0x80; }},
        {"reserved header byte", [&](Bytes& b) { b[6] = 1; }},
        {"last reserved header byte", [&](Bytes& b) { b[63] = 1; }},
        {"salt byte", [&](Bytes& b) { b[20] ^= 0xff; }},
        {"records 0 and 1 swapped",
         [&](Bytes& b) {
             std::swap_ranges(b.begin() + std::ptrdiff_t(r0), b.begin() + std::ptrdiff_t(r0 + record),
                              b.begin() + std::ptrdiff_t(r0 + record));
         }},
        {"last full record dropped, header size patched to match",
         [&](Bytes& b) {
             // A consistent truncation: the length test passes, but every chunk authenticates the header.
             b.erase(b.end() - std::ptrdiff_t(100 + CC::tagLength), b.end());
             // The size was 3 * 65536 + 100 = 196708, or 0x030064. Bytes 17-19 become 03 00 00,
             // which is 196608 and matches the three full records left.
             b[17] = 0x03;
             b[18] = 0x00;
             b[19] = 0x00;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes altered = file;
        c.alter(altered);
        // Guards against an alteration that changes nothing, which would make the case
        // meaningless.
        ASSERT_NE(altered, file);
        EXPECT_THROW(CC::decrypt(altered, "pass", "two"), Crypto::AeadError);
    }
}

TEST(ContentCryptDecrypt, WrongPassphrasesFailAuthentication) {
    const Bytes plaintext = pattern(1000);
    const Bytes withSecond = encryptWithSalt(plaintext, "pass", "two");
    const Bytes withoutSecond = encryptWithSalt(plaintext, "pass", "");
    EXPECT_THROW(CC::decrypt(withSecond, "Pass", "two"), Crypto::AeadError);
    EXPECT_THROW(CC::decrypt(withSecond, "pass", "tw0"), Crypto::AeadError);
    EXPECT_THROW(CC::decrypt(withSecond, "pass", ""), Crypto::AeadError);
    // A second passphrase of one zero byte must not count as having none.
    EXPECT_THROW(CC::decrypt(withoutSecond, "pass", std::string_view("\0", 1)), Crypto::AeadError);
    EXPECT_EQ(CC::decrypt(withoutSecond, "pass", ""), plaintext);
}

TEST(ContentCryptDecrypt, OpenChunkChecksRecordAndIndex) {
    const Bytes file = encryptWithSalt(pattern(40));
    const Bytes fileKey = CC::deriveFileKey(CC::deriveMasterKey("pass", ""), salt(0));
    const ByteView header(file.data(), CC::headerLength);
    // 40 bytes of ciphertext and a 16-byte tag.
    const ByteView sealed(file.data() + CC::headerLength, 56);
    EXPECT_EQ(CC::openChunk(sealed, fileKey, header, 0), pattern(40));
    EXPECT_THROW(CC::openChunk(sealed, fileKey, header, 1), Crypto::AeadError);
    // 15 bytes cannot even hold a tag, so this is a structural error. With 16 bytes there is a tag
    // and no ciphertext, which reaches the cipher and fails authentication instead.
    EXPECT_EQ(cryptErrorOf([&] { CC::openChunk(sealed.first(15), fileKey, header, 0); }),
              CC::CryptError::corruptChunk());
    EXPECT_THROW(CC::openChunk(sealed.first(16), fileKey, header, 0), Crypto::AeadError);
}

// ---- Mutations ----------------------------------------------------------------------------------------------

TEST(ContentCryptDecrypt, MutantsDecryptOrFailWithTypedErrors) {
    struct Seed {
        Bytes file;
        int count;
    };
    std::vector<Seed> seeds = {
        {encryptWithSalt({}), 1500},
        {encryptWithSalt(pattern(50)), 3000},
        {encryptWithSalt(pattern(std::size_t(chunk) + 3)), 400},
    };
    Bytes legacy(100, 0x11);
    std::memcpy(legacy.data(), "RCLONE\0\0", 8);
    seeds.push_back({legacy, 500});

    int decrypted = 0;
    int typed = 0;
    for (std::size_t s = 0; s < seeds.size(); ++s) {
        const std::string valid = toString(seeds[s].file);
        // Each seed file gets its own generator seed, fixed by its position in the list. Inserting
        // a seed file earlier in the list therefore changes the seeds passed for those after it.
        for (const std::string& mutant : testing::mutations(valid, 0xC0FFEE + s, seeds[s].count)) {
            try {
                CC::decrypt(asBytes(mutant), "pass", "");
                ++decrypted;
            } catch (const CC::CryptError&) {
                ++typed;
            } catch (const Crypto::AeadError&) {
                ++typed;
            } catch (const std::exception& other) {
                // FAIL returns from the test, so the first untyped exception ends the run.
                FAIL() << "untyped failure: " << other.what();
            }
        }
    }
    // These counts show that the loop reached both outcomes; without them an empty mutant list
    // would pass.
    EXPECT_GT(typed, 0);
    EXPECT_GT(decrypted, 0); // mutants of the empty file's reserved bytes still open
}

// Sealer and Opener must agree with the whole-file functions byte for byte. For size 0 both loops
// are skipped and the header alone has to match.
TEST(ContentCryptRoundTrip, ChunkByChunkGivesAndTakesTheSameFiles) {
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(chunk), 3 * std::size_t(chunk) + 5}) {
        SCOPED_TRACE(size);
        const Bytes plaintext = pattern(size);
        const Bytes fileSalt = salt(0);
        // The total size is needed up front because it is part of the header, and each chunk is
        // authenticated against that header.
        CC::Sealer sealer(std::int64_t(size), "correct horse", "second", ByteView(fileSalt));
        Bytes sealed = sealer.header();
        for (std::size_t offset = 0, index = 0; offset < size; offset += std::size_t(chunk), ++index) {
            const auto piece = ByteView(plaintext).subspan(offset, std::min(size - offset, std::size_t(chunk)));
            const std::size_t at = sealed.size();
            sealed.resize(at + piece.size() + CC::tagLength);
            // seal writes the ciphertext and tag straight into the buffer, so room for
            // piece.size() + 16 bytes must exist first. The pointer is taken after the resize
            // because growing the vector can move its storage.
            sealer.seal(index, piece, sealed.data() + at);
        }
        EXPECT_EQ(sealed, encryptWithSalt(plaintext, "correct horse", "second"));

        CC::Opener opener(sealed, "correct horse", "second");
        EXPECT_EQ(opener.storedSize(), std::int64_t(sealed.size()));
        Bytes opened;
        std::size_t at = CC::headerLength;
        for (std::uint64_t index = 0; opened.size() < size; ++index) {
            const std::size_t length = std::min(size - opened.size(), std::size_t(chunk));
            const std::size_t start = opened.size();
            opened.resize(start + length);
            opener.open(index, ByteView(sealed).subspan(at, length + CC::tagLength), opened.data() + start);
            // Records are read in steps of ciphertext plus tag while plaintext grows without the
            // tags. For 3 * 65536 + 5 bytes, `at` runs 64, 65616, 131168, 196720 and ends at
            // 196741, the file size.
            at += length + CC::tagLength;
        }
        EXPECT_EQ(opened, plaintext);
    }
    // The header is checked in the constructor, so input shorter than 64 bytes fails before any
    // chunk is opened.
    EXPECT_THROW(CC::Opener(Bytes(10, 0), "p", ""), CC::CryptError);
}

} // namespace
} // namespace quandrel
