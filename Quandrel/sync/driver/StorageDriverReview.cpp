// The operations that run outside a planned pass: approving and deleting review items, the screenshot upload and
// the allowlist fetch.

#include "Quandrel/sync/driver/StorageDriver.h"

#include "Quandrel/core/documents/ActivityLog.h"
#include "Quandrel/core/documents/PromptMeta.h"
#include "Quandrel/core/model/QuandrelPaths.h"
#include "Quandrel/core/util/PrivateTemporaryFolder.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/QuandrelError.h"
#include "Quandrel/sync/local/FileChangedError.h"
#include "Quandrel/sync/local/InboxImport.h"
#include "Quandrel/sync/local/LocalFiles.h"
#include "Quandrel/sync/state/KeptScreenshots.h"
#include "Quandrel/sync/transfer/FetchedFile.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <sys/stat.h>

#include <system_error>

namespace quandrel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view quarantinePrefix = "quarantine/";
using QuandrelPaths::reasonSuffix;
constexpr std::string_view allowlistKey = ".quandrel/allowlist.json";

std::string quarantineKey(const std::string& name) {
    return std::string(quarantinePrefix) + name;
}

// Review names come from bucket listings; localPath refuses every one that is not a single plain file name, so
// none can reach another folder or another key.
fs::path plainFileName(const StorageDriver& driver, const std::string& name) {
    return driver.localPath(Folder::quarantine, name).filename();
}

// Also a dangling link, which must go before a file is written in its place.
bool existsWithoutFollowing(const fs::path& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

} // namespace

void StorageDriver::approveHeld(const std::string& name) {
    const SettleOwnChanges settle(*m_seams.ownChanges);
    const fs::path localCopy = localPath(Folder::inbox, name);
    // Unsigned uploads are refused before anything is fetched or compared.
    signingDevice();
    std::error_code ignored;
    bool keptCopy = false;
    std::string target = name;
    // The local file the approval sent, as it went up: what the closing pass is to take it for.
    std::optional<FileStamp> sentRecord;
    if (fs::exists(localCopy, ignored)) {
        // A copy that a program is still writing (the user saving it again) would reach the bot cut off.
        const auto stillWritten = [&name] {
            return FileChangedError("Couldn't approve " + name +
                                    ": it is still being written. Approve it again once it stays unchanged.");
        };
        struct stat info {};
        std::optional<FileStamp> current;
        if (::stat(localCopy.c_str(), &info) == 0) {
            current = FileStamp{info.st_size, LocalFiles::millisecondsSince1970(info.st_mtim), {}, {}};
            if (changedRecently(current->mtimeMs)) {
                throw stillWritten();
            }
        }
        target = approvalTarget(name, localCopy);
        FileStamp sent;
        try {
            const std::optional<std::string> etag = uploadSigned(localCopy, Folder::inbox, target, {}, std::string(),
                                                                 true, &sent, current ? &*current : nullptr);
            sentRecord = sent;
            if (etag) {
                sentRecord->etag = etag;
            }
        } catch (const FileChangedError&) {
            throw stillWritten();
        }
        if (target != name) {
            // Both versions stay, locally as in the bucket: the approved file under the conflict copy's name, the
            // bot's newer file under its own, which the closing pass brings down.
            willChange(localCopy);
            willChange(localPath(Folder::inbox, target));
            LocalFiles::moveWithoutReplacing(localCopy, localPath(Folder::inbox, target));
        }
    } else {
        const fs::path staged = stageQuarantined(name);
        try {
            target = approvalTarget(name, staged);
            // The quarantined copy goes up as the plain bytes it was staged as, also when encryption is on.
            const std::optional<std::string> etag =
                uploadSigned(staged, Folder::inbox, target, {}, std::string(), false);
            // With encryption on no pass can bring that plain object down (a download decrypts), and every pass
            // would fail trying. So the approved bytes go into the inbox here, as a download does with encryption
            // off.
            if (m_encryptionEnabled) {
                keptCopy = keepApprovedCopy(target, staged, etag);
            }
        } catch (...) {
            fs::remove(staged, ignored);
            throw;
        }
        fs::remove(staged, ignored);
    }

    deleteQuarantineCopy(name);
    m_review.heldLocal.erase(name);
    if (target != name) {
        // The record of the approved file would read as "deleted locally" and delete the bot's newer file.
        m_snapshot.erase(QuandrelPaths::key(Folder::inbox, name));
    }

    // A copy kept above is already recorded as agreeing with the object. A sent local file is recorded as the
    // bytes that went up: a change the user made since is then a change the closing pass sends, not one an older
    // object replaces. Without either, a file under the name is one that appeared meanwhile, the user's, which the
    // pass compares with the object; and an entry left from before the file was quarantined would read as
    // "deleted locally" and make the pass delete the object just approved: without it the pass brings it down.
    if (!keptCopy) {
        const std::string key = QuandrelPaths::key(Folder::inbox, target);
        if (sentRecord) {
            m_snapshot[key] = *sentRecord;
        } else {
            m_snapshot.erase(key);
        }
    }

    m_lastActivity = ActivityLog::merge(makeEvent(ActivityKind::uploadedInbox, target), m_lastActivity);
    saveRecords();
    saveActivity(m_lastActivity);

    sync();
}

