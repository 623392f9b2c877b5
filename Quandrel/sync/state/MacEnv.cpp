#include "Quandrel/sync/state/MacEnv.h"

#include "Quandrel/core/util/Unicode.h"

namespace quandrel::MacEnv {

namespace {

void parseLine(std::string_view line, std::map<std::string, std::string>& pairs) {
    const auto keyStart = line.find_first_not_of('=');
    if (keyStart == std::string_view::npos) {
        return;
    }
    const auto separator = line.find('=', keyStart);
    if (separator == std::string_view::npos || separator + 1 == line.size()) {
        return;
    }
    pairs[std::string(line.substr(keyStart, separator - keyStart))] = std::string(line.substr(separator + 1));
}

} // namespace

std::map<std::string, std::string> parse(std::string_view text) {
    std::map<std::string, std::string> pairs;
    // Cut where a line feed is a character of its own: in "\r\n" the line feed belongs to one grapheme with the
    // carriage return and does not end the line.
    std::string line;
    for (const std::string& character : Unicode::graphemes(text)) {
        if (character == "\n") {
            parseLine(line, pairs);
            line.clear();
        } else {
            line += character;
        }
    }
    parseLine(line, pairs);
    return pairs;
}

} // namespace quandrel::MacEnv
