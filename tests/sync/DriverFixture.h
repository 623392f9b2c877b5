#pragma once

// A storage driver wired to an in-memory bucket, a Trash that keeps what it receives in a folder of its own, a
// clock the test sets, and a HOME of its own for every test (so state files never leak between tests).

#include "support/InMemoryS3.h"
#include "sync/Fixtures.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/sync/driver/StorageDriver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quandrel::testing {

// Keeps every trashed item in its own folder, so tests can see what went and restore nothing by accident.
class RecordingTrash : public Trash {
public:
    explicit RecordingTrash(std::filesystem::path folder) : m_folder(std::move(folder)) {
        std::filesystem::create_directories(m_folder);
    }

    void moveToTrash(const std::filesystem::path& path) override {
        if (m_failure) {
            throw TrashError(*m_failure);
        }
        const auto target = m_folder / (std::to_string(m_trashed.size()) + "-" + path.filename().string());
        std::error_code error;
        std::filesystem::rename(path, target, error);
        if (error) {
            throw TrashError(error.message());
        }
        m_trashed.push_back(path);
    }

    const std::vector<std::filesystem::path>& trashed() const { return m_trashed; }
    void failWith(std::optional<std::string> message) { m_failure = std::move(message); }

private:
    std::filesystem::path m_folder;
    std::vector<std::filesystem::path> m_trashed;
    std::optional<std::string> m_failure;
};

// Whole seconds and fraction apart, so that a time such as x.25 is exact to the nanosecond.
inline std::chrono::system_clock::time_point secondsSince1970(double seconds) {
    const double whole = std::floor(seconds);
    const auto nanos = std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                       std::chrono::nanoseconds(std::llround((seconds - whole) * 1e9));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(nanos));
}

inline StorageDriver::CredentialMap pairedCredentials() {
    return {
        {"QUANDREL_ACCESS_KEY", "test-access-key"},  {"QUANDREL_SECRET_KEY", "test-secret-key"},
        {"QUANDREL_ENDPOINT", "http://s3.test"},     {"QUANDREL_DEVICE_ID", "mac-1"},
        {"QUANDREL_DEVICE_SECRET", "device-secret"}, {"QUANDREL_CRYPT_PASSWORD", "passphrase"},
    };
}

class DriverTest : public ::testing::Test {
protected:
    DriverTest() {
        m_oldHome = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
        std::filesystem::create_directories(home() / ".local/share");
        ::setenv("HOME", home().c_str(), 1);
        std::filesystem::create_directories(root());
    }
    ~DriverTest() override {
        if (m_oldHome) {
            ::setenv("HOME", m_oldHome->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    // A driver on the in-memory bucket; paired and with a passphrase unless told otherwise.
    StorageDriver& driver(bool paired = true) {
        if (!m_driver) {
            StorageDriver::Seams seams;
            seams.client = seamsFor(bucket);
            seams.clock = [this] { return clock; };
            seams.trash = trash;
            m_driver = std::make_unique<StorageDriver>(root(), std::move(seams));
            if (paired) {
                m_driver->applyEnvironment(pairedCredentials());
            }
        }
        return *m_driver;
    }

    // The application quits and starts again: a new driver on the same folders and state files.
    void restart() { m_driver.reset(); }

    // A new start for the next case of a table: no sync folder, no state files and a new driver (a driver that
    // lived on would find its folders made again, and set its records aside).
    void startAfresh() {
        m_driver.reset();
        std::filesystem::remove_all(root());
        std::filesystem::remove_all(stateFolder());
    }

    // Saves records as the paired driver would, for the driver to load at its next apply.
    static void saveRecordsOf(const StorageDriver& paired, const StampMap& files, const StampMap& held) {
        StorageDriver::saveSyncState(PersistedSyncState{files, held, paired.recordsPairing(), {}});
    }

    std::filesystem::path home() const { return m_home.path() / "home"; }
    std::filesystem::path root() const { return home() / "Quandrel"; }
    std::filesystem::path stateFolder() const { return home() / ".quandrel"; }
    std::filesystem::path file(std::string_view folder, std::string_view name) const { return root() / folder / name; }

    // The stamp a scan gives for the file as it now lies.
    FileStamp scanned(Folder folder, const std::string& name) {
        const StampMap stamps = driver().scanLocal(folder);
        const auto found = stamps.find(name);
        if (found == stamps.end()) {
            ADD_FAILURE() << "no local stamp for " << name;
            return {};
        }
        return found->second;
    }

    // Requests with this method whose key begins with `prefix`.
    std::vector<InMemoryS3::Request> requestsTo(std::string_view method, std::string_view prefix = {}) const {
        std::vector<InMemoryS3::Request> found;
        for (const auto& request : bucket->requests()) {
            if (request.method == method && request.key && request.key->starts_with(prefix)) {
                found.push_back(request);
            }
        }
        return found;
    }

    TempDir m_home;
    std::shared_ptr<InMemoryS3> bucket = std::make_shared<InMemoryS3>();
    std::shared_ptr<RecordingTrash> trash = std::make_shared<RecordingTrash>(m_home.path() / "trash");
    std::chrono::system_clock::time_point clock = secondsSince1970(1'772'355'907); // 2026-03-01T09:05:07Z

private:
    std::optional<std::string> m_oldHome;
    std::unique_ptr<StorageDriver> m_driver;
};

} // namespace quandrel::testing
