#pragma once

// A storage driver wired to an in-memory bucket, and a picture of a folder tree to show that a pass left
// everything outside its sync folder alone.

#include "support/InMemoryS3.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/sync/driver/StorageDriver.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>

namespace quandrel::testing {

// A paired installation whose bucket is `server`'s.
inline StorageDriver::CredentialMap inMemoryCredentials(const InMemoryS3& server) {
    return {{"QUANDREL_ACCESS_KEY", "test-access-key"}, {"QUANDREL_SECRET_KEY", "test-secret-key"},
            {"QUANDREL_ENDPOINT", "http://s3.test"},    {"QUANDREL_BUCKET", server.bucket()},
            {"QUANDREL_DEVICE_ID", "mac-test"},         {"QUANDREL_DEVICE_SECRET", "device-secret"}};
}

// Two buckets at one endpoint: requests for the second go to its own server.
class TwoBuckets : public HttpTransport {
public:
    TwoBuckets(std::shared_ptr<InMemoryS3> first, std::shared_ptr<InMemoryS3> second)
        : m_first(std::move(first)), m_second(std::move(second)) {}

    std::optional<HttpResponse> send(const HttpRequest& request, const CancellationToken& cancellation) override {
        const bool second = request.url.find("/" + m_second->bucket()) != std::string::npos;
        return (second ? m_second : m_first)->send(request, cancellation);
    }

private:
    std::shared_ptr<InMemoryS3> m_first;
    std::shared_ptr<InMemoryS3> m_second;
};

// A driver for `root` on `server`, with the credentials (and `extra` entries) applied, which also loads the state
// files from HOME. Files count as settled at once (`settleTime`), unless told otherwise: these tests write a file
// and sync it at once.
inline std::unique_ptr<StorageDriver> makeDriver(const std::filesystem::path& root, std::shared_ptr<InMemoryS3> server,
                                                 StorageDriver::Clock clock = {},
                                                 const StorageDriver::CredentialMap& extra = {},
                                                 std::chrono::milliseconds settleTime = std::chrono::milliseconds(0)) {
    StorageDriver::Seams seams;
    auto credentials = inMemoryCredentials(*server);
    credentials.insert(extra.begin(), extra.end());
    seams.client = seamsFor(std::move(server));
    seams.clock = std::move(clock);
    seams.settleTime = settleTime;
    auto driver = std::make_unique<StorageDriver>(root, std::move(seams));
    driver->applyEnvironment(credentials);
    return driver;
}

// Everything below `base` (links not followed) as path → type, permissions, size, modification time and, for
// files, a hash of the contents; the subtrees in `skipped` are left out.
inline std::map<std::string, std::string> treePicture(const std::filesystem::path& base,
                                                      const std::set<std::filesystem::path>& skipped = {}) {
    std::map<std::string, std::string> picture;
    std::error_code error;
    std::filesystem::recursive_directory_iterator it(base, std::filesystem::directory_options::none, error);
    for (const std::filesystem::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const auto& path = it->path();
        if (skipped.contains(path)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        std::string entry;
        if (::lstat(path.c_str(), &info) != 0) {
            entry = "unreadable";
        } else {
            entry = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                    std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
            if (S_ISREG(info.st_mode)) {
                std::ifstream in(path, std::ios::binary);
                const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                entry += " " + Crypto::sha256Hex(content);
            }
        }
        picture[std::filesystem::relative(path, base).string()] = entry;
    }
    if (error) {
        picture["<error>"] = error.message();
    }
    return picture;
}

// A sync folder with its three folders, a bucket and a driver on both, for one test. The state files in
// ~/.quandrel are removed first, so nothing carries over from an earlier test of the same process.
struct DriverWorld {
    std::filesystem::path root;
    std::shared_ptr<InMemoryS3> server = std::make_shared<InMemoryS3>();
    std::unique_ptr<StorageDriver> driver;

    explicit DriverWorld(const std::filesystem::path& folder) : root(folder / "Quandrel") {
        if (const char* home = std::getenv("HOME")) {
            std::filesystem::remove_all(std::filesystem::path(home) / ".quandrel");
        }
        for (const char* name : {"inbox", "outbox", "archive"}) {
            std::filesystem::create_directories(root / name);
        }
        driver = makeDriver(root, server);
    }

    // Runs one pass; returns the number of planned operations.
    std::int64_t pass() {
        std::int64_t planned = -1;
        driver->sync([&](std::int64_t count) { planned = count; });
        return planned;
    }
};

} // namespace quandrel::testing
