/*
 * Runs one table of texts through Decimal::integer twice, once without a sign option and once with
 * Sign::allowed, and expects either the value of the whole text or no value.
 */
#include "Quandrel/core/util/Decimal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quandrel {
namespace {

TEST(DecimalTest, TakesTheWholeTextOrNothing) {
    using Decimal::Sign;
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> digitsOnly;
        std::optional<std::int64_t> signed_;
    };
    // The largest std::int64_t still parses, while twenty nines must give no value instead of a
    // wrapped number. One leading sign counts only with Sign::allowed: "+5" is 5 there and nothing
    // without it.
    const Case cases[] = {
        {"0", 0, 0},
        {"42", 42, 42},
        {"007", 7, 7},
        {"9223372036854775807", 9223372036854775807, 9223372036854775807},
        {"+5", std::nullopt, 5},
        {"-3", std::nullopt, -3},
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"12x", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
        {"99999999999999999999", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Decimal::integer(c.text), c.digitsOnly);
        EXPECT_EQ(Decimal::integer(c.text, Sign::allowed), c.signed_);
    }
}

} // namespace
} // namespace quandrel