std::string StorageDriver::approvalTarget(const std::string& name, const fs::path& source) const {
    const std::string key = QuandrelPaths::key(Folder::inbox, name);
    RemoteContent present;
    try {
        // The object as the bot would read it: a Crypt v1 body decrypted, a plain one as it is.
        present = fetchContent(key, false);
    } catch (const S3ClientError& error) {
        if (error.kind() == S3ClientError::Kind::http && error.status() == 404) {
            return name;
        }
        throw;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // An object that does not decrypt holds no bytes this file could be compared with: keep both.
        return conflictCopyName(name);
    }
    const std::optional<FileStamp> approved = LocalFiles::stampRegularFile(source, cancellation().get());
    if (approved && approved->contentHash == present.hash) {
        return name;
    }
    return conflictCopyName(name);
}

bool StorageDriver::keepApprovedCopy(const std::string& name, const fs::path& staged,
                                     const std::optional<std::string>& etag) {
    const fs::path copy = localPath(Folder::inbox, name);
    fs::create_directories(copy.parent_path());
    // A file that appeared under the name meanwhile is the user's; the pass decides about it.
    willChange(copy);
    if (!LocalFiles::copyToNewFile(staged, copy)) {
        return false;
    }
    const std::optional<FileStamp> stamp = LocalFiles::stampRegularFile(copy);
    if (!stamp) {
        return false;
    }
    FileStamp recorded = *stamp;
    if (etag) {
        recorded.etag = etag;
    }
    // Passes compare this entry with the listing, which with encryption on works a plaintext size out of the
    // stored size. The object is stored plain, so the entry takes the size the listing will report; the content
    // hash alone vouches for the file.
    recorded.size = listedSize(stamp->size);
    m_snapshot[QuandrelPaths::key(Folder::inbox, name)] = recorded;
    m_snapshot[SyncPlanner::reuploadKey(name)] = *stamp;
    return true;
}

fs::path StorageDriver::stageQuarantined(const std::string& name) {
    const fs::path plainName = plainFileName(*this, name);
    fs::path staged = privateTemporaryFolder(StorageDriver::approveStagingFolder) / plainName;
    if (existsWithoutFollowing(staged)) {
        fs::remove_all(staged);
    }

    // Written as it arrives, decrypted chunk by chunk with encryption on: a quarantined file of any size is staged
    // holding no more than a chunk, also when its answer announces no length. With encryption off the bytes are the
    // approved file as they are, whatever they look like.
    FetchedFile file(staged, m_encryptionEnabled, [this] { return storedPassphrases(); });
    const S3Client client = makeClient();
    const S3GetResult fetched = client.get(quarantineKey(name), file);
    const std::int64_t written = file.keep();
    noteTagsNotMd5(client, quarantineKey(name), fetched);

    if (written == 0 && fetched.contentLength <= 0) {
        throw QuandrelError(5, "Quarantine object " + name + " is missing or empty on R2.");
    }
    return staged;
}

void StorageDriver::deleteQuarantineCopy(const std::string& name) {
    plainFileName(*this, name);
    const S3Client client = makeClient();
    deleteIgnoringNotFound(client, quarantineKey(name));
    deleteIgnoringNotFound(client, quarantineKey(name) + std::string(reasonSuffix));
}

void StorageDriver::deleteIgnoringNotFound(const S3Client& client, const std::string& key) {
    try {
        client.request("DELETE", key);
    } catch (const S3ClientError& error) {
        // Someone else removed it first: what this delete wanted is already true.
        if (error.kind() == S3ClientError::Kind::http && error.status() == 404) {
            return;
        }
        throw;
    }
}

void StorageDriver::reviewDelete(const std::string& name) {
    const SettleOwnChanges settle(*m_seams.ownChanges);
    const fs::path localCopy = localPath(Folder::inbox, name);
    deleteQuarantineCopy(name);

    bool trashedInbox = false;
    std::error_code error;
    const fs::file_status status = fs::status(localCopy, error);
    if (fs::exists(status) && !fs::is_directory(status)) {
        moveToTrashIfExists(localCopy);
        trashedInbox = true;
    }

    m_review.heldLocal.erase(name);
    m_snapshot.erase(QuandrelPaths::key(Folder::inbox, name));
    m_snapshot.erase(SyncPlanner::reuploadKey(name));
    saveRecords();

    appendLogLine(now(), "review-delete removed name=" + name + " trashedInbox=" + (trashedInbox ? "true" : "false"));

    sync();
}

