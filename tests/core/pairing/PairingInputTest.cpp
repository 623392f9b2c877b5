/*
 * Checks how pasted text becomes a pairing link, how a code is normalised and which address a link
 * is fetched from. Tables pair each input with its expected result, where std::nullopt means
 * refused. The last test joins the steps: mutated text goes through parse, a resulting link
 * through fetchURL, and that address back through PairingUrl, so that it can be compared with the
 * link it came from. The tests share only constants, so they can run in any order.
 */
#include "Quandrel/core/pairing/PairingInput.h"
#include "Quandrel/core/pairing/PairingUrl.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quandrel {
namespace {

// `name` becomes the last part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores, as GoogleTest requires.
struct ParseCase {
    const char* name;
    std::string input;
    std::optional<PairingLink> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failure would print the parameter as raw bytes.
void PrintTo(const ParseCase& c, std::ostream* out) {
    *out << c.name;
}

// Host, id and code, in that order. The code keeps its dash: parse hands it on as written, and
// normalizedCode is what removes it.
const PairingLink botLink{"bot.example", "rec42", "K7QP-2MZX"};

class PairingParseTest : public ::testing::TestWithParam<ParseCase> {};

// Comparing the optionals covers refusals too: an expected std::nullopt equals only an empty
// result, never a link with empty fields.
TEST_P(PairingParseTest, ReadsTheThreeForms) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(PairingInput::parse(c.input), c.expected) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Links, PairingParseTest,
    ::testing::Values(
        // Application links.
        ParseCase{"app", "quandrel://pair?h=bot.example&i=rec42&c=K7QP-2MZX", botLink},
        ParseCase{"appAnyOrderAnyPath", "quandrel://x.y/some/path?c=K7QP-2MZX&i=rec42&h=bot.example", botLink},
        ParseCase{"appEmptyAuthority", "quandrel://?h=bot.example&i=rec42&c=K7QP-2MZX", botLink},
        ParseCase{"appFirstOccurrenceWins", "quandrel://pair?h=bot.example&h=other.example&i=rec42&c=K7QP-2MZX&c=x",
                  botLink},
        ParseCase{"appPercentDecodedPlusKept", "quandrel://pair?h=bot.example&i=rec%2042&c=a+b%2Bc",
                  PairingLink{"bot.example", "rec 42", "a+b+c"}},
        ParseCase{"appFragmentIgnored", "quandrel://pair?h=bot.example&i=rec42&c=K7QP-2MZX#c=zzz", botLink},
        ParseCase{"appWithoutCode", "quandrel://pair?h=bot.example&i=rec42", std::nullopt},
        ParseCase{"appCodeWithoutValue", "quandrel://pair?h=bot.example&i=rec42&c", std::nullopt},
        ParseCase{"appEmptyCode", "quandrel://pair?h=bot.example&i=rec42&c=", std::nullopt},
        ParseCase{"appNoQuery", "quandrel://pair", std::nullopt},
        ParseCase{"appNotAUrl", "quandrel://pair?h=bot example&i=rec42&c=K7QP", std::nullopt},
        ParseCase{"appBadEscape", "quandrel://pair?h=bot.example&i=rec%4&c=K7QP", std::nullopt},
        ParseCase{"appValueNotUtf8", "quandrel://pair?h=bot.example&i=%FF&c=K7QP", std::nullopt},
        ParseCase{"appSchemeIsCaseSensitive", "Quandrel://pair?h=bot.example&i=rec42&c=K7QP-2MZX", std::nullopt},
        // Web links.
        ParseCase{"web", "https://bot.example/p/x?id=rec42&code=K7QP-2MZX", botLink},
        ParseCase{"webShortNames", "https://bot.example/?i=rec42&c=K7QP-2MZX", botLink},
        ParseCase{"webFirstOfEitherName", "https://bot.example/?c=K7QP-2MZX&i=rec42&code=other&id=other", botLink},
        ParseCase{"webPortAndUserDropped", "https://me@bot.example:8443/pair?id=rec42&code=K7QP-2MZX", botLink},
        ParseCase{"webPercentEncodedHost", "https://bot%2Eexample/?id=rec42&code=K7QP-2MZX", botLink},
        ParseCase{"webIpv6", "https://[::1]:8443/?id=rec42&code=K7QP-2MZX", PairingLink{"[::1]", "rec42", "K7QP-2MZX"}},
        ParseCase{"webWithoutHost", "https:///pair?id=rec42&code=K7QP-2MZX", std::nullopt},
        ParseCase{"webWithoutCode", "https://bot.example/pair?id=rec42", std::nullopt},
        ParseCase{"webQueryOnlyInFragment", "https://bot.example/#?id=rec42&code=K7QP", std::nullopt},
        ParseCase{"webBadPort", "https://bot.example:44x/?id=rec42&code=K7QP", std::nullopt},
        ParseCase{"webSchemeIsCaseSensitive", "HTTPS://bot.example/?id=rec42&code=K7QP-2MZX", std::nullopt},
        ParseCase{"plainHttp", "http://bot.example/?id=rec42&code=K7QP-2MZX", std::nullopt},
        // Tokens.
        ParseCase{"token", "rec42/K7QP-2MZX@bot.example", botLink},
        ParseCase{"tokenDoubledSlash", "rec42//K7QP-2MZX@bot.example", botLink},
        ParseCase{"tokenInnerSpaceKept", "rec42 /K7QP-2MZX@bot.example",
                  PairingLink{"bot.example", "rec42 ", "K7QP-2MZX"}},
        ParseCase{"tokenNothingAfterAt", "rec42/K7QP-2MZX@", std::nullopt},
        ParseCase{"tokenThreeSlashPieces", "rec42/K7QP/2MZX@bot.example", std::nullopt},
        ParseCase{"tokenTwoAts", "rec42/K7QP@bot.example@other", std::nullopt},
        ParseCase{"tokenWithoutSlash", "rec42@bot.example", std::nullopt},
        ParseCase{"appLinkFallsBackToToken", "quandrel://K7QP@bot.example",
                  PairingLink{"bot.example", "quandrel:", "K7QP"}},
        // White space.
        ParseCase{"trimmedToken", " \t\r\nrec42/K7QP-2MZX@bot.example\n  ", botLink},
        ParseCase{"trimmedApp", "\u00a0\nquandrel://pair?h=bot.example&i=rec42&c=K7QP-2MZX\u2028\t", botLink},
        ParseCase{"empty", "", std::nullopt}, ParseCase{"whiteSpaceOnly", " \t\r\n\u2029 ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The normalised code is the password the record's key is derived from, so a change in any row
// would give another key for the same typed code. Case and separators must not matter: "k7qp-2mzx"
// and " K7QP 2MZX\t" both end as "K7QP2MZX".
TEST(PairingNormalizedCode, KeepsOnlyUpperCasedLettersAndNumbers) {
    struct Case {
        std::string code;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"k7qp-2mzx", "K7QP2MZX"},
        {" K7QP 2MZX\t", "K7QP2MZX"},
        {"a_b.c/d+e:f", "ABCDEF"},
        {"stra\u00dfe", "STRASSE"},                   // root-locale upper case may lengthen
        {"\u01c61", "\u01c41"},                       // dž becomes DŽ
        {"\u0663\u0664\u2460", "\u0663\u0664\u2460"}, // Arabic-Indic digits and a circled one are numbers
        {"e\u0301-x", "E\u0301X"},                    // a letter keeps its combining mark
        {"\u0301a", "A"},                             // a mark with no letter is dropped
        {"A\u00a0B\u2014C\U0001F642D", "ABCD"},       // no-break space, dash and emoji go
        {"", ""},
        {"---", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PairingInput::normalizedCode(c.code), c.expected) << c.code;
    }
}

// The host goes in unchanged, so one that would shift the address's structure gives no address:
// with "evil.example/x?" the path /pair would land in the query. The id is escaped instead, byte
// by byte in UTF-8, so é becomes %C3%A9; a raw & or # in it would start a second item or end the
// query. The code never appears in the address.
TEST(PairingFetchUrl, FormsTheRecordAddressFromHostAndIdOnly) {
    struct Case {
        PairingLink link;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"bot.example", "rec42", "K7QP"}, "https://bot.example/pair?id=rec42"},
        {{"bot.example", "a b&c=d+e/\u00e9?#", "K7QP"}, "https://bot.example/pair?id=a%20b%26c%3Dd%2Be%2F%C3%A9%3F%23"},
        {{"[::1]", "rec42", "K7QP"}, "https://[::1]/pair?id=rec42"},
        {{"b\u00fccher.example", "rec42", "K7QP"}, "https://b\u00fccher.example/pair?id=rec42"},
        {{"", "rec42", "K7QP"}, std::nullopt},
        // Hosts that would change which address is fetched.
        {{"bot.example:8443", "rec42", "K7QP"}, std::nullopt},
        {{"evil.example/x?", "rec42", "K7QP"}, std::nullopt},
        {{"user@bot.example", "rec42", "K7QP"}, std::nullopt},
        {{"bot.example#", "rec42", "K7QP"}, std::nullopt},
        {{"bot example", "rec42", "K7QP"}, std::nullopt},
        {{"[::1", "rec42", "K7QP"}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.link.fetchURL(), c.expected) << c.link.host << " " << c.link.id;
    }
}

// Parsing already drops the port, and the link has no field for the path or for `x`, so neither
// can reach the address.
TEST(PairingFetchUrl, WebLinkWithPortFetchesFromTheDefaultPort) {
    auto link = PairingInput::parse("https://bot.example:8443/other/path?id=rec42&code=K7QP&x=1");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->fetchURL(), "https://bot.example/pair?id=rec42");
}

