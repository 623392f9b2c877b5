/*
 * Pins the hashes, key derivations and authenticated encryption to literal hex answers, then holds
 * the chunked and background digests to the one-shot functions. Those later comparisons rest on
 * the fixed answers, since two routes that agree could still both be wrong. Inputs travel as hex
 * or text into byte buffers, and outputs come back as lower-case hex. Each test builds its own
 * keys, data and streams, but the background digest test counts the threads of the whole process,
 * so a thread started or ended elsewhere while it runs would change its result.
 */
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/crypto/BackgroundDigest.h"
#include "support/ProcessThreads.h"

#include <gtest/gtest.h>

using namespace quandrel;

namespace {

// Takes two digits at a time, so "0b0c" gives the bytes 0x0b and 0x0c. A last digit without a
// partner is dropped silently, and a pair that does not start like a number makes std::stoi throw.
Bytes unhex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

} // namespace

// Known answers from the published standards' test vectors.
TEST(Crypto, HashesMatchPublishedVectors) {
    EXPECT_EQ(Crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // RFC 1321, appendix A.5.
    EXPECT_EQ(Crypto::md5Hex(asBytes("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Crypto::md5Hex(asBytes("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // RFC 4231, test case 2.
    EXPECT_EQ(Crypto::hmacSha256Hex(asBytes("Jefe"), asBytes("what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(Crypto::hex(Crypto::hmacSha256("", "")),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, StreamingHashEqualsWholeHash) {
    std::string data(200000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>(i * 31);
    }
    Crypto::Sha256Stream stream;
    Crypto::Md5Stream md5;
    // 4097 is 64 * 64 + 1, so each piece ends one byte further into a 64-byte hash block and the
    // streams must carry partial blocks over. The last piece is shorter, 3344 bytes, because
    // substr cuts its count at the end of the text.
    for (std::size_t at = 0; at < data.size(); at += 4097) {
        stream.update(std::string_view(data).substr(at, 4097));
        md5.update(std::string_view(data).substr(at, 4097));
    }
    EXPECT_EQ(stream.finishHex(), Crypto::sha256Hex(data));
    EXPECT_EQ(stream.finishHex(), Crypto::sha256Hex("")) << "a finished stream starts over";
    EXPECT_EQ(md5.finishHex(), Crypto::md5Hex(asBytes(data)));
    EXPECT_EQ(md5.finishHex(), "d41d8cd98f00b204e9800998ecf8427e") << "a finished stream starts over";
}

// Small streams are hashed in place, large ones partly on the digest's own thread: the digest is the same.
TEST(Crypto, BackgroundDigestEqualsWholeHash) {
    // Derived from the threshold, so the whole body stays well above it if the constant changes.
    Bytes data(3 * Crypto::BackgroundDigest::inlineBytes + 12345);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // i * 7 alone repeats every 256 bytes; the second term shifts the pattern by one for each
        // further 4096 bytes, so byte 0 is 0 and byte 4096 is 1.
        data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    }
    Crypto::BackgroundDigest digest(Crypto::DigestStream::Algorithm::md5);
    // One digest object serves all three lengths, so each pass also needs finishHex to have left
    // it ready for a new body.
    for (const std::size_t length : {std::size_t{100}, std::size_t{300'000}, data.size()}) {
        SCOPED_TRACE(length);
        const ByteView body = ByteView(data).first(length);
        for (std::size_t at = 0; at < body.size(); at += 65'537) {
            // The count must be clamped by hand: a subspan reaching past the end is undefined,
            // unlike substr on a string_view.
            digest.update(body.subspan(at, std::min<std::size_t>(65'537, body.size() - at)));
        }
        EXPECT_EQ(digest.finishHex(), Crypto::md5Hex(body));
    }
    // A body that begins again (a retried send) drops what the earlier one fed.
    digest.update(data);
    digest.finishHex();
    digest.update(ByteView(data).first(10));
    EXPECT_EQ(digest.finishHex(), Crypto::md5Hex(ByteView(data).first(10)));
    // One dropped in mid-stream, with pieces still queued, ends its thread.
    const std::size_t before = quandrel::testing::threadsOfThisProcess();
    {
        Crypto::BackgroundDigest abandoned(Crypto::DigestStream::Algorithm::md5);
        for (std::size_t at = 0; at < data.size(); at += 65'537) {
            abandoned.update(ByteView(data).subspan(at, std::min<std::size_t>(65'537, data.size() - at)));
        }
        // Has to be read inside the scope, while the abandoned digest exists; its destructor runs
        // at the closing brace without finishHex having been called.
        EXPECT_EQ(quandrel::testing::threadsOfThisProcess(), before + 1)
            << "the digest never hashed on a thread of its own";
    }
    EXPECT_EQ(quandrel::testing::threadsOnceDownTo(before), before);
}

TEST(Crypto, KeyDerivationsMatchPublishedVectors) {
    // RFC 5869, test case 1.
    auto okm = Crypto::hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                  unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(Crypto::hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1).
    auto key = Crypto::pbkdf2Sha256(asBytes("passwd"), asBytes("salt"), 1, 64);
    // 64 bytes are two SHA-256 outputs, so the second derived block is checked as well as the
    // first.
    EXPECT_EQ(Crypto::hex(key), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Crypto, ChaChaPolyMatchesRfc8439AndRejectsTampering) {
    // RFC 8439, section 2.8.2.
    auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto nonce = unhex("070000004041424344454647");
    auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                       "sunscreen would be it.";
    auto sealed = Crypto::seal(Crypto::Aead::chaCha20Poly1305, key, nonce, asBytes(text), aad);
    // The sealed form is the ciphertext followed by a 16-byte tag: the last 16 bytes are the tag,
    // the first 16 the start of the ciphertext.
    EXPECT_EQ(Crypto::hex(ByteView(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(Crypto::hex(ByteView(sealed).first(16)), "d31a8d34648e60db7b86afbc53ef7ec2");
    EXPECT_EQ(toString(Crypto::open(Crypto::Aead::chaCha20Poly1305, key, nonce, sealed, aad)), text);

    auto tampered = sealed;
    // Byte 5 lies in the ciphertext, not in the tag. The change is made on a copy because the
    // checks below need the intact message.
    tampered[5] ^= 1;
    EXPECT_THROW(Crypto::open(Crypto::Aead::chaCha20Poly1305, key, nonce, tampered, aad), Crypto::AeadError);
    EXPECT_THROW(Crypto::open(Crypto::Aead::chaCha20Poly1305, key, nonce, sealed, {}), Crypto::AeadError);
    // Ten bytes cannot even hold the 16-byte tag; such input must give the same error as a failed
    // check.
    EXPECT_THROW(Crypto::open(Crypto::Aead::chaCha20Poly1305, key, nonce, ByteView(sealed).first(10)),
                 Crypto::AeadError);
}

TEST(Crypto, AesGcmRoundTripsAndMatchesKnownAnswer) {
    // NIST GCM test case 13 (256-bit zero key, zero IV, empty plaintext): the tag alone.
    Bytes key(32, 0);
    Bytes nonce(12, 0);
    EXPECT_EQ(Crypto::hex(Crypto::seal(Crypto::Aead::aes256Gcm, key, nonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
    // Test case 14: one zero block.
    Bytes block(16, 0);
    // 16 bytes of ciphertext, then the 16-byte tag: 64 hex digits.
    EXPECT_EQ(Crypto::hex(Crypto::seal(Crypto::Aead::aes256Gcm, key, nonce, block)),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    auto sealed = Crypto::seal(Crypto::Aead::aes256Gcm, key, nonce, block);
    EXPECT_EQ(Crypto::open(Crypto::Aead::aes256Gcm, key, nonce, sealed), block);
    Bytes otherKey(32, 1);
    EXPECT_THROW(Crypto::open(Crypto::Aead::aes256Gcm, otherKey, nonce, sealed), Crypto::AeadError);
}

TEST(Crypto, RejectsWrongKeyOrNonceSizes) {
    // Each call has one wrong size: a 16-byte key where AES-256 takes 32, then an 8-byte nonce,
    // where 12 are needed, beside a key of the right length.
    EXPECT_THROW(Crypto::seal(Crypto::Aead::aes256Gcm, Bytes(16), Bytes(12), {}), Crypto::CryptoFailure);
    EXPECT_THROW(Crypto::seal(Crypto::Aead::chaCha20Poly1305, Bytes(32), Bytes(8), {}), Crypto::CryptoFailure);
}

TEST(Crypto, RandomBytesDiffer) {
    EXPECT_EQ(Crypto::randomBytes(0).size(), 0u);
    EXPECT_NE(Crypto::randomBytes(32), Crypto::randomBytes(32));
}
