// The operations a sync pass carries out, the uploads and the download they share with the review operations,
// the local move and the Trash confirmation.

#include "Quandrel/sync/driver/StorageDriver.h"

#include "Quandrel/core/documents/SignedUploadArgs.h"
#include "Quandrel/core/documents/UploadPolicy.h"
#include "Quandrel/core/model/QuandrelPaths.h"
#include "Quandrel/core/util/Iso8601.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/QuandrelError.h"
#include "Quandrel/core/util/Unicode.h"
#include "Quandrel/storage/S3Answers.h"
#include "Quandrel/sync/local/LocalFiles.h"
#include "Quandrel/sync/transfer/BodyDecoder.h"
#include "Quandrel/sync/transfer/DownloadWriter.h"
#include "Quandrel/sync/transfer/UploadReader.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include <sys/stat.h>

namespace quandrel {

namespace {

constexpr std::string_view missingDeviceMessage = "Missing Mac device id/secret; cannot sign inbox/outbox uploads.";

template <typename... Cases> struct Overloaded : Cases... { using Cases::operator()...; };
template <typename... Cases> Overloaded(Cases...) -> Overloaded<Cases...>;

const FileStamp* stampIn(const FolderStampMap& byFolder, Folder folder, const std::string& relative) {
    const auto stamps = byFolder.find(folder);
    if (stamps == byFolder.end()) {
        return nullptr;
    }
    const auto found = stamps->second.find(relative);
    return found == stamps->second.end() ? nullptr : &found->second;
}

FileStamp withEntityTag(FileStamp stamp, const std::optional<std::string>& etag) {
    if (etag) {
        stamp.etag = etag;
    }
    return stamp;
}

// What to record for a file that a move placed where the listing shows `listed`. When that object carries the
// very tag that the file's last sync recorded, and the file is unchanged since, the object holds those bytes: the
// file is recorded as agreeing with it (its tag and listed size), so the next pass does not fetch the same bytes
// again over it. Any other object (one the bot wrote itself, say) is left for the next pass to compare.
FileStamp movedStamp(const FileStamp& scanned, const FileStamp* lastSynced, const FileStamp* listed) {
    if (listed != nullptr && listed->etag && lastSynced != nullptr && lastSynced->etag == listed->etag &&
        SyncPlanner::unchanged(scanned, *lastSynced)) {
        FileStamp recorded = scanned;
        recorded.etag = listed->etag;
        recorded.size = listed->size;
        return recorded;
    }
    return scanned;
}

// The first "/"-separated component that is not empty.
std::string_view firstComponent(std::string_view name) {
    const auto start = name.find_first_not_of('/');
    if (start == std::string_view::npos) {
        return {};
    }
    name.remove_prefix(start);
    return name.substr(0, name.find('/'));
}

// A planned download fetches the object its pass listed. An answer that shows another entity tag or another length
// is another object (a page in the store's place, an object replaced since the listing): it is refused as soon as
// its answer arrives, and once more on what was received, before any of it is kept or recorded. The next pass lists
// again and fetches what is there then.
class ListedObjectCheck : public HttpBodySink {
public:
    using ListedSize = std::function<std::int64_t(std::int64_t storedBytes)>;

    ListedObjectCheck(HttpBodySink& inner, std::string key, const FileStamp* listed, ListedSize listedSize)
        : m_inner(inner), m_key(std::move(key)), m_listed(listed), m_listedSize(std::move(listedSize)) {}

    void begin() override { m_inner.begin(); }
    void answered(const HttpResponse& response) override {
        check(S3Answers::unquotedHeader(response, "ETag"), response.expectedContentLength);
        m_inner.answered(response);
    }
    void write(ByteView bytes) override { m_inner.write(bytes); }