// Whatever a pasted text holds, parsing answers without throwing, and a link it yields either has no fetch
// address or one that names exactly its host, the path /pair and its id as the only query item.
TEST(PairingParseFuzz, MutatedLinksAndTokensNeverEscapeTheFetchAddress) {
    // One text for each form, and a fourth with outer white space, a bracketed IPv6 host and the
    // short names. Together they also carry a user, a port, an escape and a fragment for the
    // mutations to disturb.
    const std::vector<std::string> seeds = {
        "quandrel://pair?h=bot.example&i=rec42&c=K7QP-2MZX",
        "https://me@bot.example:8443/p?id=rec%2042&code=K7QP-2MZX#f",
        "rec42/K7QP-2MZX@bot.example",
        "  https://[::1]/?i=a&c=b\n",
    };
    // Fixed, so that runs start from the same numbers; the four texts take 1101 to 1104 in turn.
    std::uint64_t seed = 1101;
    for (const std::string& valid : seeds) {
        for (const std::string& text : testing::mutations(valid, seed++, 1500)) {
            std::optional<PairingLink> link;
            try {
                link = PairingInput::parse(text);
            } catch (const std::exception& error) {
                // Recorded without ending the test, so the remaining mutations still run.
                ADD_FAILURE() << "parse threw " << error.what() << " for " << text;
                continue;
            }
            if (!link) {
                continue;
            }
            // A link is all or nothing: text that lacks one of the three parts must give no link.
            EXPECT_FALSE(link->host.empty() || link->id.empty() || link->code.empty()) << text;
            auto url = link->fetchURL();
            if (!url) {
                continue;
            }
            auto parts = PairingUrl::parse(*url);
            // Fatal, unlike the checks on the link, because the lines below dereference `parts`,
            // then its query, then the first item.
            ASSERT_TRUE(parts) << *url;
            // The text right after the host must be the path, which rules out a port, a user or a
            // longer host name slipping in.
            EXPECT_TRUE(url->starts_with("https://" + link->host + "/pair?id=")) << *url;
            ASSERT_TRUE(parts->query) << *url;
            auto items = PairingUrl::queryItems(*parts->query);
            // An unescaped & in the id would show up here as a second item.
            ASSERT_EQ(items.size(), 1u) << *url;
            EXPECT_EQ(items[0].name, "id");
            // The item's value comes back decoded, so it must equal the id as parsed: "rec 42"
            // travels as rec%2042 and returns with its space.
            EXPECT_EQ(items[0].value, link->id) << *url;
        }
    }
}

} // namespace
} // namespace quandrel
