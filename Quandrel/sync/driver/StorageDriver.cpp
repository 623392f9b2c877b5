#include "Quandrel/sync/driver/StorageDriver.h"

#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/QuandrelError.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/core/util/Uuid.h"
#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/storage/S3Endpoint.h"
#include "Quandrel/sync/driver/ArchiveMigration.h"
#include "Quandrel/sync/state/KeptScreenshots.h"
#include "Quandrel/sync/state/MacEnv.h"
#include "Quandrel/sync/state/StateFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace quandrel {

namespace {

std::string missingPassphraseMessage() {
    return "Encryption is on but no passphrase is stored. Re-pair " + std::string(DesktopWords::thisComputer) +
           " or run setup --encryption.";
}

// Every seam the caller left empty takes the real one.
StorageDriver::Seams withDefaults(StorageDriver::Seams seams) {
    if (!seams.client.cancellation) {
        seams.client.cancellation = std::make_shared<CancellationToken>();
    }
    if (!seams.clock) {
        seams.clock = [] { return std::chrono::system_clock::now(); };
    }
    if (!seams.trash) {
        seams.trash = systemTrash();
    }
    if (!seams.ownChanges) {
        seams.ownChanges = std::make_shared<OwnChanges>();
    }
    if (!seams.settleTime) {
        seams.settleTime = StorageDriver::defaultSettleTime;
    }
    return seams;
}

} // namespace

StorageDriver::StorageDriver(std::filesystem::path root, Seams seams)
    : m_root(std::move(root)), m_seams(withDefaults(std::move(seams))),
      m_localScan(m_seams.clock, m_seams.client.cancellation) {}

// ---- Credentials, client and identity ----

namespace {

std::string valueOr(const StorageDriver::CredentialMap& env, std::string_view key, std::string_view fallback = {}) {
    const auto found = env.find(std::string(key));
    return found == env.end() ? std::string(fallback) : found->second;
}

} // namespace

bool StorageDriver::hasCredentials() const {
    return !valueOr(m_env, accessKeyKey).empty() && !valueOr(m_env, deviceIdKey).empty();
}

RecordsPairing StorageDriver::recordsPairing() const {
    return {valueOr(m_env, endpointKey), valueOr(m_env, bucketKey, defaultBucket), valueOr(m_env, accountIdKey)};
}

void StorageDriver::applyEnvironment(const CredentialMap& map, UnclaimedRecords unclaimed) {
    for (const auto& [key, value] : map) {
        if (!value.empty()) {
            m_env[key] = value;
        }
    }
    m_encryptionEnabled = valueOr(m_env, encryptionKey) == "on";
    m_lastActivity = loadActivity();

    PersistedSyncState state = loadSyncState();
    m_folderIds = std::move(state.folders);
    const bool paired = hasCredentials();
    const bool ours =
        paired && (state.pairing ? *state.pairing == recordsPairing() : unclaimed == UnclaimedRecords::adopt);
    if (ours) {
        m_snapshot = ArchiveMigration::migrateStampKeys(state.files);
        m_review.heldLocal = std::move(state.held);
        return;
    }
    // Records of another bucket, or of a pairing nobody can name: compared with this bucket's listing they would
    // read as deletions on either side (local results to the Trash, objects deleted). Without records the next
    // pass compares contents, which keeps identical files as they are.
    m_snapshot.clear();
    m_review.clear();
    m_pendingTrash.clear();
    m_removals = LocalDeletePolicy::Gathering(removalGatheringInterval);
    if (paired && (!state.files.empty() || !state.held.empty())) {
        // Saved at once, under this pairing, so that nothing brings the old records back to this bucket.
        saveRecords();
    }
}

void StorageDriver::replaceEnvironment(const CredentialMap& map) {
    m_env.clear();
    applyEnvironment(map);
}

void StorageDriver::loadMacEnv(UnclaimedRecords unclaimed) {
    const auto text = StateFiles::read("mac.env");
    if (!text || !Unicode::isValidUtf8(*text)) {
        return;
    }
    applyEnvironment(MacEnv::parse(*text), unclaimed);
}