    // `storedBytes` below 0: not known yet.
    void check(const std::optional<std::string>& tag, std::int64_t storedBytes) const {
        if (m_listed == nullptr) {
            return;
        }
        if (m_listed->etag && tag != m_listed->etag) {
            throw S3ClientError::parse("Fetched " + m_key + " is not the listed object: its entity tag is another");
        }
        if (storedBytes >= 0 && m_listedSize(storedBytes) != m_listed->size) {
            throw S3ClientError::parse("Fetched " + m_key + " is not the listed object: its length is another");
        }
    }

private:
    HttpBodySink& m_inner;
    std::string m_key;
    const FileStamp* m_listed;
    ListedSize m_listedSize;
};

} // namespace

void StorageDriver::execute(const SyncOp& op, const FolderStampMap& localByFolder,
                            const FolderStampMap& remoteByFolder) {
    std::visit(
        Overloaded{
            [&](const SyncOp::Upload& upload) {
                if (upload.folder == Folder::quarantine) {
                    return;
                }
                const auto file = localPath(upload.folder, upload.relative);
                // Only the version the pass looked at (and found settled) goes up: a file changed since may
                // be half written, and is left for a later pass.
                const FileStamp* scanned = stampIn(localByFolder, upload.folder, upload.relative);
                FileStamp sent;
                const std::optional<std::string> etag =
                    UploadPolicy::isSigned(upload.folder)
                        ? uploadSigned(file, upload.folder, upload.relative, {}, std::string(), true, &sent, scanned)
                        : uploadPlain(upload.folder, upload.relative, &sent, scanned);
                // The stamp of what went up: the scanned size and time with the hash of the bytes read.
                if (scanned != nullptr) {
                    m_snapshot[QuandrelPaths::key(upload.folder, upload.relative)] = withEntityTag(sent, etag);
                    // Once the bot takes the object, the file is sent again only if it differs from this.
                    if (upload.folder == Folder::inbox) {
                        m_snapshot[SyncPlanner::reuploadKey(upload.relative)] = sent;
                    }
                }
            },
            [&](const SyncOp::Download& download) {
                if (download.folder == Folder::quarantine) {
                    return;
                }
                const FileStamp* planned = stampIn(localByFolder, download.folder, download.relative);
                const auto keptAside = recordDownload(download.folder, download.relative,
                                                      planned != nullptr ? std::optional(*planned) : std::nullopt,
                                                      stampIn(remoteByFolder, download.folder, download.relative));
                if (keptAside) {
                    appendLogLine(now(), localPath(download.folder, download.relative).string() +
                                             " changed while its download ran; kept as " +
                                             keptAside->filename().string());
                }
            },
            [&](const SyncOp::DeleteLocal& deletion) {
                // Only results in the outbox are ever removed locally by a pass.
                if (deletion.folder != Folder::outbox) {
                    return;
                }
                moveToTrashIfExists(localPath(Folder::outbox, deletion.relative));
                m_snapshot.erase(QuandrelPaths::key(Folder::outbox, deletion.relative));
            },
            [&](const SyncOp::DeleteRemote& deletion) {
                if (deletion.folder == Folder::quarantine) {
                    return;
                }
                const std::string key = QuandrelPaths::key(deletion.folder, deletion.relative);
                makeClient().request("DELETE", key);
                m_snapshot.erase(key);
            },
            [&](const SyncOp::MoveLocal& move) {
                if (move.from == Folder::quarantine || move.to == Folder::quarantine) {
                    return;
                }
                const std::string fromKey = QuandrelPaths::key(move.from, move.relative);
                const auto known = m_snapshot.find(fromKey);
                const std::optional<FileStamp> lastSynced =
                    known == m_snapshot.end() ? std::nullopt : std::optional(known->second);
                // When the target already holds a file, the source goes to the Trash instead, and the
                // target file was never compared with anything.
                std::error_code ignored;
                const bool placesSource = std::filesystem::exists(localPath(move.from, move.relative), ignored) &&
                                          !std::filesystem::exists(localPath(move.to, move.relative), ignored);
                moveLocalFile(move.from, move.to, move.relative);
                m_snapshot.erase(fromKey);
                m_snapshot.erase(SyncPlanner::reuploadKey(move.relative));
                // Only a file that this move placed is recorded under the target. When the source went to
                // the Trash (or was gone), the target's own record stays as it was: the source's stamp would
                // describe bytes the target never held, and a later pass would take the untouched target
                // for changed.
                const FileStamp* stamp = stampIn(localByFolder, move.from, move.relative);
                if (stamp != nullptr && placesSource) {
                    m_snapshot[QuandrelPaths::key(move.to, move.relative)] = movedStamp(
                        *stamp, lastSynced ? &*lastSynced : nullptr, stampIn(remoteByFolder, move.to, move.relative));
                }
                if (move.from == Folder::inbox) {
                    m_review.heldLocal.erase(move.relative);
                }
            },
            [&](const SyncOp::Conflict& conflict) {
                if (conflict.folder == Folder::quarantine) {
                    return;
                }
                std::error_code ignored;
                // Both sides new or changed since the last record, or no record at all (a lost state file,
                // a pass cut off before its save): the same bytes on both sides are no conflict.
                if (std::filesystem::exists(localPath(conflict.folder, conflict.relative), ignored) &&
                    recordIfSameContent(conflict.folder, conflict.relative)) {
                    return;
                }
                // The bucket's version takes the name once it is whole, and the local file, which it was
                // not planned to replace, is kept beside it under the conflict copy name. A download that
                // fails leaves the local file where it is.
                willChange(localPath(conflict.folder, conflictCopyName(conflict.relative)));
                recordDownload(conflict.folder, conflict.relative, std::nullopt,
                               stampIn(remoteByFolder, conflict.folder, conflict.relative));
            },
            [&](const SyncOp::ConfirmLocalDeletes& confirmation) {
                std::vector<std::string> names;
                for (const std::string& name : confirmation.names) {
                    if (firstComponent(name) == Folders::rawValue(Folder::outbox)) {
                        names.push_back(name);
                    }
                }
                Unicode::sortByScalars(names);
                m_pendingTrash = std::move(names);
            },
        },
        op.value);
}

std::optional<std::filesystem::path> StorageDriver::recordDownload(Folder folder, const std::string& relative,
                                                                   const std::optional<FileStamp>& planned,
                                                                   const FileStamp* listed) {
    const Downloaded fetched = download(folder, relative, planned, listed);
    // The stamp of the file just written is the entry a new scan of the folder would give it, without reading
    // every other file of the folder again. The size is the one the next listing will report, so that an object
    // whose stored form differs from the file (a Crypt v1 result while encryption is off, a plain one while it is
    // on) does not look changed and get fetched again at every pass. The file's own side is judged by its hash.
    FileStamp stamp = withEntityTag(fetched.written, fetched.etag);
    stamp.size = fetched.listedSize;
    m_snapshot[QuandrelPaths::key(folder, relative)] = std::move(stamp);
    return fetched.keptAside;
}

StorageDriver::RemoteContent StorageDriver::fetchContent(const std::string& key, bool alwaysDecrypt) const {
    // Hashed as it arrives, decrypted chunk by chunk: a large object is never held whole.
    BodyDecoder body(alwaysDecrypt, [this] { return storedPassphrases(); });
    const S3Client client = makeClient();
    const S3GetResult fetched = client.get(key, body);
    std::string hash = body.finish();
    noteTagsNotMd5(client, key, fetched);
    return {std::move(hash), fetched.etag, body.receivedBytes()};
}

std::string StorageDriver::conflictCopyName(const std::string& relative) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    return relative + ".conflict-" + std::to_string(seconds);
}

