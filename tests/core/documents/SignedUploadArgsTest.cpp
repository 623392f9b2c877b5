/*
 * Pins the exact text, signature and metadata that accompany a signed upload. The device id, key,
 * size, time and optional note are joined into one text, that text is signed with HMAC-SHA-256,
 * and the signature is placed in the metadata beside the same device id and time. Because the
 * signature covers exact bytes, a change in separators, number format or note cleaning changes the
 * result. The remaining tests cover the guard against empty bodies and the choice of folders whose
 * uploads are signed.
 */
#include "Quandrel/core/documents/SignedUploadArgs.h"
#include "Quandrel/core/documents/PromptMeta.h"
#include "Quandrel/core/util/QuandrelError.h"
#include "Quandrel/core/documents/UploadPolicy.h"

#include <gtest/gtest.h>

namespace quandrel {
namespace {

using Metadata = std::map<std::string, std::string>;

TEST(SignedUploadArgs, SignedTextJoinsPartsWithLineFeedsAndAddsNoteOnlyWhenPresent) {
    // An empty note must not leave a trailing line feed, or the signed bytes would differ. A size
    // of 0 is still written, so the line count depends on the note alone.
    EXPECT_EQ(SignedUploadArgs::signedText("d1", "inbox/a.txt", 5, "2025-03-01T14:05:09Z", ""),
              "d1\ninbox/a.txt\n5\n2025-03-01T14:05:09Z");
    EXPECT_EQ(SignedUploadArgs::signedText("d1", "inbox/a.txt", 5, "2025-03-01T14:05:09Z", "hi"),
              "d1\ninbox/a.txt\n5\n2025-03-01T14:05:09Z\nhi");
    EXPECT_EQ(SignedUploadArgs::signedText("d1", "outbox/big.bin", 0, "2025-03-01T14:05:09Z", ""),
              "d1\noutbox/big.bin\n0\n2025-03-01T14:05:09Z");
}

TEST(SignedUploadArgs, SignatureMatchesIndependentlyComputedHmac) {
    // printf 'd1\ninbox/a.txt\n5\n2025-03-01T14:05:09Z' | openssl dgst -sha256 -hmac 'secret-1'
    EXPECT_EQ(SignedUploadArgs::signature("secret-1", "d1\ninbox/a.txt\n5\n2025-03-01T14:05:09Z"),
              "f1dabd4912bf64ef2d46b2045bd0a71a9a559f22a572d9218cac4ad91bd4a7f5");
    // printf 'd1\ninbox/screenshots/shot.png\n1234\n2025-03-01T14:05:09Z\na\nb é' | openssl dgst -sha256 -hmac 'k€y'
    // (UTF-8 secret and note; the note went through the cleaning that turns "a\r\nb é" into "a\nb é").
    const std::string note = PromptMeta::clean("a\r\nb é");
    // The note has to be cleaned before it is signed: the expected digest covers "a\nb é", and
    // leaving the carriage return in would give another one.
    EXPECT_EQ(SignedUploadArgs::signature("k€y", SignedUploadArgs::signedText("d1", "inbox/screenshots/shot.png", 1234,
                                                                              "2025-03-01T14:05:09Z", note)),
              "36cefd64117c78d3c6e521f7c2544a14b3639e68a00d7f4d2623e3a64af8f3d6");
}

TEST(SignedUploadArgs, MetadataMergesNonEmptyExtraEntries) {
    const Metadata base{{"quandrel-device-id", "d1"},
                        {"quandrel-sig", "abc"},
                        {"quandrel-uploaded-at", "2025-03-01T14:05:09Z"},
                        {"quandrel-content-size", "42"}};
    EXPECT_EQ(SignedUploadArgs::metadata("d1", "abc", "2025-03-01T14:05:09Z", 42, {}), base);

    Metadata screenshot = base;
    // Extra entries are laid over the base ones, and an entry with an empty value is dropped, so
    // "quandrel-prompt" does not appear in the result.
    screenshot["quandrel-kind"] = "screenshot";
    EXPECT_EQ(SignedUploadArgs::metadata("d1", "abc", "2025-03-01T14:05:09Z", 42,
                                         {{"quandrel-kind", "screenshot"}, {"quandrel-prompt", ""}}),
              screenshot);

    Metadata replaced = base;
    // An extra entry with the same key replaces the value passed as an argument, so callers must
    // keep the base keys out of the extras unless they mean to replace them.
    replaced["quandrel-sig"] = "override";
    EXPECT_EQ(SignedUploadArgs::metadata("d1", "abc", "2025-03-01T14:05:09Z", 42, {{"quandrel-sig", "override"}}),
              replaced);

    // Keys keep their case: an upper-case key is another entry, not a replacement.
    EXPECT_EQ(SignedUploadArgs::metadata("d1", "abc", "t", -3, {{"Quandrel-Sig", "x"}}),
              (Metadata{{"quandrel-device-id", "d1"},
                        {"quandrel-sig", "abc"},
                        {"quandrel-uploaded-at", "t"},
                        {"quandrel-content-size", "-3"},
                        {"Quandrel-Sig", "x"}}));
}

TEST(SignedUploadArgs, CheckNotEmptyRefusesAnEmptyBodyOnlyForANonEmptyFile) {
    struct Case {
        std::int64_t localSize;
        std::int64_t bodySize;
        bool fails;
    };
    // The check fails when the local size is above 0 and the body size is 0 or less. An empty file
    // may have an empty body, and a body larger than the file passes, as in 10/26.
    for (const Case& c : {Case{0, 0, false}, Case{0, 16, false}, Case{10, 26, false}, Case{10, 0, true},
                          Case{10, -1, true}, Case{-1, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.localSize) + "/" + std::to_string(c.bodySize));
        if (!c.fails) {
            EXPECT_NO_THROW(SignedUploadArgs::checkNotEmpty(c.localSize, c.bodySize));
            continue;
        }
        try {
            SignedUploadArgs::checkNotEmpty(c.localSize, c.bodySize);
            // Without this line a check that returned normally would pass unnoticed. It records
            // the failure and lets the other cases run.
            ADD_FAILURE() << "no error";
        } catch (const QuandrelError& error) {
            EXPECT_EQ(error.code(), 4);
            EXPECT_STREQ(QuandrelError::domain, "Quandrel");
            // The text names the local size and says 0-byte whatever the body size was, so 10/0
            // and 10/-1 share it.
            EXPECT_STREQ(error.what(), "Refusing to upload 0-byte object; local file is 10 bytes");
        }
    }
}

TEST(UploadPolicy, OnlyInboxAndOutboxAreSigned) {
    EXPECT_TRUE(UploadPolicy::isSigned(Folder::inbox));
    EXPECT_TRUE(UploadPolicy::isSigned(Folder::outbox));
    EXPECT_FALSE(UploadPolicy::isSigned(Folder::archive));
    EXPECT_FALSE(UploadPolicy::isSigned(Folder::quarantine));
}

} // namespace
} // namespace quandrel