S3Client StorageDriver::makeClient() const {
    const std::string accessKey = valueOr(m_env, accessKeyKey);
    const std::string secretKey = valueOr(m_env, secretKeyKey);
    const std::string bucket = valueOr(m_env, bucketKey, defaultBucket);
    if (accessKey.empty() || secretKey.empty()) {
        throw S3ClientError::missingCredentials();
    }
    const auto endpoint = S3Endpoint::parse(valueOr(m_env, endpointKey));
    if (!endpoint) {
        throw S3ClientError::missingCredentials();
    }
    // Without a transport in the seams the client makes its own curl transport, so every step gets a fresh
    // session and nothing is kept between steps.
    return S3Client(*endpoint, accessKey, secretKey, bucket, "auto", m_seams.client);
}

std::string StorageDriver::cryptPassphrase() const {
    std::string passphrase = valueOr(m_env, cryptPasswordKey);
    if (passphrase.empty()) {
        throw QuandrelError(6, missingPassphraseMessage());
    }
    return passphrase;
}

std::string StorageDriver::cryptPassword2() const {
    return valueOr(m_env, cryptPassword2Key);
}

std::string StorageDriver::deviceId() const {
    return valueOr(m_env, deviceIdKey);
}

std::string StorageDriver::deviceLabel() const {
    const auto label = m_env.find(std::string(deviceLabelKey));
    if (!deviceId().empty() && label != m_env.end()) {
        return label->second;
    }
    return std::string(defaultDeviceLabel);
}

void StorageDriver::moveToTrashIfExists(const std::filesystem::path& path) const {
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        willChange(path);
        m_seams.trash->moveToTrash(path);
    }
}

void StorageDriver::willChange(const std::filesystem::path& path) const {
    m_seams.ownChanges->expect(path);
}

// ---- State and activity files ----

PersistedSyncState StorageDriver::loadSyncState() {
    return StateFiles::readDocument<PersistedSyncState>("sync-state.json", PersistedSyncState::decode);
}

bool StorageDriver::saveSyncState(const StampMap& files, const StampMap& held) {
    return saveSyncState(PersistedSyncState{files, held, std::nullopt, {}});
}

bool StorageDriver::saveSyncState(const PersistedSyncState& state) {
    return StateFiles::save("sync-state.json", state.encode());
}

bool StorageDriver::saveRecords() {
    if (!m_unflushedDownloads.empty()) {
        // One flush of the file system for all of a pass's new files costs less than waiting for each one.
        const int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::syncfs(fd) != 0) {
            const int error = errno;
            appendLogLine(now(), std::string("could not flush the downloaded files to the disk (") +
                                     std::strerror(error) + "); they are compared with the bucket again");
            // A record must not say a file is whole while its bytes may not be on the disk: without one, the next
            // pass compares the file with its object before it keeps or sends anything.
            for (const std::string& key : m_unflushedDownloads) {
                m_snapshot.erase(key);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        m_unflushedDownloads.clear();
    }
    // Records saved without credentials describe no bucket, so they name no pairing.
    return saveSyncState(PersistedSyncState{m_snapshot, m_review.heldLocal,
                                            hasCredentials() ? std::optional(recordsPairing()) : std::nullopt,
                                            m_folderIds});
}

std::vector<ActivityEvent> StorageDriver::loadActivity() {
    return StateFiles::readDocument<std::vector<ActivityEvent>>("activity.json", ActivityFile::decode);
}

void StorageDriver::saveActivity(const std::vector<ActivityEvent>& list) {
    StateFiles::save("activity.json", ActivityFile::encode(list));
}

std::vector<KeptScreenshot> StorageDriver::loadKeptScreenshots() {
    return KeptScreenshots::load();
}

void StorageDriver::forgetKeptScreenshot(const std::string& name) {
    KeptScreenshots::forget(name);
}

// ---- Shared helpers ----

std::filesystem::path StorageDriver::localPath(Folder folder, std::string_view relative) const {
    // Names come from bucket listings too; one that is not a single plain name could reach outside the folder.
    if (relative.empty() || relative == "." || relative == ".." || relative.find('/') != std::string_view::npos ||
        relative.find('\0') != std::string_view::npos) {
        throw std::invalid_argument("Refusing the file name \"" + Unicode::sanitizeUtf8(relative) +
                                    "\": it is not a plain file name.");
    }
    return m_root / Folders::rawValue(folder) / relative;
}

std::chrono::system_clock::time_point StorageDriver::now() const {
    return m_seams.clock();
}

ActivityEvent StorageDriver::makeEvent(ActivityKind kind, const std::string& name) const {
    return ActivityEvent{Uuid::random(), kind, name, now()};
}

} // namespace quandrel