bool StorageDriver::recordIfSameContent(Folder folder, const std::string& relative) {
    const auto local = LocalFiles::stampRegularFile(localPath(folder, relative), cancellation().get());
    if (!local || !local->contentHash) {
        return false;
    }
    const std::string key = QuandrelPaths::key(folder, relative);
    // The object as the bot reads it: a Crypt v1 body decrypted, a plain one as it is. With encryption on a plain
    // object can only be an approval sent from its quarantined copy, which left those bytes in the inbox: the same
    // bytes here are that copy, whose record was lost.
    const RemoteContent remote = fetchContent(key, false);
    if (remote.hash != *local->contentHash) {
        return false;
    }
    // Recorded as a download of this object would be: the listing's size, the object's tag, the file's hash.
    FileStamp stamp = withEntityTag(*local, remote.etag);
    stamp.size = listedSize(remote.storedBytes);
    m_snapshot[key] = std::move(stamp);
    return true;
}

std::optional<ActivityEvent> StorageDriver::activityEvent(const SyncOp& op) const {
    const auto event = [&](ActivityKind kind, const std::string& name) { return makeEvent(kind, name); };
    return std::visit(Overloaded{
                          [&](const SyncOp::Upload& upload) -> std::optional<ActivityEvent> {
                              if (upload.folder == Folder::inbox) {
                                  return event(ActivityKind::uploadedInbox, upload.relative);
                              }
                              if (upload.folder == Folder::archive) {
                                  return event(ActivityKind::movedToDone, upload.relative);
                              }
                              return std::nullopt;
                          },
                          [&](const SyncOp::Download& download) -> std::optional<ActivityEvent> {
                              if (download.folder == Folder::outbox) {
                                  return event(ActivityKind::resultInOutbox, download.relative);
                              }
                              if (download.folder == Folder::archive) {
                                  return event(ActivityKind::movedToDone, download.relative);
                              }
                              return std::nullopt;
                          },
                          [&](const SyncOp::MoveLocal& move) -> std::optional<ActivityEvent> {
                              if (move.to == Folder::archive) {
                                  return event(ActivityKind::movedToDone, move.relative);
                              }
                              return std::nullopt;
                          },
                          [](const auto&) -> std::optional<ActivityEvent> { return std::nullopt; },
                      },
                      op.value);
}

