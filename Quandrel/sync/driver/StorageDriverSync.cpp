// The sync pass, its bucket housekeeping (legacy done/ objects, the quarantine) and the scan and listing of one
// synced folder.

#include "Quandrel/sync/driver/StorageDriver.h"

#include "Quandrel/core/crypto/ContentCrypt.h"
#include "Quandrel/core/documents/ActivityLog.h"
#include "Quandrel/core/model/QuandrelPaths.h"
#include "Quandrel/core/net/HttpTransport.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/sync/driver/ArchiveMigration.h"
#include "Quandrel/sync/driver/FolderLayout.h"
#include "Quandrel/sync/local/FileChangedError.h"
#include "Quandrel/sync/local/FolderIdentity.h"
#include "Quandrel/sync/local/LocalFiles.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

namespace quandrel {

namespace {

using QuandrelPaths::lastPathComponent;
using QuandrelPaths::reasonSuffix;

// A listed name that can be a file of its local folder: one path component the file system accepts.
bool isStorableName(std::string_view name) {
    return name.size() <= NAME_MAX && name.find('\0') == std::string_view::npos;
}

// Files a pass leaves alone because they are still changing, by folder and name.
using LeftAlone = std::set<std::pair<Folder, std::string>>;

// Whether an operation would touch a file that is left alone: read it, replace it, move it, or act on its object
// as if the file were gone. Outbox deletions are not folded into a confirmation yet when this is asked.
bool touches(const SyncOp& op, const LeftAlone& leftAlone) {
    return std::visit(
        [&](const auto& step) {
            using Step = std::decay_t<decltype(step)>;
            if constexpr (std::is_same_v<Step, SyncOp::MoveLocal>) {
                return leftAlone.contains({step.from, step.relative}) || leftAlone.contains({step.to, step.relative});
            } else if constexpr (std::is_same_v<Step, SyncOp::ConfirmLocalDeletes>) {
                return false;
            } else {
                return leftAlone.contains({step.folder, step.relative});
            }
        },
        op.value);
}

// Whether `error` is a failure of the storage client that meets `test`.
template <typename Test> bool isClientError(const std::exception_ptr& error, Test test) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const S3ClientError& clientError) {
        return test(clientError);
    } catch (...) {
        return false;
    }
}

// A listing (or an answer) refused for its length alone.
bool isTooLarge(const std::exception_ptr& error) {
    return isClientError(error, [](const S3ClientError& clientError) { return clientError.isTooLarge(); });
}

} // namespace

bool StorageDriver::isOfflineError(const std::exception_ptr& error) {
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const S3ClientError& clientError) {
        // A cause inside this process (a header the transport refused, memory) rides along as the nested
        // exception; the network did not fail.
        const auto* cause = dynamic_cast<const std::nested_exception*>(&clientError);
        return clientError.kind() == S3ClientError::Kind::network && (cause == nullptr || !cause->nested_ptr());
    } catch (const HttpTransportError&) {
        return true;
    } catch (...) {
        // A quit (CancelledError), an answer of the server, a local file or a format failure: the bucket was
        // reachable as far as anyone knows.
        return false;
    }
}

void StorageDriver::rethrowIfOffline() {
    // The request already waited out all its attempts, and every further request of the pass would wait as long
    // (a server that accepts connections and never answers holds each one for minutes).
    if (isOfflineError(std::current_exception())) {
        throw;
    }
}

void StorageDriver::noteIfOffline(const std::exception_ptr& error) {
    if (isOfflineError(error)) {
        m_isReachable = false;
    }
}

