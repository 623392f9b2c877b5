#include "Quandrel/core/util/Unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quandrel;

TEST(Unicode, CountsAndCutsUserPerceivedCharacters) {
    struct Case {
        std::string text;
        std::size_t count;
        std::string firstTwo;
        std::string lastTwo;
    };
    const std::string eAcute = "e\xcc\x81";                                    // e + combining acute
    const std::string family = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // woman ZWJ girl
    const std::string flag = "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa";               // regional indicators D E
    const Case cases[] = {
        {"", 0, "", ""},
        {"abc", 3, "ab", "bc"},
        {eAcute + "x" + eAcute, 3, eAcute + "x", "x" + eAcute},
        {family + flag + "!", 3, family + flag, flag + "!"},
        {"a\r\nb", 3, "a\r\n", "\r\nb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Unicode::graphemeCount(c.text), c.count);
        EXPECT_EQ(Unicode::graphemes(c.text).size(), c.count);
        EXPECT_EQ(Unicode::prefixGraphemes(c.text, 2), c.firstTwo);
        EXPECT_EQ(Unicode::suffixGraphemes(c.text, 2), c.lastTwo);
        EXPECT_EQ(Unicode::prefixGraphemes(c.text, 100), c.text);
    }
}

TEST(Unicode, CaseMappingIgnoresTheUsersLocale) {
    // Root locale: a dotted capital I is never produced from "i", whatever LANG says.
    EXPECT_EQ(Unicode::toUpper("istanbul straße"), "ISTANBUL STRASSE");
    EXPECT_EQ(Unicode::toLower("ÄBC.PDF"), "äbc.pdf");
}

TEST(Unicode, ComposesAndOrdersByScalarValues) {
    EXPECT_EQ(Unicode::nfc("e\xcc\x81"), "\xc3\xa9");
    EXPECT_TRUE(Unicode::scalarLess("B.pdf", "a.pdf"));
    EXPECT_FALSE(Unicode::scalarLess("e\xcc\x81", "\xc3\xa9"));
    EXPECT_FALSE(Unicode::scalarLess("\xc3\xa9", "e\xcc\x81"));
    // U+FF21 (fullwidth A) sorts after U+00E9 by scalar value.
    EXPECT_TRUE(Unicode::scalarLess("\xc3\xa9", "\xef\xbc\xa1"));

    // A sort orders the composed forms, and keeps two spellings of one name in the order they came.
    std::vector<std::string> names{"\xef\xbc\xa1", "\xc3\xa9", "f", "e\xcc\x81", "B.pdf", "\xc3\xa9"};
    Unicode::sortByScalars(names);
    EXPECT_EQ(names, (std::vector<std::string>{"B.pdf", "f", "\xc3\xa9", "e\xcc\x81", "\xc3\xa9", "\xef\xbc\xa1"}));
}

TEST(Unicode, ClassifiesCharacters) {
    EXPECT_TRUE(Unicode::isLetter(U'ж'));
    EXPECT_TRUE(Unicode::isMark(0x0301));
    EXPECT_TRUE(Unicode::isNumber(U'٣'));
    EXPECT_FALSE(Unicode::isLetter(U'-'));
    EXPECT_TRUE(Unicode::isWhiteSpace(0x00A0));
    EXPECT_TRUE(Unicode::isWhiteSpace(U'\n'));
    EXPECT_FALSE(Unicode::isWhiteSpace(0x200B)); // zero width space is not White_Space
}

TEST(Unicode, TrimsWhiteSpaceAndLineBreaks) {
    EXPECT_EQ(Unicode::trim(" \t\r\n\xc2\xa0 a b \xe2\x80\xa8"), "a b");
    EXPECT_EQ(Unicode::trim("   "), "");
}

TEST(Unicode, IllFormedBytesBecomeReplacementCharacters) {
    const std::string bad = "a\xff"
                            "b\xe2\x80";
    EXPECT_FALSE(Unicode::isValidUtf8(bad));
    EXPECT_EQ(Unicode::sanitizeUtf8(bad), "a\xef\xbf\xbd"
                                          "b\xef\xbf\xbd");
    EXPECT_EQ(Unicode::graphemeCount(bad), 4u);
    EXPECT_TRUE(Unicode::isValidUtf8(Unicode::prefixGraphemes(bad, 2)));
    // An encoded surrogate is ill-formed: only replacement characters come out of it.
    EXPECT_FALSE(Unicode::isValidUtf8("\xed\xa0\x80"));
    for (char32_t c : Unicode::codePoints("\xed\xa0\x80")) {
        EXPECT_EQ(c, char32_t(0xFFFD));
    }
}
