#pragma once

// Temporary folders and small file helpers for the sync tests, and a fresh HOME for every test process so
// that nothing ever touches the developer's own ~/Quandrel, keyring or Trash.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include <sys/resource.h>

namespace quandrel::testing {

// A folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quandrel-sync-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // Resolved, so that paths the tests compare with are the ones the kernel reports.
        m_path = std::filesystem::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// HOME and the XDG base folders of the process point into one temporary folder. Set before the first test,
// because GLib reads them once per process.
class TempHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        m_home = std::make_unique<TempDir>();
        const std::filesystem::path& home = m_home->path();
        std::filesystem::create_directories(home / ".local/share");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        // Private temporary folders (the approval staging folder) go under XDG_RUNTIME_DIR: one for each test
        // process, so tests running side by side never stage into the same folder.
        m_runtime = std::make_unique<TempDir>();
        std::filesystem::permissions(m_runtime->path(), std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", m_runtime->path().c_str(), 1);
    }
    void TearDown() override {
        m_home.reset();
        m_runtime.reset();
    }

private:
    std::unique_ptr<TempDir> m_home;
    std::unique_ptr<TempDir> m_runtime;
};

// Limits the size of the files this process writes, as a full disk would refuse the rest, with SIGXFSZ ignored so
// that a write beyond the limit fails with EFBIG instead of ending the process. Both are put back when it goes,
// however the scope is left.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &m_old) != 0) {
            throw std::system_error(errno, std::generic_category(), "getrlimit");
        }
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            const int error = errno;
            std::signal(SIGXFSZ, m_oldHandler);
            throw std::system_error(error, std::generic_category(), "setrlimit");
        }
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = SIG_DFL;
};

inline void writeFile(const std::filesystem::path& path, const std::string& content = {}) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder, one level deep, sorted; empty when the folder does not exist.
inline std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.insert(it->path().filename().string());
    }
    return names;
}

inline ::testing::Environment* const tempHomeEnvironment = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

} // namespace quandrel::testing
