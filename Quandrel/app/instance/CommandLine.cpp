/*
 * Picks out the help and version options from the raw arguments and supplies the text to print for
 * them. It works on plain C strings and std::string, so it needs no Qt application object.
 */
#include "Quandrel/app/instance/CommandLine.h"

#include "Quandrel/app/BuildVersion.h"

#include <string_view>

namespace quandrel::CommandLine {

Answer answerFor(int count, const char* const* arguments) {
    // The first match wins: "--version --help" gives version, while "a.txt -- --help" gives none
    // because the scan stops at the "--". Unknown options are passed over.
    for (int index = 0; index < count; ++index) {
        const std::string_view argument = arguments[index];
        if (argument == "--")
            break;
        if (argument == "--help" || argument == "-h")
            return Answer::help;
        if (argument == "--version")
            return Answer::version;
    }
    return Answer::none;
}

std::string text(Answer answer) {
    switch (answer) {
    case Answer::none:
        return {};
    case Answer::version:
        return "quandrel " + std::string(buildVersion) + "\n";
    case Answer::help:
        return "Usage: quandrel [LINK | FILE]...\n"
               "       quandrel --send FILE...\n"
               "Keeps ~/Quandrel in two-way sync with your bot's bucket, from the system tray.\n"
               "The first start runs Quandrel; a later one hands what it is given to the\n"
               "running Quandrel and ends. Without arguments it shows Quandrel's window.\n"
               "\n"
               "  LINK          a quandrel:// pairing link from your bot: pairs with the bot\n"
               "  FILE          a file to send to the bot: a copy goes into ~/Quandrel/inbox\n"
               "  --send FILE   the files that follow go to the bot in the same way\n"
               "  --            the rest are files and links, even names that start with -\n"
               "  -h, --help    print this help and end\n"
               "  --version     print the version and end\n"
               "\n"
               "The manual page quandrel(1) says more.\n";
    }
    // Reached only for a value outside the enumeration, as the switch returns for each named
    // answer.
    return {};
}

} // namespace quandrel::CommandLine