fs::path StorageDriver::archiveScreenshot(const fs::path& capture, const std::string& name) {
    const fs::path plainName = plainFileName(*this, name);
    const SettleOwnChanges settle(*m_seams.ownChanges);
    const fs::path folder = m_root / Folders::rawValue(Folder::archive) / Folders::screenshots;
    willChange(folder);
    fs::create_directories(folder);
    // The archive, not the bucket, tells which names are taken: every object name was an archive name first, a
    // look costs no request and works offline, and the bot takes objects away while their copies stay here.
    const std::optional<fs::path> copy = copyToFreeName(capture, folder, plainName.string());
    if (!copy) {
        throw fs::filesystem_error("cannot copy file", capture, std::make_error_code(std::errc::invalid_argument));
    }
    return *copy;
}

void StorageDriver::uploadScreenshot(const fs::path& capture, const std::string& name, const std::string& note,
                                     const std::string& sourceApp) {
    plainFileName(*this, name);

    Metadata metadata{{std::string(PromptMeta::kindKey), std::string(PromptMeta::screenshotKind)}};
    if (!sourceApp.empty()) {
        metadata[std::string(PromptMeta::sourceAppKey)] = PromptMeta::encodeSourceApp(sourceApp);
    }
    const std::string cleanedNote = PromptMeta::clean(note);
    if (!cleanedNote.empty()) {
        metadata[std::string(PromptMeta::promptKey)] = PromptMeta::encode(cleanedNote);
    }

    uploadSigned(capture, Folder::inbox, std::string(Folders::screenshots) + "/" + name, metadata, cleanedNote, true);

    m_lastActivity = ActivityLog::merge(makeEvent(ActivityKind::uploadedInbox, name), m_lastActivity);
    saveActivity(m_lastActivity);
}

KeptScreenshot StorageDriver::archiveScreenshotToSend(const fs::path& capture, const std::string& name,
                                                      const std::string& note, const std::string& sourceApp) {
    KeptScreenshot kept{archiveScreenshot(capture, name).filename().string(), note, sourceApp};
    KeptScreenshots::keep(kept);
    return kept;
}

void StorageDriver::sendKeptScreenshot(const KeptScreenshot& screenshot) {
    const fs::path copy =
        m_root / Folders::rawValue(Folder::archive) / Folders::screenshots / plainFileName(*this, screenshot.name);
    std::error_code error;
    if (fs::is_regular_file(copy, error)) {
        uploadScreenshot(copy, screenshot.name, screenshot.note, screenshot.sourceApp);
    }
    KeptScreenshots::forget(screenshot.name);
}

std::optional<SyncTransferError> StorageDriver::sendKeptScreenshots() {
    std::optional<SyncTransferError> firstFailure;
    for (const KeptScreenshot& screenshot : KeptScreenshots::load()) {
        try {
            sendKeptScreenshot(screenshot);
            m_keptScreenshotFailures.erase(screenshot.name);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // A failure of the network ends the pass; a quit, or no credentials, meets every capture and the rest
            // of the pass alike: all stay kept for the next pass.
            rethrowIfOffline();
            if (failsEveryFile(error) && !isStoreAnswer(error)) {
                return firstFailure;
            }
            // Any answer of the store, a lasting refusal of this key (403 from a bucket policy) included, belongs to
            // this capture: the captures after it still go, and the pass does not end as a success. Only a code that
            // describes the object itself lets the capture go; anything else keeps it, said in the log once, not
            // at every pass.
            const bool refused = isRefusedForGood(error);
            // The store's code tells one refusal from another; its error document's request ids change every time.
            const std::optional<std::string> code = storeErrorCode(error);
            const std::string message = SyncTransferError::messageOf(error);
            const std::string failure = code ? *code : message;
            if (refused || m_keptScreenshotFailures[screenshot.name] != failure) {
                appendToLogFile(
                    "Screenshot " + screenshot.name + ": " + message +
                    (code ? " (the store's code: " + *code + ")" : std::string()) +
                    (refused ? " (refused by the store; no longer sent)\n" : " (kept; sent again at the next pass)\n"));
            }
            m_keptScreenshotFailures[screenshot.name] = failure;
            if (refused) {
                KeptScreenshots::forget(screenshot.name);
                m_keptScreenshotFailures.erase(screenshot.name);
            }
            if (!firstFailure) {
                firstFailure.emplace(
                    SyncOp::upload(Folder::inbox, std::string(Folders::screenshots) + "/" + screenshot.name), error);
            }
        }
    }
    return firstFailure;
}

std::optional<Allowlist> StorageDriver::fetchAllowlist() const {
    try {
        // A small document of the bot's: a page's bound, whatever length its answer announces.
        const S3GetResult fetched = makeClient().get(std::string(allowlistKey), S3Client::maxAnswerBytes);
        if (fetched.data.empty()) {
            return std::nullopt;
        }
        return Allowlist::decode(toString(fetched.data));
    } catch (...) {
        // The allowlist only informs the settings window; without it the window shows nothing, which is what
        // every failure here (no credentials, no document, a malformed one, a quit) amounts to.
        return std::nullopt;
    }
}

} // namespace quandrel
