#pragma once

// The S3 gateway that the `s3gateway` CTest fixture started (tests/storage/fixture): its endpoint, keys and
// bucket, read from the KEY=VALUE file named by QUANDREL_S3_ENV. The file uses the keys of ~/.quandrel/mac.env, so
// a suite that needs a paired installation can copy it there as it is.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quandrel::testing {

struct S3Gateway {
    std::filesystem::path envFile;
    std::string endpoint;
    std::string accessKey;
    std::string secretKey;
    std::string bucket;
};

// None when QUANDREL_S3_ENV is unset (the test was started outside CTest). Throws std::runtime_error when it is
// set but the file cannot be read or lacks one of the four keys.
std::optional<S3Gateway> s3GatewayFromEnvironment();

// The KEY=VALUE lines of `text`; lines without "=" are skipped, a later key replaces an earlier one.
std::map<std::string, std::string> parseEnvLines(const std::string& text);

} // namespace quandrel::testing
