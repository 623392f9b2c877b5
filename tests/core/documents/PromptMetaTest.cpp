#include "Quandrel/core/documents/PromptMeta.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>

namespace quandrel {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out.append(piece);
    }
    return out;
}

// What the receiving side does with a header value.
std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

TEST(PromptMeta, CleanJoinsCarriageReturnLineFeedPairsAndKeepsLoneCarriageReturns) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : {
             Case{"a\r\nb", "a\nb"},
             Case{"a\rb\n", "a\rb\n"},
             Case{"a\n\rb\r", "a\n\rb\r"},
             Case{"\r\n\r\n", "\n\n"},
             // A run of CRs before the LF goes with it, so cleaning twice changes nothing.
             Case{"a\r\r\nb", "a\nb"},
             Case{"  padded  ", "  padded  "},
             Case{"", ""},
         }) {
        EXPECT_EQ(PromptMeta::clean(c.in), c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(PromptMeta, CleanCutsToFifteenHundredUserPerceivedCharacters) {
    EXPECT_EQ(PromptMeta::clean(repeat("x", 1600)), repeat("x", 1500));
    EXPECT_EQ(PromptMeta::clean(repeat("x", 1500)), repeat("x", 1500));
    // "e" with a combining acute accent and a family emoji each count as one character.
    EXPECT_EQ(PromptMeta::clean(repeat("e\u0301", 1501)), repeat("e\u0301", 1500));
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    EXPECT_EQ(PromptMeta::clean(repeat(family, 1500)), repeat(family, 1500));
    // CR LF pairs are joined before counting: 1500 pairs are 1500 characters either way, kept whole.
    EXPECT_EQ(PromptMeta::clean(repeat("\r\n", 1600)), repeat("\n", 1500));
}

TEST(PromptMeta, EncodeKeepsLettersMarksDigitsAndUnreservedAndEscapesTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : {
             Case{"-_.~", "-_.~"},
             Case{"café", "café"},
             Case{"e\u0301", "e\u0301"},
             Case{"日本語 ٣", "日本語%20٣"},
             Case{"a/b c", "a%2Fb%20c"},
             Case{"a\r\nb", "a%0Ab"},
             Case{"50%+?&=#", "50%25%2B%3F%26%3D%23"},
             Case{"\U0001F600", "%F0%9F%98%80"},
             Case{"\u00A0", "%C2%A0"},
             // Bytes that are not UTF-8 are escaped one by one, so a header never carries them raw.
             Case{"\xff", "%FF"},
             Case{"a\xC3", "a%C3"},
             Case{"\xC0\xAF", "%C0%AF"},
             Case{"\xED\xA0\x80", "%ED%A0%80"},
             Case{"\xF4\x90\x80\x80", "%F4%90%80%80"},
         }) {
        EXPECT_EQ(PromptMeta::encode(c.in), c.out) << ::testing::PrintToString(c.in);
    }
}

TEST(PromptMeta, EncodedNoteDecodesToExactlyTheCleanedNoteThatWasSigned) {
    // The screenshot flow signs clean(note) and sends encode(clean(note)); the bot verifies the signature
    // against the decoded header, so the two must agree for any note.
    std::vector<std::string> notes{"a\r\r\nb", "line\r\n\r\r\nend\r", "weird \xff\xfe bytes", repeat("ü\r\n", 800)};
    for (const auto& mutant : testing::mutations("Please summarise:\r\nthe 3 slides – “draft” ✓", 7, 2000)) {
        notes.push_back(mutant);
    }
    for (const auto& note : notes) {
        const std::string cleaned = PromptMeta::clean(note);
        const std::string encoded = PromptMeta::encode(cleaned);
        ASSERT_EQ(percentDecode(encoded), cleaned) << ::testing::PrintToString(note);
        for (char c : encoded) {
            ASSERT_FALSE(c == '\r' || c == '\n' || c == '\0') << ::testing::PrintToString(note);
        }
    }
}

TEST(PromptMeta, EncodeSourceAppTrimsCutsAndEncodes) {
    EXPECT_EQ(PromptMeta::encodeSourceApp("  Preview \n"), "Preview");
    EXPECT_EQ(PromptMeta::encodeSourceApp("\tVisual Studio Code\u2028"), "Visual%20Studio%20Code");
    EXPECT_EQ(PromptMeta::encodeSourceApp(repeat("a", 130)), repeat("a", 120));
    EXPECT_EQ(PromptMeta::encodeSourceApp(repeat("é", 121)), repeat("é", 120));
    EXPECT_EQ(PromptMeta::encodeSourceApp(" \n "), "");
}

} // namespace
} // namespace quandrel
