/*
 * Checks how raw error texts become the short lines a user reads, and which file name is picked
 * out of them. Tables fix the order of the message rules and the results of the name search. The
 * search is also compared with a second implementation built on a regular expression, first on the
 * table and then on mutated texts. The last tests cover very long input and the network keywords,
 * which message relies on to choose its connection wording.
 */
#include "Quandrel/core/wording/ErrorCopy.h"

#include "support/Mutation.h"

#include <gtest/gtest.h>

#include <regex>

using namespace quandrel;

namespace {

using Opt = std::optional<std::string>;
const Opt none = std::nullopt;

// The name search as the regular expression states it; the production code walks the text by hand instead.
Opt fileNameByRegex(const std::string& text) {
    // The first part is greedy and may itself hold dots, so a match reaches to the last dot that
    // has a letter or digit after it: "archive.tar.gz" comes out whole, and "a.b_" gives "a.b"
    // because an underscore cannot be in the extension. The pattern is static because the mutation
    // test calls this function for every text, and building a regex is slow.
    static const std::regex pattern(R"(([A-Za-z0-9._-]+\.[A-Za-z0-9]{1,8}))");
    std::vector<std::string> candidates;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        candidates.push_back((*it)[1].str());
    }
    // Matches are collected from left to right, so walking them backwards makes the last usable
    // name win.
    for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
        // Names are compared whole, so "x.reason.json" is accepted although "reason.json" is not.
        // A rejected candidate does not end the search: "a.pdf then allowlist.json and
        // reason.json" falls back to "a.pdf".
        if (*candidate != "allowlist.json" && *candidate != "reason.json" && *candidate != "sync-state.json" &&
            !candidate->starts_with('.')) {
            return *candidate;
        }
    }
    return std::nullopt;
}

} // namespace

TEST(ErrorCopyMessage, AppliesTheRulesInOrder) {
    struct Case {
        std::string text;
        // The name the caller passes in. With none, the message may take one from the text, as it
        // does with photo.JPG in the ECONNRESET row.
        Opt file;
        std::string message;
    };
    // A file name alone does not make an upload message: "disk full" with x.txt stays general,
    // while "put failed" names the file. The word "failed" is not enough either, as the ÜPLOAD row
    // shows. The reverse holds too: "reading sync-state.json failed: put" has the upload word but
    // no usable name, so it also gets the general line.
    const Case cases[] = {
        // Pairing comes before every other rule, even with a network word and a file.
        {"Missing Mac device id/secret; cannot sign inbox/outbox uploads.", none, "Quandrel isn’t paired yet"},
        {"Device isn't paired (connection reset)", "a.pdf", "Quandrel isn’t paired yet"},
        {"NOT PAIRED", none, "Quandrel isn’t paired yet"},
        {"Device isn’t paired", none, "Couldn't sync. See Details…"}, // typographic apostrophe is no keyword
        // X11 has no capture permission: the rule still matches, and its hint is the general one.
        {"Screen Recording permission denied", "x.png", "Couldn't sync. See Details…"},
        {"Refusing to upload 0-byte object; local file is 10 bytes", "a.pdf",
         "Couldn't upload a.pdf – the file looked empty"},
        {"Refusing to upload 0-byte object; local file is 10 bytes", none, "Couldn't upload – the file looked empty"},
        {"inbox/report.pdf looked empty after timeout", none, "Couldn't upload report.pdf – the file looked empty"},
        {"Object EMPTY ON R2", none, "Couldn't upload – the file looked empty"},
        {"The request timed out.", none, "Couldn't sync – check connection"},
        {"TLS handshake failed", none, "Couldn't sync – check connection"},
        {"dnsmasq refused", "b.txt", "Couldn't upload b.txt – check connection"},
        {"transmission aborted", none, "Couldn't sync. See Details…"},
        {"ECONNRESET while reading photo.JPG", none, "Couldn't upload photo.JPG – check connection"},
        {"status 403: AccessDenied", none, "Couldn't reach your Quandrel folder"},
        {"401 Unauthorized for inbox/a.pdf", none, "Couldn't reach your Quandrel folder"},
        {"disk full", none, "Couldn't sync. See Details…"},
        {"disk full", "x.txt", "Couldn't sync. See Details…"},
        {"put failed", "x.txt", "Couldn't upload x.txt – check connection"},
        {"CopyTo failed for notes.md", none, "Couldn't upload notes.md – check connection"},
        {"output closed", "x.txt", "Couldn't upload x.txt – check connection"}, // "output" contains "put"
        {"reading sync-state.json failed: put", none, "Couldn't sync. See Details…"},
        {"", none, "Couldn't sync. See Details…"},
        {"", "a.pdf", "Couldn't sync. See Details…"},
        // A given name wins over one in the text, and is inserted as it stands.
        {"upload of report.pdf failed", "My File (1).PDF", "Couldn't upload My File (1).PDF – check connection"},
        {"ÜPLOAD FAILED", "ä.txt", "Couldn't sync. See Details…"},
        {"UPLOAD FAILED", "ä.txt", "Couldn't upload ä.txt – check connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.file.value_or("<none>"));
        EXPECT_EQ(ErrorCopy::message(c.text, c.file), c.message);
    }
}

TEST(ErrorCopyFileName, TakesTheLastNameThatIsNotTheProgramsOwn) {
    // "v1.2" has the shape of a name as well; it loses only because photo.jpeg comes after it.
    const std::pair<std::string, Opt> cases[] = {
        {"copy report.pdf to inbox/notes.txt failed", "notes.txt"},
        {"reading sync-state.json failed", none},
        {"open .hidden.txt failed", none},
        {"v1.2 and photo.jpeg", "photo.jpeg"},
        {"local file is 10 bytes", none},
        {"a.pdf then allowlist.json and reason.json", "a.pdf"},
        {"x.reason.json", "x.reason.json"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"IMG_0001.HEIC", "IMG_0001.HEIC"},
        {"long.abcdefghijk", "long.abcdefgh"}, // the extension stops at eight characters
        {"name.abcdefghij-x.y", "name.abcdefghij-x.y"},
        {"a.b_", "a.b"},
        {"a._b", none},
        {"résumé.pdf", none}, // only ASCII counts: ".pdf" alone has nothing before its dot
        {"café-menu.pdf", "-menu.pdf"},
        {"", none},
    };
    for (const auto& [text, name] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ErrorCopy::fileName(text), name);
        // Running the reference over the same table proves the regex itself right before the
        // mutation test leans on it.
        EXPECT_EQ(ErrorCopy::fileName(text), fileNameByRegex(text));
    }
}

