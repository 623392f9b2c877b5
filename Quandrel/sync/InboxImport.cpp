#include "Quandrel/sync/InboxImport.h"

#include "Quandrel/core/model/Folder.h"
#include "Quandrel/core/net/CurlUrl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

namespace quandrel {

namespace fs = std::filesystem;

namespace {

// The local path of a file URL, percent-decoded; none for any other text. curl accepts only an empty host or
// "localhost" for file URLs and refuses decoded control characters, so a path never holds a NUL.
std::optional<fs::path> filePath(const std::string& text) {
    CurlUrl url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto scheme = curlUrlPart(url.get(), CURLUPART_SCHEME);
    if (!scheme || !curl_strequal(scheme->c_str(), "file")) {
        return std::nullopt;
    }
    const auto path = curlUrlPart(url.get(), CURLUPART_PATH, CURLU_URLDECODE);
    if (!path) {
        return std::nullopt;
    }
    return fs::path(*path);
}

// Claims `destination` by creating it empty, so that a copy never lands on a file that appeared after the name
// was chosen. False when the name was taken meanwhile.
bool reserve(const fs::path& destination) {
    const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) {
            return false;
        }
        throw fs::filesystem_error("cannot create file", destination, std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    return true;
}

fs::path copyToFreeName(const fs::path& source, const fs::path& inbox) {
    fs::path destination = uniqueDestination(inbox, source.filename().string());
    while (!reserve(destination)) {
        destination = uniqueDestination(inbox, source.filename().string());
    }
    std::error_code error;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
    if (error) {
        // A truncated copy in the inbox would go up to the bot as if it were the file.
        std::error_code ignored;
        fs::remove(destination, ignored);
        throw fs::filesystem_error("cannot copy file", source, destination, error);
    }
    return destination;
}

} // namespace

std::vector<std::string> copyIntoInbox(const std::vector<std::string>& urls, const fs::path& root) {
    const fs::path inbox = root / Folders::rawValue(Folder::inbox);
    fs::create_directories(inbox);

    std::vector<std::string> names;
    for (const std::string& url : urls) {
        const std::optional<fs::path> source = filePath(url);
        if (!source) {
            continue;
        }
        std::error_code error;
        // Folders are never imported, and reading a pipe or a device could block the caller for good.
        if (!fs::is_regular_file(*source, error)) {
            continue;
        }
        names.push_back(copyToFreeName(*source, inbox).filename().string());
    }
    return names;
}

fs::path uniqueDestination(const fs::path& folder, const std::string& name) {
    std::string base = name;
    std::string extension;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }

    fs::path candidate = folder / name;
    for (unsigned long long n = 2;; ++n) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(candidate, error);
        // An unreadable folder is not "taken": the caller's create then fails with the real reason.
        if (error || !fs::exists(status)) {
            return candidate;
        }
        std::string next = base + "-" + std::to_string(n);
        if (!extension.empty()) {
            next += "." + extension;
        }
        candidate = folder / next;
    }
}

} // namespace quandrel
