#pragma once

// The sync engine's worker: holds the credential map, the remembered stamps and the lists the menu shows, and
// carries out every exchange with the bucket. Every operation is a plain blocking call; the controller runs
// them one at a time on its worker thread and reads or changes the fields only while none runs, so the class
// takes no lock.

#include "Quandrel/core/documents/ActivityEvent.h"
#include "Quandrel/core/documents/Allowlist.h"
#include "Quandrel/core/documents/QuarantineReason.h"
#include "Quandrel/core/documents/RemoteQuarantineItem.h"
#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/model/Folder.h"
#include "Quandrel/core/model/LocalDeletePolicy.h"
#include "Quandrel/core/model/SyncOp.h"
#include "Quandrel/core/model/SyncPlanner.h"
#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/core/util/Bytes.h"
#include "Quandrel/storage/S3Client.h"
#include "Quandrel/sync/desktop/Trash.h"
#include "Quandrel/sync/driver/ReviewLists.h"
#include "Quandrel/sync/local/LocalScan.h"
#include "Quandrel/sync/local/OwnChanges.h"
#include "Quandrel/sync/state/PersistedSyncState.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quandrel {

class StorageDriver {
public:
    using CredentialMap = std::map<std::string, std::string>;
    using Metadata = std::map<std::string, std::string>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    using Progress = std::function<void(std::int64_t plannedOperations)>;

    // The I/O that tests steer. Empty members take the real ones: each client gets its own curl transport, the
    // system clock, the desktop's Trash. `client.cancellation`, when given, becomes the driver's one token;
    // otherwise the driver makes its own. Every client the driver builds shares that token.
    // `ownChanges`, when given, hears of every change the driver makes in the sync folder (for the folder
    // watcher); otherwise the driver makes its own.
    // `settleTime`, when given, replaces defaultSettleTime.
    struct Seams {
        S3Client::Seams client;
        Clock clock;
        std::shared_ptr<Trash> trash;
        std::shared_ptr<OwnChanges> ownChanges;
        std::optional<std::chrono::milliseconds> settleTime;
    };

    // Credential keys.
    static constexpr std::string_view accessKeyKey = "QUANDREL_ACCESS_KEY";
    static constexpr std::string_view secretKeyKey = "QUANDREL_SECRET_KEY";
    static constexpr std::string_view endpointKey = "QUANDREL_ENDPOINT";
    static constexpr std::string_view bucketKey = "QUANDREL_BUCKET";
    static constexpr std::string_view accountIdKey = "QUANDREL_ACCOUNT_ID";
    static constexpr std::string_view deviceIdKey = "QUANDREL_DEVICE_ID";
    static constexpr std::string_view deviceSecretKey = "QUANDREL_DEVICE_SECRET";
    static constexpr std::string_view deviceLabelKey = "QUANDREL_DEVICE_LABEL";
    static constexpr std::string_view encryptionKey = "QUANDREL_ENCRYPTION";
    static constexpr std::string_view cryptPasswordKey = "QUANDREL_CRYPT_PASSWORD";
    static constexpr std::string_view cryptPassword2Key = "QUANDREL_CRYPT_PASSWORD2";

