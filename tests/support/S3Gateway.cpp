/*
 * Turns the env file's text into a map and takes the four settings out of it, stopping at the
 * first one that is missing.
 */
#include "support/S3Gateway.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quandrel::testing {

std::map<std::string, std::string> parseEnvLines(const std::string& text) {
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            continue;
        // Only the first "=" splits, so "KEY=a=b" gives "a=b"; nothing is trimmed or unquoted.
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

std::optional<S3Gateway> s3GatewayFromEnvironment() {
    const char* path = std::getenv("QUANDREL_S3_ENV");
    // An empty path counts as unset.
    if (path == nullptr || *path == '\0')
        return std::nullopt;

    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error(std::string("cannot read the S3 gateway's env file ") + path +
                                 " (did the s3gateway.start test fail?)");
    std::ostringstream text;
    text << file.rdbuf();
    auto values = parseEnvLines(text.str());

    // An empty value counts as a missing key.
    auto take = [&](const char* key) {
        auto found = values.find(key);
        if (found == values.end() || found->second.empty())
            throw std::runtime_error(std::string("the S3 gateway's env file ") + path + " has no " + key);
        return found->second;
    };
    // Braces evaluate left to right, in the order of the struct's fields, so the first gap in that
    // order is the one reported.
    return S3Gateway{path, take("QUANDREL_ENDPOINT"), take("QUANDREL_ACCESS_KEY"), take("QUANDREL_SECRET_KEY"),
                     take("QUANDREL_BUCKET")};
}

} // namespace quandrel::testing
