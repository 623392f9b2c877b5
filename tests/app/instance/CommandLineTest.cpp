/*
 * Checks how the command line is searched for an option that is answered with a text, and what
 * those texts contain. One test runs a table of argument lists through answerFor, the other reads
 * the results of text for each kind of answer. Both work on plain values, so no application or
 * session bus is needed.
 */
#include "Quandrel/app/instance/CommandLine.h"

#include "Quandrel/app/BuildVersion.h"

#include <gtest/gtest.h>

#include <vector>

namespace quandrel {
namespace {

using CommandLine::Answer;

TEST(CommandLineTest, FindsTheFirstOptionThatAnswersBeforeTheEndOfOptions) {
    struct Case {
        std::vector<const char*> arguments;
        Answer answer;
    };
    // Position decides, not the kind of option: with report.pdf, --version, --help the answer is
    // version, because it comes first. Files and --send before it don't stop the search, but "--"
    // does.
    const std::vector<Case> cases = {
        {{}, Answer::none},
        {{"quandrel://pair?h=bot.example&i=1"}, Answer::none},
        {{"--help"}, Answer::help},
        {{"-h"}, Answer::help},
        {{"--version"}, Answer::version},
        {{"report.pdf", "--version", "--help"}, Answer::version},
        {{"--send", "a.pdf", "--help"}, Answer::help},
        // After "--" they are names of files.
        {{"--", "--help"}, Answer::none},
        {{"--", "--version", "--help"}, Answer::none},
        // Only the exact spellings.
        {{"--helpful"}, Answer::none},
        {{"--version=2"}, Answer::none},
        {{"-help"}, Answer::none},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const char* argument : c.arguments) {
            shown += std::string(argument) + " ";
        }
        SCOPED_TRACE(shown);
        // The list starts with the first real argument, without the program's name, and may be
        // empty with a count of 0.
        EXPECT_EQ(CommandLine::answerFor(static_cast<int>(c.arguments.size()), c.arguments.data()), c.answer);
    }
}

TEST(CommandLineTest, TheTextsSayWhatTheProgramTakesAndItsVersion) {
    const std::string help = CommandLine::text(Answer::help);
    EXPECT_TRUE(help.starts_with("Usage: quandrel [LINK | FILE]...\n")) << help;
    for (const char* taken : {"quandrel://", "--send FILE", "~/Quandrel/inbox", "--version", "--help"}) {
        EXPECT_NE(help.find(taken), std::string::npos) << "the help does not mention " << taken;
    }
    // It fits a terminal of 80 columns.
    for (std::size_t start = 0, end = 0; start < help.size(); start = end + 1) {
        // The newline isn't counted, so a line of exactly 80 bytes still passes.
        end = help.find('\n', start);
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    }
    EXPECT_EQ(CommandLine::text(Answer::version), "quandrel " + std::string(buildVersion) + "\n");
    EXPECT_EQ(CommandLine::text(Answer::none), "");
}

} // namespace
} // namespace quandrel
