#include "Quandrel/sync/local/InboxImport.h"

#include "Quandrel/core/model/Folder.h"
#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/core/net/CurlUrl.h"
#include "Quandrel/core/util/AtomicFile.h"
#include "Quandrel/core/util/FileError.h"
#include "Quandrel/sync/local/FileDescriptor.h"
#include "Quandrel/sync/local/LocalFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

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

// The prefix of the temporary names that copies are written under; dot names take no part in a pass.
constexpr std::string_view kTemporaryPrefix = ".quandrel-import-";

// A temporary file inside the inbox, removed unless it was renamed to its final name.
class TemporaryCopy {
public:
    explicit TemporaryCopy(const fs::path& inbox) {
        std::string pattern = (inbox / kTemporaryPrefix).string() + "XXXXXX";
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            throwFileError("cannot create file", inbox);
        }
        m_path = pattern;
        m_file = std::make_unique<FileDescriptor>(fd);
    }
    ~TemporaryCopy() {
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

    int fd() const { return m_file->get(); }
    const fs::path& path() const { return m_path; }
    void close() {
        if (m_file->close() != 0) {
            throwFileError("cannot write file", m_path);
        }
    }
    void keep() { m_path.clear(); }

private:
    fs::path m_path;
    std::unique_ptr<FileDescriptor> m_file;
};

void copyContent(int from, const fs::path& source, const TemporaryCopy& to, const CancellationToken* cancellation) {
    // A quit is noticed between any two pieces, and before the first.
    LocalFiles::throwIfCancelled(cancellation);
    readToEnd(from, source, [&](std::string_view piece) {
        writeToEnd(to.fd(), to.path(), piece);
        LocalFiles::throwIfCancelled(cancellation);
    });
}

// Gives the finished copy the first free name without replacing anything: a name taken between the choice and
// the rename makes it try the next one.
fs::path moveToFreeName(const fs::path& temporary, const fs::path& folder, const std::string& name) {
    for (;;) {
        fs::path destination = uniqueDestination(folder, name);
        try {
            LocalFiles::moveWithoutReplacing(temporary, destination);
            return destination;
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::file_exists) {
                throw;
            }
        }
    }
}

} // namespace

std::optional<fs::path> copyToFreeName(const fs::path& source, const fs::path& folder, const std::string& name,
                                       const CancellationToken* cancellation) {
    // Without O_NONBLOCK, opening a pipe that replaced the file since it was looked at would wait for a writer.
    FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (from.get() < 0) {
        throwFileError("cannot open file", source);
    }
    struct stat status {};
    if (::fstat(from.get(), &status) != 0) {
        throwFileError("cannot read file", source);
    }
    if (!S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    TemporaryCopy copy(folder);
    copyContent(from.get(), source, copy, cancellation);
    // The copy keeps the source's modification time, as a file manager's copy does, so a pass sends a file that
    // was finished long ago at once instead of waiting for the copy to settle. Not when the source changed while
    // it was copied: the copy's own time then says it was written just now.
    struct stat after {};
    if (::fstat(from.get(), &after) == 0 && LocalFiles::sameVersion(status, after)) {
        const timespec times[2] = {status.st_atim, status.st_mtim};
        ::futimens(copy.fd(), times); // a refusal leaves the copy's own time, which is only later
    }
    if (::fchmod(copy.fd(), status.st_mode & 07777) != 0 || ::fdatasync(copy.fd()) != 0) {
        throwFileError("cannot write file", copy.path());
    }
    copy.close();
    fs::path destination = moveToFreeName(copy.path(), folder, name);
    copy.keep();
    return destination;
}

std::vector<std::string> copyIntoInbox(const std::vector<std::string>& urls, const fs::path& root,
                                       const CancellationToken* cancellation) {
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
        if (const std::optional<fs::path> copied =
                copyToFreeName(*source, inbox, source->filename().string(), cancellation)) {
            names.push_back(copied->filename().string());
        }
    }
    return names;
}

void removeImportLeftovers(const fs::path& root) {
    // Every folder that copyToFreeName writes into: imports land in the inbox, screenshot copies in the archive.
    for (const fs::path& folder :
         {root / Folders::rawValue(Folder::inbox), root / Folders::rawValue(Folder::archive) / Folders::screenshots}) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            if (it->path().filename().string().starts_with(kTemporaryPrefix)) {
                std::error_code ignored;
                fs::remove(it->path(), ignored);
            }
        }
    }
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