std::optional<std::string> StorageDriver::uploadSigned(const std::filesystem::path& file, Folder folder,
                                                       const std::string& relative, const Metadata& extra,
                                                       const std::string& prompt, bool encrypt, FileStamp* sent,
                                                       const FileStamp* scanned) {
    UploadReader reader(file, cancellation().get());
    if (scanned != nullptr) {
        reader.expectVersion(*scanned);
    }
    const std::int64_t size = reader.plainSize();
    const std::string uploadedAt = iso8601(now());
    const std::string key = QuandrelPaths::key(folder, relative);

    const auto [device, secret] = signingDevice();
    const std::string signedText = SignedUploadArgs::signedText(device, key, size, uploadedAt, prompt);
    const std::string signature = SignedUploadArgs::signature(secret, signedText);

    if (m_encryptionEnabled && encrypt) {
        auto [passphrase, password2] = storedPassphrases();
        reader.encrypt({std::move(passphrase), std::move(password2)});
    }
    SignedUploadArgs::checkNotEmpty(size, reader.storedSize());
    // The content size is the local one also when the body is encrypted: the signature covers it.
    const Metadata metadata = SignedUploadArgs::metadata(device, signature, uploadedAt, size, extra);
    // The bot may archive an inbox object before the upload is confirmed: where it puts it shows it arrived.
    const auto takenTo =
        folder == Folder::inbox ? std::optional(QuandrelPaths::key(Folder::archive, relative)) : std::nullopt;
    auto etag = makeClient().put(key, reader.storedSize(), reader, metadata, takenTo);
    if (sent != nullptr) {
        *sent = reader.sentStamp();
    }
    return etag;
}

std::pair<std::string, std::string> StorageDriver::signingDevice() const {
    std::string device = deviceId();
    std::string secret = [&] {
        const auto found = m_env.find(std::string(deviceSecretKey));
        return found == m_env.end() ? std::string() : found->second;
    }();
    if (device.empty() || secret.empty()) {
        throw QuandrelError(2, std::string(missingDeviceMessage));
    }
    return {std::move(device), std::move(secret)};
}

std::optional<std::string> StorageDriver::uploadPlain(Folder folder, const std::string& relative, FileStamp* sent,
                                                      const FileStamp* scanned) {
    UploadReader reader(localPath(folder, relative), cancellation().get());
    if (scanned != nullptr) {
        reader.expectVersion(*scanned);
    }
    if (m_encryptionEnabled) {
        auto [passphrase, password2] = storedPassphrases();
        reader.encrypt({std::move(passphrase), std::move(password2)});
    }
    auto etag = makeClient().put(QuandrelPaths::key(folder, relative), reader.storedSize(), reader);
    if (sent != nullptr) {
        *sent = reader.sentStamp();
    }
    return etag;
}