TEST(ErrorCopyFileName, AgreesWithTheRegularExpressionOnMutatedTexts) {
    const std::vector<std::string> seeds = {
        "copy report.pdf to inbox/notes.txt failed: status 500",
        "PUT inbox/IMG_0001.HEIC -> .hidden.x_y-z.tar.gz (sync-state.json) v1.2.3",
    };
    // The fixed start gives the same seeds on every run, and the increment gives each text a
    // different one.
    std::uint64_t seed = 0xe77;
    for (const auto& valid : seeds) {
        for (const auto& text : quandrel::testing::mutations(valid, seed++, 3000)) {
            // Mutated texts have no expected answer of their own, so the two searches only have to
            // agree. For the message it is enough that some line comes out.
            ASSERT_EQ(ErrorCopy::fileName(text), fileNameByRegex(text)) << text;
            EXPECT_FALSE(ErrorCopy::message(text).empty());
        }
    }
}

TEST(ErrorCopyFileName, HandlesLongRunsOfNameCharacters) {
    // A response body can be one long token; the search must stay linear and keep its stack small.
    const std::string body(2'000'000, 'A');
    // The whole run is one name, and the space ends it before "tail". The regex is not used here
    // because std::regex may recurse for each character and exhaust the stack at this length.
    EXPECT_EQ(ErrorCopy::fileName(body + ".xml tail"), body + ".xml");
    // Without a dot there is no name, which is the costly case: a search that started again at
    // each of the two million characters would take about 2,000,000² / 2 = 2 × 10¹² steps.
    EXPECT_EQ(ErrorCopy::fileName(body), std::nullopt);
    EXPECT_EQ(ErrorCopy::message("status 500: " + body), "Couldn't sync. See Details…");
}

TEST(ErrorCopyNetwork, RecognisesEveryKeywordInsideWords) {
    // The padding on both sides shows that keywords match as substrings, not as whole words. That
    // is why "dnsmasq refused" above counts as a connection problem.
    for (const char* keyword : {"connection", "timeout", "timed out", "network", "unreachable", "no such host",
                                "temporary failure", "econnreset", "broken pipe", "tls", "ssl", "dns"}) {
        EXPECT_TRUE(ErrorCopy::isNetworkError(std::string("xx") + keyword + "yy")) << keyword;
    }
    // A near miss: "transmission" contains "ssi", not "ssl".
    EXPECT_FALSE(ErrorCopy::isNetworkError("transmission failed"));
    // The caller lower-cases; upper-case text is not matched here.
    EXPECT_FALSE(ErrorCopy::isNetworkError("TIMEOUT"));
}