bool StorageDriver::failsEveryFile(const std::exception_ptr& error) {
    if (isOfflineError(error)) {
        return true;
    }
    try {
        std::rethrow_exception(error);
    } catch (const S3ClientError& clientError) {
        switch (clientError.kind()) {
        case S3ClientError::Kind::missingCredentials:
            return true;
        case S3ClientError::Kind::http:
            // Refused credentials, or a server in trouble after its retries; a 400 or 404 is about one key.
            return clientError.status() == 401 || clientError.status() == 403 || clientError.status() >= 500;
        case S3ClientError::Kind::network:
        case S3ClientError::Kind::parse:
            return false;
        }
        return false;
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

bool StorageDriver::isStoreAnswer(const std::exception_ptr& error) {
    return isClientError(
        error, [](const S3ClientError& clientError) { return clientError.kind() == S3ClientError::Kind::http; });
}

std::optional<std::string> StorageDriver::storeErrorCode(const std::exception_ptr& error) {
    std::optional<std::string> code;
    isClientError(error, [&code](const S3ClientError& clientError) {
        code = clientError.errorCode();
        return true;
    });
    return code;
}

bool StorageDriver::isRefusedForGood(const std::exception_ptr& error) {
    return isClientError(error, [](const S3ClientError& clientError) {
        static constexpr std::array<std::int64_t, 8> mayChange{401, 403, 404, 407, 408, 409, 423, 429};
        // The codes that describe the object itself: its name, its metadata, its size. A short list on purpose: an
        // unknown code costs one more upload per pass, a wrong one the capture. The codes of the body's journey
        // (IncompleteBody, BadDigest, RequestTimeout, XAmzContentSHA256Mismatch) say nothing of the object, and
        // neither does InvalidArgument: stores give it for faults of the request (a malformed access key, say).
        static constexpr std::array<std::string_view, 3> refusals{"KeyTooLongError", "MetadataTooLarge",
                                                                  "EntityTooLarge"};
        const std::int64_t status = clientError.status();
        if (clientError.kind() != S3ClientError::Kind::http || status < 400 || status > 499 ||
            std::find(mayChange.begin(), mayChange.end(), status) != mayChange.end()) {
            return false;
        }
        // A page that is no S3 error document (a proxy's, a gateway's) is never the store's refusal.
        const std::optional<std::string> code = clientError.errorCode();
        return code && std::find(refusals.begin(), refusals.end(), *code) != refusals.end();
    });
}

// ---- The pass ----

void StorageDriver::sync(const Progress& progress) {
    const SettleOwnChanges settle(*m_seams.ownChanges);
    m_lastPassFinished = false;
    std::optional<SyncTransferError> keptScreenshotFailure;
    try {
        ArchiveMigration::migrateDoneFolder(m_root);
    } catch (...) {
        // Whatever could not move stays in done/ and is tried again at the next pass; the sync itself goes on.
    }
    try {
        migrateRemoteDone();
        try {
            m_review.quarantineItems = listRemoteQuarantine();
        } catch (...) {
            rethrowIfOffline();
            // Without the quarantine list the held stamps still keep held files back; the pass goes on.
            m_review.quarantineItems.clear();
        }
        restoreMissingFolders();
        // Screenshots the user sent before a quit cut their upload off go first: they are the oldest work waiting.
        // One that could not be sent is the pass's failure, reported once everything else is done.
        keptScreenshotFailure = sendKeptScreenshots();
    } catch (...) {
        noteIfOffline(std::current_exception());
        throw;
    }
    const std::set<std::string> quarantinedNames = m_review.quarantinedNames();

    // The first failure that belongs to one file. The pass goes on without that file and ends with its failure
    // once everything else is done and saved, so one bad file never keeps the others from syncing.
    std::optional<SyncTransferError> firstFailure = std::move(keptScreenshotFailure);
    FolderStampMap localByFolder;
    FolderStampMap remoteByFolder;
    // Files still being written (a download in a browser, a program saving, a copy): whatever a pass did with one
    // would take a front part or a mix of versions for the file. They wait until they have settled.
    LeftAlone leftAlone;
    // Folders whose listing is longer than the client will hold. A listing that long stays that long until the bot
    // clears the folder, and failing the pass for it would stop every other folder too: such a folder sits the
    // pass out, nothing in it or of it changes, and the pass ends naming it.
    std::set<Folder> unlisted;
    std::string unlistedMessage;
    m_settlesAt.reset();
    const auto settleTime = *m_seams.settleTime;
    for (Folder folder : Folders::synced) {
        LocalScan::Failures unreadable;
        std::set<std::string> changing;
        try {
            localByFolder[folder] = scanLocal(folder, &unreadable, &changing);
            remoteByFolder[folder] = listRemote(folder);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            if (!isTooLarge(error)) {
                noteIfOffline(error);
                throw;
            }
            unlisted.insert(folder);
            unlistedMessage += (unlistedMessage.empty() ? "" : "; ") + std::string(Folders::rawValue(folder)) +
                               "/ was not synced: " + SyncTransferError::messageOf(error);
            continue;
        }
        // Nothing is planned for a file that could not be read: taken for absent, it would be deleted from the
        // bucket or fetched over. Its records stay.
        for (const auto& [name, error] : unreadable) {
            remoteByFolder[folder].erase(name);
            if (!firstFailure) {
                firstFailure.emplace(SyncOp::upload(folder, name), error);
            }
        }
        for (const auto& [name, stamp] : localByFolder[folder]) {
            if (changing.contains(name) || changedRecently(stamp.mtimeMs)) {
                leftAlone.emplace(folder, name);
                settleLater(changing.contains(name) ? now() + settleTime
                                                    : std::chrono::system_clock::time_point(
                                                          std::chrono::milliseconds(stamp.mtimeMs) + settleTime));
            }
        }
    }

    m_review.noteLocalInbox(localByFolder[Folder::inbox], quarantinedNames, [&](const std::string& name) {
        // A held stamp of a file still being written would describe no version the user made.
        return !leftAlone.contains({Folder::inbox, name}) && !unlisted.contains(Folder::inbox);
    });

    std::vector<SyncOp> planned = SyncPlanner::planWithoutDeletePolicy(localByFolder, remoteByFolder, m_snapshot,
                                                                       quarantinedNames, m_review.heldLocal, unlisted);
    std::erase_if(planned, [&](const SyncOp& op) { return touches(op, leftAlone); });
    std::vector<SyncOp> operations;
    if (unlisted.contains(Folder::outbox)) {
        // Local removals happen only in the outbox: those gathered, held back or awaiting the user's answer stay as
        // they are until a pass lists it again.
        operations = std::move(planned);
    } else {
        m_pendingTrash.clear();
        operations = m_removals.apply(std::move(planned), localDeleteThreshold, now());
    }
    if (progress) {
        progress(static_cast<std::int64_t>(operations.size()));
    }

    // What the operations did is recorded, a folder that a download made included, with the activity.
    const auto saveWhatWasDone = [this] {
        noteFolderIdentities(true);
        saveRecords();
        saveActivity(m_lastActivity);
    };
    for (const SyncOp& op : operations) {
        try {
            execute(op, localByFolder, remoteByFolder);
        } catch (const FileChangedError&) {
            // Someone is writing the file: nothing of it went up and nothing is recorded. It goes once it has
            // stayed unchanged for a while.
            settleLater(now() + settleTime);
            continue;
        } catch (...) {
            auto error = std::current_exception();
            noteIfOffline(error);
            if (failsEveryFile(error)) {
                // What the operations before this one did is done: recorded now, a restart does not do it again
                // (an upload that the bot has taken since would reach it a second time). The operation that was
                // cut off recorded nothing.
                saveWhatWasDone();
                throw SyncTransferError(op, error);
            }
            if (!firstFailure) {
                firstFailure.emplace(op, error);
            }
            continue;
        }
        if (const auto* upload = op.as<SyncOp::Upload>(); upload && upload->folder == Folder::inbox) {
            m_review.heldLocal.erase(upload->relative);
        }
        if (auto event = activityEvent(op)) {
            m_lastActivity = ActivityLog::merge(*event, m_lastActivity);
        }
    }

    saveWhatWasDone();
    m_lastPassFinished = true;
    if (!unlisted.empty()) {
        throw S3ClientError::tooLarge(unlistedMessage);
    }
    if (firstFailure) {
        // Only a pass without a failure clears an earlier network failure: until one succeeds, the menu keeps
        // showing offline whatever else goes wrong.
        throw SyncTransferError(std::move(*firstFailure));
    }
    m_isReachable = true;
}

void StorageDriver::restoreMissingFolders() {
    std::vector<Folder> missing;
    std::vector<Folder> setAside;
    for (Folder folder : Folders::synced) {
        const std::string name(Folders::rawValue(folder));
        const auto record = m_snapshot.lower_bound(name + "/");
        const bool remembered = record != m_snapshot.end() && record->first.starts_with(name + "/");
        if (!remembered) {
            continue;
        }
        // Followed through links, so that a dangling link counts as missing too. Something else in the folder's
        // place (a file) is left to the scan, which fails on it.
        std::error_code error;
        if (std::filesystem::status(m_root / name, error).type() == std::filesystem::file_type::not_found) {
            missing.push_back(folder);
            setAside.push_back(folder);
            continue;
        }
        const std::optional<std::string> identity = FolderIdentity::of(m_root / name);
        const auto recorded = m_folderIds.find(name);
        if (identity && recorded != m_folderIds.end() && recorded->second != *identity) {
            setAside.push_back(folder);
        }
    }
    if (!setAside.empty()) {
        for (Folder folder : setAside) {
            const std::string prefix = std::string(Folders::rawValue(folder)) + "/";
            std::erase_if(m_snapshot, [&](const auto& entry) { return entry.first.starts_with(prefix); });
        }
        // Saved before anything is made or fetched: a pass cut off later must not leave the old records beside the
        // new, still empty folders, where they would read as deletions.
        if (!saveRecords()) {
            throw std::filesystem::filesystem_error("Couldn't save the sync state",
                                                    std::make_error_code(std::errc::io_error));
        }
    }
    if (!missing.empty()) {
        for (Folder folder : missing) {
            willChange(m_root / Folders::rawValue(folder));
        }
        FolderLayout::ensure(m_root);
        for (Folder folder : missing) {
            const std::filesystem::path dir = m_root / Folders::rawValue(folder);
            std::error_code error;
            if (!std::filesystem::is_directory(dir, error)) {
                // Behind a dangling link, say: nothing may be planned for a folder that is not there.
                throw std::filesystem::filesystem_error(
                    "The sync folder is missing and could not be made again", dir,
                    error ? error : std::make_error_code(std::errc::no_such_file_or_directory));
            }
        }
    }
    for (Folder folder : setAside) {
        const std::filesystem::path dir = m_root / Folders::rawValue(folder);
        const bool wasMissing = std::find(missing.begin(), missing.end(), folder) != missing.end();
        appendLogLine(now(), "sync folder " + dir.string() +
                                 (wasMissing ? " was missing; made it again"
                                             : " is not the folder its records were made in (it was made again)") +
                                 " and fetching its files from the bucket");
    }
    // From here on the records describe the folders as they now stand.
    noteFolderIdentities(false);
}

bool StorageDriver::changedRecently(std::int64_t mtimeMs) const {
    const std::int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
    // A time a little ahead of the clock is a file written just now as well.
    return std::abs(nowMs - mtimeMs) < m_seams.settleTime->count();
}

void StorageDriver::settleLater(std::chrono::system_clock::time_point time) {
    if (!m_settlesAt || time < *m_settlesAt) {
        m_settlesAt = time;
    }
}

void StorageDriver::noteFolderIdentities(bool onlyNew) {
    for (Folder folder : Folders::synced) {
        const std::string name(Folders::rawValue(folder));
        if (onlyNew && m_folderIds.contains(name)) {
            continue;
        }
        if (const auto identity = FolderIdentity::of(m_root / name)) {
            m_folderIds[name] = *identity;
        } else {
            m_folderIds.erase(name);
        }
    }
}

void StorageDriver::migrateRemoteDone() {
    std::vector<S3Object> objects;
    try {
        objects = makeClient().listObjects("done/");
    } catch (...) {
        rethrowIfOffline();
        // Nothing moves this time; the next pass tries again.
        return;
    }
    for (const S3Object& object : objects) {
        const std::string_view name = lastPathComponent(object.key);
        if (object.key.ends_with('/') || QuandrelPaths::isInternalName(name)) {
            continue;
        }
        try {
            makeClient().copy(object, "archive/" + std::string(name));
            makeClient().request("DELETE", object.key);
        } catch (...) {
            rethrowIfOffline();
            // The object stays in done/ (or, when only the delete failed, in both places) until a later pass
            // succeeds; one failure must not stop the others or the sync.
        }
    }
}

std::vector<RemoteQuarantineItem> StorageDriver::listRemoteQuarantine() const {
    const std::vector<S3Object> objects = makeClient().listObjects("quarantine/", "/");
    std::vector<RemoteQuarantineItem> items;
    for (const S3Object& object : objects) {
        // A folder placeholder ("quarantine/") is no quarantined file.
        if (object.key.ends_with('/')) {
            continue;
        }
        const std::string name(lastPathComponent(object.key));
        if (QuandrelPaths::isInternalName(name)) {
            continue;
        }
        RemoteQuarantineItem item{name, object.size, std::nullopt, std::nullopt};
        try {
            const QuarantineReasonDocument reason = fetchQuarantineReason(name);
            item.reasonCode = reason.code;
            item.reasonMessage = reason.message;
        } catch (...) {
            rethrowIfOffline();
            // A missing or unreadable reason leaves the item without one; it is still held.
        }
        items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(), [](const RemoteQuarantineItem& a, const RemoteQuarantineItem& b) {
        return Unicode::scalarLess(a.name, b.name);
    });
    return items;
}

QuarantineReasonDocument StorageDriver::fetchQuarantineReason(const std::string& name) const {
    // A small document of the bot's: a page's bound, whatever length its answer announces.
    const S3GetResult result =
        makeClient().get("quarantine/" + name + std::string(reasonSuffix), S3Client::maxAnswerBytes);
    return QuarantineReasonDocument::read(toString(result.data));
}

// ---- Scan and listing ----

StampMap StorageDriver::scanLocal(Folder folder, LocalScan::Failures* unreadable,
                                  std::set<std::string>* changing) const {
    return m_localScan.scan(m_root / Folders::rawValue(folder), unreadable, changing);
}

std::int64_t StorageDriver::listedSize(std::int64_t storedSize) const {
    if (m_encryptionEnabled) {
        return ContentCrypt::plaintextSize(storedSize, ContentCrypt::chunkSize).value_or(storedSize);
    }
    return storedSize;
}

StampMap StorageDriver::listRemote(Folder folder) const {
    const std::string prefix = std::string(Folders::rawValue(folder)) + "/";
    const std::vector<S3Object> objects = makeClient().listObjects(prefix, "/");
    StampMap stamps;
    for (const S3Object& object : objects) {
        if (!object.key.starts_with(prefix)) {
            continue;
        }
        std::string relative = object.key.substr(prefix.size());
        // Also leaves out names no local file can carry, which would otherwise fail every later pass.
        if (relative.empty() || relative.find('/') != std::string::npos || QuandrelPaths::isInternalName(relative) ||
            !isStorableName(relative) || !QuandrelPaths::isKeyName(relative)) {
            continue;
        }
        stamps.emplace(std::move(relative),
                       FileStamp{listedSize(object.size), object.lastModifiedMs, object.etag, std::nullopt});
    }
    return stamps;
}

} // namespace quandrel
