// The decoder of a fetched body: the same file whatever pieces the body arrives in, and once a write() has refused
// it, the body stays refused, and finish() says why.

#include "Quandrel/sync/transfer/BodyDecoder.h"
#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/crypto/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace quandrel {
namespace {

BodyDecoder decoderOf(std::string& plain) {
    return BodyDecoder(
        true, [] { return std::pair<std::string, std::string>("passphrase", ""); },
        [&plain](ByteView piece) { plain += toString(piece); });
}

// The error a call throws, as text; "" when it throws none.
template <typename Error> std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    }
    return {};
}

TEST(BodyDecoder, TheFileIsTheSameWhateverPiecesTheBodyArrivesIn) {
    const Bytes salt(ContentCrypt::fileSaltLength, 7);
    const std::string text = "a result of some length, longer than the start the download rule reads";
    struct Case {
        const char* what;
        Bytes body;
        std::string file;
    };
    const Case cases[] = {
        {"a plain body", toBytes(text), text},
        {"a plain body shorter than the start the rule reads", toBytes("short"), "short"},
        {"an encrypted body", ContentCrypt::encrypt(toBytes(text), "passphrase", "", salt), text},
    };
    for (const Case& c : cases) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{8}, std::size_t{9}, c.body.size()}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            std::string plain;
            BodyDecoder decoder(
                false, [] { return std::pair<std::string, std::string>("passphrase", ""); },
                [&plain](ByteView bytes) { plain += toString(bytes); });
            decoder.begin();
            for (std::size_t at = 0; at < c.body.size(); at += piece) {
                decoder.write(ByteView(c.body).subspan(at, std::min(piece, c.body.size() - at)));
            }
            EXPECT_EQ(decoder.finish(), Crypto::sha256Hex(c.file));
            EXPECT_EQ(plain, c.file);
        }
    }
}

TEST(BodyDecoder, ABodyThatAWriteRefusedIsRefusedByFinishWithTheSameError) {
    const Bytes salt(ContentCrypt::fileSaltLength, 7);
    // A header whose file would be longer than any stored length can say.
    const Bytes overflowing = ContentCrypt::makeHeader(std::numeric_limits<std::int64_t>::max(), salt);
    // A chunk altered on the way, in a body of the length its header announces: only the chunk tells.
    Bytes altered = ContentCrypt::encrypt(toBytes("the result"), "passphrase", "", salt);
    altered[ContentCrypt::headerLength] ^= 1;

    std::string plain;
    BodyDecoder header = decoderOf(plain);
    header.begin();
    const std::string headerRefusal = refusal<ContentCrypt::CryptError>([&] { header.write(overflowing); });
    ASSERT_FALSE(headerRefusal.empty()) << "the header was taken";
    EXPECT_EQ(refusal<ContentCrypt::CryptError>([&] { header.finish(); }), headerRefusal);
    EXPECT_EQ(refusal<ContentCrypt::CryptError>([&] { header.write(toBytes("more")); }), headerRefusal);

    BodyDecoder chunk = decoderOf(plain);
    chunk.begin();
    const std::string chunkRefusal = refusal<Crypto::AeadError>([&] { chunk.write(altered); });
    ASSERT_FALSE(chunkRefusal.empty()) << "the altered chunk was taken";
    EXPECT_EQ(refusal<Crypto::AeadError>([&] { chunk.finish(); }), chunkRefusal);
    EXPECT_EQ(plain, "");

    // Another send of the body starts afresh.
    chunk.begin();
    const Bytes sound = ContentCrypt::encrypt(toBytes("the result"), "passphrase", "", salt);
    chunk.write(sound);
    EXPECT_EQ(chunk.finish(), Crypto::sha256Hex(std::string("the result")));
    EXPECT_EQ(plain, "the result");
}

} // namespace
} // namespace quandrel