std::pair<std::string, std::string> StorageDriver::storedPassphrases() const {
    std::string passphrase = cryptPassphrase();
    return {std::move(passphrase), cryptPassword2()};
}

StorageDriver::Downloaded StorageDriver::download(Folder folder, const std::string& relative,
                                                  const std::optional<FileStamp>& planned, const FileStamp* listed) {
    const auto file = localPath(folder, relative);
    const std::string key = QuandrelPaths::key(folder, relative);
    std::filesystem::create_directories(file.parent_path());
    const S3Client client = makeClient();
    willChange(file);
    DownloadWriter writer(file, m_encryptionEnabled, [this] { return storedPassphrases(); });
    ListedObjectCheck checked(writer, key, listed, [this](std::int64_t stored) { return listedSize(stored); });
    const S3GetResult fetched = client.get(key, checked);
    // Also when no answer announced the length, or no body arrived to be told of its answer.
    checked.check(fetched.etag, writer.receivedBytes());
    noteTagsNotMd5(client, key, fetched);
    const FileStamp written = writer.commit(planned, conflictCopyName(relative));
    if (writer.needsFlush()) {
        m_unflushedDownloads.insert(key);
    }
    return {fetched.etag, listedSize(writer.receivedBytes()), written, writer.keptAside()};
}

void StorageDriver::noteTagsNotMd5(const S3Client& client, const std::string& key, const S3GetResult& fetched) const {
    if (!fetched.tagIsNotMd5) {
        return;
    }
    const std::string store = client.endpoint().host + "/" + client.bucket();
    if (m_storesWithOwnTags.insert(store).second) {
        appendLogLine(now(), "The entity tags of " + store + " are not MD5s of its objects: " + key +
                                 " came twice with the same bytes under a tag of an MD5's form that they do not have."
                                 " Such objects are taken as the store gives them.");
    }
}

void StorageDriver::moveLocalFile(Folder from, Folder to, const std::string& relative) {
    const auto source = localPath(from, relative);
    const auto target = localPath(to, relative);
    std::error_code ignored;
    if (!std::filesystem::exists(source, ignored)) {
        return;
    }
    std::filesystem::create_directories(target.parent_path());
    if (std::filesystem::exists(target, ignored)) {
        // The target side already has its own copy; keep it and put the duplicate where it can be restored.
        moveToTrashIfExists(source);
        return;
    }
    willChange(source);
    willChange(target);
    LocalFiles::moveWithoutReplacing(source, target);
}

void StorageDriver::confirmPendingTrash(const std::vector<std::string>& names) {
    const SettleOwnChanges settle(*m_seams.ownChanges);
    const std::set<std::string> confirmed(names.begin(), names.end());
    for (const std::string& entry : m_pendingTrash) {
        if (!confirmed.contains(entry)) {
            continue;
        }
        const auto start = entry.find_first_not_of('/');
        const auto slash = start == std::string::npos ? std::string::npos : entry.find('/', start);
        if (slash == std::string::npos || slash + 1 == entry.size()) {
            continue;
        }
        if (std::string_view(entry).substr(start, slash - start) != Folders::rawValue(Folder::outbox)) {
            continue;
        }
        try {
            moveToTrashIfExists(localPath(Folder::outbox, std::string_view(entry).substr(slash + 1)));
        } catch (...) {
            // The user asked for these files to go; one that cannot go now is left where it is, and its stamp is
            // dropped all the same, as the user decided.
        }
        m_snapshot.erase(entry);
    }
    keepPendingTrash(names);
    saveRecords();
}

void StorageDriver::keepPendingTrash(const std::vector<std::string>& names) {
    const std::set<std::string> decided(names.begin(), names.end());
    std::erase_if(m_pendingTrash, [&](const std::string& entry) { return decided.contains(entry); });
}

} // namespace quandrel