    static constexpr std::string_view defaultBucket = "quandrel";
    static constexpr std::string_view defaultDeviceLabel = "This Mac";
    // More outbox deletions than this wait for the user's confirmation.
    static constexpr std::int64_t localDeleteThreshold = 3;
    // Outbox removals that arrive within this time of each other count together towards that threshold: the
    // interval of the controller's timer, so that removals spread over the passes of one interval are one batch.
    static constexpr std::chrono::milliseconds removalGatheringInterval{20'000};

    // A local file whose modification time lies closer to now than this may still be being written (a download,
    // a program saving, a copy): passes leave it alone until it has stayed unchanged that long.
    static constexpr std::chrono::milliseconds defaultSettleTime{3'000};

    explicit StorageDriver(std::filesystem::path root, Seams seams = {});
    ~StorageDriver() = default;
    StorageDriver(const StorageDriver&) = delete;
    StorageDriver& operator=(const StorageDriver&) = delete;

    // ---- Fields. The controller reads them between operations; the setters are its and the menu's. ----

    const std::filesystem::path& root() const { return m_root; }
    bool encryptionEnabled() const { return m_encryptionEnabled; }
    void setEncryptionEnabled(bool enabled) { m_encryptionEnabled = enabled; }
    bool isReachable() const { return m_isReachable; }
    // The last pass ran to its end, past any failure of single files: its lists and activity describe it.
    bool lastPassFinished() const { return m_lastPassFinished; }
    // When the files that the last pass left alone, because they were still changing, will have settled; none when
    // it left nothing alone. A pass then takes them.
    std::optional<std::chrono::system_clock::time_point> settlesAt() const { return m_settlesAt; }
    const CredentialMap& env() const { return m_env; }
    // "<folder>/<relative>" and "reupload:inbox/<relative>" → stamp.
    StampMap& snapshot() { return m_snapshot; }
    const StampMap& snapshot() const { return m_snapshot; }
    // Relative names in the local inbox → the stamp with which each was held back.
    StampMap& heldLocal() { return m_review.heldLocal; }
    const StampMap& heldLocal() const { return m_review.heldLocal; }
    const std::vector<RemoteQuarantineItem>& lastQuarantineItems() const { return m_review.quarantineItems; }
    const std::vector<std::string>& heldInboxNames() const { return m_review.heldInboxNames; }
    // Newest first, at most five.
    std::vector<ActivityEvent>& lastActivity() { return m_lastActivity; }
    const std::vector<ActivityEvent>& lastActivity() const { return m_lastActivity; }
    // "outbox/<relative>" entries awaiting the user's Trash confirmation, ascending.
    std::vector<std::string>& pendingTrash() { return m_pendingTrash; }
    const std::vector<std::string>& pendingTrash() const { return m_pendingTrash; }
    // "outbox/<relative>" entries whose removal the last pass held back while removals were still arriving;
    // a pass once they have stopped for removalGatheringInterval moves them to the Trash or asks about them.
    const std::vector<std::string>& heldBackRemovals() const { return m_removals.heldBack(); }

    // The flag that ends every request of this driver when the application quits, and every local read.
    const std::shared_ptr<CancellationToken>& cancellation() const { return m_seams.client.cancellation; }
    // The changes this driver makes in the sync folder, for the folder watcher to leave out.
    const std::shared_ptr<OwnChanges>& ownChanges() const { return m_seams.ownChanges; }

    // ---- Credentials, client and identity. ----

    // Paired: a non-empty access key and device id.
    bool hasCredentials() const;
    // Whether stored records that name no pairing (written before records carried theirs) are taken as the
    // credentials' own. Only the credentials the application starts with can claim them: those are the ones the
    // records were made with. Credentials from a new pairing may name another bucket, whose listing would read the
    // old records as deletions.
    enum class UnclaimedRecords { setAside, adopt };
    // Adds or replaces every non-empty entry (an empty value never blanks a stored one), follows
    // QUANDREL_ENCRYPTION ("on" exactly), then replaces lastActivity with the stored activity, and snapshot and
    // heldLocal with the stored records when they belong to this pairing (its endpoint, bucket and account).
    // Records of another pairing, or of none, are set aside: the next pass compares contents instead.
    void applyEnvironment(const CredentialMap& map, UnclaimedRecords unclaimed = UnclaimedRecords::setAside);
    // A new pairing: its map replaces the whole credential map, so that no value of an earlier pairing (a second
    // passphrase, a device label, an account the new record leaves out) outlives it. Otherwise as applyEnvironment.
    void replaceEnvironment(const CredentialMap& map);
    // Applies ~/.quandrel/mac.env; a missing, unreadable or non-UTF-8 file changes nothing.
    void loadMacEnv(UnclaimedRecords unclaimed = UnclaimedRecords::setAside);
    // The pairing the records of these credentials belong to.
    RecordsPairing recordsPairing() const;
    // A new client on the credentials. Throws S3ClientError::missingCredentials without access key, secret key
    // or an endpoint URL with a host.
    S3Client makeClient() const;
    // Throws QuandrelError code 6 when no passphrase is stored.
    std::string cryptPassphrase() const;
    std::string cryptPassword2() const;
    std::string deviceId() const;
    std::string deviceLabel() const;
    // Moves whatever is at `path` (following links) to the Trash; nothing there is no error. Throws TrashError
    // when the move fails.
    void moveToTrashIfExists(const std::filesystem::path& path) const;

    // ---- The sync pass. ----

    // One full pass. Throws the local scan's or a listing's error unchanged, or SyncTransferError for a failed
    // operation. A failure that belongs to one file ends the pass only after everything else ran and was saved
    // (lastPassFinished() then holds); any other failure ends it at once and saves nothing. A folder whose listing
    // is longer than the client holds (S3ClientError::isTooLarge) is left out: the other folders sync, nothing in it,
    // of it or across it and another folder changes, and the pass then ends with a tooLarge error that names it.
    void sync(const Progress& progress = {});
    // Copies legacy done/ objects to archive/ and deletes each one whose copy succeeded. Throws only a failure of
    // the network (isOfflineError); every other failure leaves its objects in done/ for the next pass.
    void migrateRemoteDone();
    // The quarantined objects, in name order, each with the reason its document gives (none when the document
    // cannot be fetched, unless the network failed). Throws when no client can be built or a request fails for
    // the network, or the listing fails.
    std::vector<RemoteQuarantineItem> listRemoteQuarantine() const;
    // Throws when no client can be built or the fetch fails; a document that is not a JSON object gives none.
    QuarantineReasonDocument fetchQuarantineReason(const std::string& name) const;
    // A failure of the network (the bucket could not be reached), as opposed to an answer, a local or a
    // format failure.
    static bool isOfflineError(const std::exception_ptr& error);
    // A failure that would meet every further request of a pass too (the network, the credentials, the server
    // itself, a quit), as opposed to one that belongs to one file.
    static bool failsEveryFile(const std::exception_ptr& error);
    // The store's answer that it will not take one object, whatever is asked again: an HTTP 4xx whose body is an S3
    // error document with a code that describes the object itself (KeyTooLongError, MetadataTooLarge,
    // EntityTooLarge), never one that stores also give for a fault of the request (InvalidArgument). Never refused
    // credentials (401, 403, mended by pairing again), a missing bucket (404), a proxy's own sign-in (407) or an answer
    // of the moment (408 time-out, 409 conflict, 423 locked, 429 too many requests), whatever their body; never a page
    // that is no S3 error document (a proxy's, a captive portal's) nor a code of the body's journey (a body cut short
    // or damaged on the way, an upload that stalled). All those may go otherwise the next time.
    static bool isRefusedForGood(const std::exception_ptr& error);
    // Whether `error` is an answer of the store outside 200-299 (S3ClientError::http), whatever its status.
    static bool isStoreAnswer(const std::exception_ptr& error);
    // The code of the S3 error document that `error` carries; none for any other failure.
    static std::optional<std::string> storeErrorCode(const std::exception_ptr& error);

    // ---- Local scan and remote listing of one synced folder. ----

    // Stamps (with content hash) of the plain files directly inside root/<folder>, as LocalScan::scan reads them.
    StampMap scanLocal(Folder folder, LocalScan::Failures* unreadable = nullptr,
                       std::set<std::string>* changing = nullptr) const;
    // Stamps (with entity tag) of the objects directly under "<folder>/"; plaintext sizes when encryption is
    // on. Names that cannot be a file of the folder are left out.
    StampMap listRemote(Folder folder) const;

    // ---- State and activity files in ~/.quandrel. Never fail: unreadable means empty, write errors are
    // ignored. They touch no field of the driver. ----

    static PersistedSyncState loadSyncState();
    // True when the file was written.
    static bool saveSyncState(const StampMap& files, const StampMap& held);
    static bool saveSyncState(const PersistedSyncState& state);
    static std::vector<ActivityEvent> loadActivity();
    static void saveActivity(const std::vector<ActivityEvent>& list);

    // ---- Sync operations. ----

    // Carries out one planned operation and records it in snapshot (and heldLocal, pendingTrash). Throws the
    // failing step's error; what earlier steps did stays done. `remoteByFolder`, the pass's listing, lets a move
    // into the archive record the archived object's entity tag.
    void execute(const SyncOp& op, const FolderStampMap& localByFolder, const FolderStampMap& remoteByFolder = {});
    // The event the pass adds for a finished operation, stamped now with a new id.
    std::optional<ActivityEvent> activityEvent(const SyncOp& op) const;
    // Signs and puts `file` as "<folder>/<relative>"; encrypted when encryption is on and `encrypt` is true.
    // Returns the stored object's entity tag. An inbox upload that the bot archives before the object confirms it
    // counts once archive/<relative> shows it. Throws QuandrelError code 2 without device id or secret (before
    // the file is read), code 4 for an empty body of a non-empty file, code 6 without passphrase.
    // The file is read once, part by part, and what is signed, sent and recorded all come from that read: `sent`,
    // when given, receives the stamp of the bytes that went up (the size and modification time of the file as
    // opened, the hash of what was read), whatever the file became since the pass scanned it.
    // Throws FileChangedError, sending nothing that completes an object, when the file changes while it is read,
    // and, given `scanned`, when the file opened is not the version of that stamp.
    std::optional<std::string> uploadSigned(const std::filesystem::path& file, Folder folder,
                                            const std::string& relative, const Metadata& extra,
                                            const std::string& prompt, bool encrypt, FileStamp* sent = nullptr,
                                            const FileStamp* scanned = nullptr);
    // Puts root/<folder>/<relative> unsigned (the archive), encrypted when encryption is on; read as above.
    std::optional<std::string> uploadPlain(Folder folder, const std::string& relative, FileStamp* sent = nullptr,
                                           const FileStamp* scanned = nullptr);
    // What a download learnt of the object: its entity tag, the size a listing reports for it, and the stamp of
    // the file written (size and modification time from the file, the hash of the bytes written).
    struct Downloaded {
        std::optional<std::string> etag;
        std::int64_t listedSize = 0;
        FileStamp written;
        // Where a file found at the target, other than the planned one, was kept.
        std::optional<std::filesystem::path> keptAside;
    };
    // Fetches "<folder>/<relative>", decrypting it chunk by chunk by the download rule, into a temporary file
    // beside the target, and puts it at the target once it is complete (and on the disk, when it replaces a
    // file). Until then, and when anything fails, the file that was there stays whole. It replaces only `planned`,
    // the file the pass saw there (none: no file); whatever else took the name meanwhile is kept beside it under a
    // conflict copy name, which the next pass syncs like any new file. Given `listed`, the object as the pass's
    // listing showed it, an answer that shows another entity tag or another length is refused (S3ClientError::parse)
    // with nothing written: it is another object than the one planned.
    Downloaded download(Folder folder, const std::string& relative, const std::optional<FileStamp>& planned,
                        const FileStamp* listed = nullptr);
    // Moves root/<from>/<relative> to root/<to>/<relative>; when the target exists the source goes to the
    // Trash instead. A missing source is no error.
    void moveLocalFile(Folder from, Folder to, const std::string& relative);
    // The menu's "Move to Trash" for the names the user saw: trashes those of `names` that are still pending
    // (failures ignored), forgets their stamps, takes them off the list and saves the sync state.
    void confirmPendingTrash(const std::vector<std::string>& names);
    // The same for the whole pending list.
    void confirmPendingTrash() { confirmPendingTrash(std::vector<std::string>(m_pendingTrash)); }
    // The menu's "Keep files": takes those of `names` that are still pending off the list; the files stay.
    void keepPendingTrash(const std::vector<std::string>& names);

    // ---- Helpers shared with the review, screenshot and allowlist operations. ----

    // root/<folder>/<relative>. Throws std::invalid_argument for a relative name that is not one plain file
    // name (empty, ".", "..", holding "/" or a NUL byte), so no name from a listing can reach outside its folder.
    std::filesystem::path localPath(Folder folder, std::string_view relative) const;
    std::chrono::system_clock::time_point now() const;
    // A new event with a random id, stamped now.
    ActivityEvent makeEvent(ActivityKind kind, const std::string& name) const;

    // ---- Review, screenshot and allowlist operations (in StorageDriverReview.cpp). ----

    // The folder in the temporary directory where an approval without a local inbox copy stages the quarantined
    // file. Kept private to this user: it holds decrypted content.
    static constexpr std::string_view approveStagingFolder = "QuandrelApprove";

    // Sends a held or quarantined inbox file to the bot again: the local inbox copy (encrypted when encryption is
    // on) or else the quarantined object as plain bytes (with encryption on, those bytes are also kept in the
    // local inbox, since no pass could decrypt the plain object), then removes the quarantine copy, forgets the
    // held stamp, records the inbox stamp and an uploadedInbox event, saves both state files and runs a full pass.
    void approveHeld(const std::string& name);
    // Fetches "quarantine/<name>" (decrypted when encryption is on) into the staging folder and returns the path.
    // Throws QuandrelError code 5 when the object is empty and announced no length; the empty file then stays.
    std::filesystem::path stageQuarantined(const std::string& name);
    // Deletes "quarantine/<name>" and then its reason document; a missing object counts as deleted.
    void deleteQuarantineCopy(const std::string& name);
    // Sends DELETE for `key`; a 404 answer counts as success, every other failure is thrown unchanged.
    static void deleteIgnoringNotFound(const S3Client& client, const std::string& key);
    // Removes a quarantined item for good: the bucket copy, the local inbox file (to the Trash; a folder of that
    // name stays), its stamps; saves the sync state, logs the deletion and runs a full pass.
    void reviewDelete(const std::string& name);
    // Copies the capture to archive/screenshots/<name>, or, when something of that name is there already, to the
    // first free "<stem>-2<ext>", "<stem>-3<ext>" …: a capture never replaces an earlier one (two captures an hour
    // apart get the same local time at the end of summer time). Returns the copy's path; its name is the name to
    // upload under. Throws before anything is uploaded; a partial copy is removed.
    std::filesystem::path archiveScreenshot(const std::filesystem::path& capture, const std::string& name);
    // Uploads the capture signed to "inbox/screenshots/<name>" with its kind, the source application and the
    // cleaned note (which the signature covers). Adds an uploadedInbox event and saves the activity; no pass runs.
    // The caller keeps the capture with archiveScreenshot first.
    void uploadScreenshot(const std::filesystem::path& capture, const std::string& name, const std::string& note,
                          const std::string& sourceApp);
    // A sent screenshot: copies the capture into the archive (archiveScreenshot) and keeps its note and source
    // application in ~/.quandrel/screenshots-to-send.json until its upload has completed, so that a quit (or a
    // crash) before then does not lose it: every pass sends what is kept there. Returns the entry, named as the
    // archive copy is (it replaces one of that name). Throws as archiveScreenshot does, keeping nothing.
    KeptScreenshot archiveScreenshotToSend(const std::filesystem::path& capture, const std::string& name,
                                           const std::string& note, const std::string& sourceApp);
    // Uploads a kept screenshot from its archive copy (uploadScreenshot) and forgets it once that has completed.
    // Throws the upload's error, keeping the entry; forgets it without a word when its archive copy is gone (the
    // user removed it).
    void sendKeptScreenshot(const KeptScreenshot& screenshot);
    // Forgets the kept screenshot `name` (its failure was reported; the archive copy stays).
    static void forgetKeptScreenshot(const std::string& name);
    // The kept screenshots, oldest first; none when the file is missing or unreadable.
    static std::vector<KeptScreenshot> loadKeptScreenshots();
    // The bucket's ".quandrel/allowlist.json"; none on every failure (no credentials, missing, empty, malformed).
    std::optional<Allowlist> fetchAllowlist() const;

private:
    // The size a listing reports for an object stored with `storedSize` bytes: the plaintext size when
    // encryption is on.
    std::int64_t listedSize(std::int64_t storedSize) const;
    // Puts the bytes of an approval sent from its quarantined copy into the local inbox and records them as
    // agreeing with the object the approval stored. False, changing nothing, when a file of that name appeared
    // meanwhile. Throws when the copy cannot be written (a partial copy is removed).
    bool keepApprovedCopy(const std::string& name, const std::filesystem::path& staged,
                          const std::optional<std::string>& etag);
    // Downloads one file in place of `planned`, the object `listed` (see download()), and records the written file's
    // stamp with the fetched entity tag. Returns where a file found in the way was kept.
    std::optional<std::filesystem::path> recordDownload(Folder folder, const std::string& relative,
                                                        const std::optional<FileStamp>& planned,
                                                        const FileStamp* listed);
    // Says in the log, once for each store, that its entity tags are not MD5s of its objects, when a fetch of `key`
    // found so (S3GetResult::tagIsNotMd5).
    void noteTagsNotMd5(const S3Client& client, const std::string& key, const S3GetResult& fetched) const;
    // A synced folder that is not there while the snapshot remembers files in it was moved away, unmounted or
    // hidden behind a dangling link; the user did not delete those files. So was one that is there but is not the
    // folder the records were made in: someone (this program at its start, an import, the user) made it again
    // while the old one was away. Forgets the records of each such folder, so the pass fetches the bucket's files
    // instead of deleting them, makes the layout again and notes which folders the records now describe. Throws
    // when a missing folder cannot be made again.
    void restoreMissingFolders();
    // Notes the identity of each synced folder (FolderIdentity); with `onlyNew`, only of those not noted yet.
    void noteFolderIdentities(bool onlyNew);
    // Sends the kept screenshots (the pass's first step) and returns the first failure among them, which the pass
    // reports once the rest of it is done. One that the store refuses for good (isRefusedForGood) is logged and
    // forgotten; one that fails otherwise (any other answer of the store, a lasting 403 included) stays kept for the
    // next pass while the others are sent, and is logged once, not again while it fails alike. A failure that would
    // meet every request without being an answer (offline, a quit, no credentials) keeps them all for the next pass,
    // and one of the network is thrown.
    std::optional<SyncTransferError> sendKeptScreenshots();
    // Inside a handler of a step whose failures the pass skips: rethrows a failure of the network, which ends
    // the pass instead of letting every further request wait out its attempts as well.
    static void rethrowIfOffline();
    // Marks the bucket unreachable when `error` is a failure of the network.
    void noteIfOffline(const std::exception_ptr& error);
    // A file modified this close to now (either side of it) may still be being written.
    bool changedRecently(std::int64_t mtimeMs) const;
    // Notes that a file left alone can be taken at `time`.
    void settleLater(std::chrono::system_clock::time_point time);
    // Fetches "<folder>/<relative>", decrypts it by the download rule and, when it holds the local file's bytes,
    // records the file as agreeing with that object and returns true; changes nothing otherwise.
    bool recordIfSameContent(Folder folder, const std::string& relative);
    // What an object holds, fetched and hashed as it arrives: the SHA-256 of its bytes (decrypted always with
    // `alwaysDecrypt`, else only a Crypt v1 or legacy body), its entity tag and its stored length. Throws the
    // fetch's error (a missing object: the client's 404) and the decryption's.
    struct RemoteContent {
        std::string hash;
        std::optional<std::string> etag;
        std::int64_t storedBytes = 0;
    };
    RemoteContent fetchContent(const std::string& key, bool alwaysDecrypt) const;
    // "<relative>.conflict-<seconds since 1970>", the name under which both versions of a file are kept.
    std::string conflictCopyName(const std::string& relative) const;
    // The name under which an approval may put `source` into the bucket's inbox: `name` itself when no object
    // has it or the object holds the same bytes, else a conflict copy name, so that a newer file the bot put
    // there meanwhile is not replaced.
    std::string approvalTarget(const std::string& name, const std::filesystem::path& source) const;
    // The encryption passphrase (throws QuandrelError code 6 without one) and the second password.
    std::pair<std::string, std::string> storedPassphrases() const;
    // The device id and secret that sign uploads; throws QuandrelError code 2 when either is missing.
    std::pair<std::string, std::string> signingDevice() const;
    // Names `path` as about to be changed by the driver (OwnChanges).
    void willChange(const std::filesystem::path& path) const;
    // Saves the driver's records. Files downloaded since the last save are first flushed to the disk: a record
    // that vouches for a new file whose data a power cut lost would make the next pass upload the cut-off file.
    bool saveRecords();

    std::filesystem::path m_root;
    bool m_encryptionEnabled = false;
    bool m_isReachable = true;
    bool m_lastPassFinished = false;
    std::optional<std::chrono::system_clock::time_point> m_settlesAt;
    // The records of downloads that left their file's bytes or name for the file system's flush
    // (DownloadWriter::needsFlush): kept only once that flush succeeds.
    std::set<std::string> m_unflushedDownloads;
    CredentialMap m_env;
    StampMap m_snapshot;
    ReviewLists m_review;
    std::vector<ActivityEvent> m_lastActivity;
    std::vector<std::string> m_pendingTrash;
    LocalDeletePolicy::Gathering m_removals{removalGatheringInterval};
    // The identity of each synced folder the records describe (FolderIdentity), by folder name.
    std::map<std::string, std::string> m_folderIds;
    // The stores ("<host>/<bucket>") whose entity tags the log has said are not MD5s of their objects.
    mutable std::set<std::string> m_storesWithOwnTags;
    // The failure the log last named for each kept screenshot whose upload failed (the store's code, else the
    // message), by name.
    std::map<std::string, std::string> m_keptScreenshotFailures;

    // With every default filled in: `m_seams.client.cancellation` is the driver's one token.
    Seams m_seams;
    LocalScan m_localScan;
};

} // namespace quandrel
