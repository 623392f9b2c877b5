#include "Quandrel/core/model/SyncPlanner.h"

#include "Quandrel/core/model/LocalDeletePolicy.h"
#include "Quandrel/core/model/QuandrelPaths.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace quandrel::SyncPlanner {

namespace {

const FileStamp* find(const StampMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

const StampMap& entryOrEmpty(const FolderStampMap& byFolder, Folder folder) {
    static const StampMap empty;
    auto it = byFolder.find(folder);
    return it == byFolder.end() ? empty : it->second;
}

// The inbox file is what it was when it was last uploaded or otherwise last synced.
bool unchangedSinceSynced(const std::string& name, const FileStamp& local, const StampMap& snapshot) {
    if (const FileStamp* sent = find(snapshot, reuploadKey(name)); sent != nullptr && unchanged(local, *sent)) {
        return true;
    }
    const FileStamp* recorded = find(snapshot, QuandrelPaths::key(Folder::inbox, name));
    return recorded != nullptr && unchanged(local, *recorded);
}

// An inbox file that is local but gone from the bucket's inbox.
std::optional<SyncOp> planInboxLocalOnly(const std::string& name, const FileStamp& local, const StampMap& snapshot,
                                         const std::set<std::string>& quarantinedNames, const StampMap& heldLocal,
                                         const std::optional<std::set<std::string>>& archiveRemoteNames) {
    // The bot has processed it and filed it in the archive. Only a file that is still what was last synced can be
    // the one the bot archived; a new or edited file that merely shares the name must reach the bot instead of
    // being moved aside (and later overwritten by the archive object).
    if (unchangedSinceSynced(name, local, snapshot)) {
        // Without the archive's listing nobody can tell: sent again, an archived file would reach the bot twice.
        if (!archiveRemoteNames) {
            return std::nullopt;
        }
        if (archiveRemoteNames->contains(name)) {
            return SyncOp::moveLocal(Folder::inbox, Folder::archive, name);
        }
    }
    // Held back for review: offered again only once the user has changed it.
    if (const FileStamp* held = find(heldLocal, name)) {
        if (unchanged(local, *held)) {
            return std::nullopt;
        }
        return SyncOp::upload(Folder::inbox, name);
    }
    if (quarantinedNames.contains(name)) {
        return std::nullopt;
    }
    // The bot took the object away; send it again only when the file differs from what was sent.
    if (const FileStamp* sent = find(snapshot, reuploadKey(name)); sent != nullptr && unchanged(local, *sent)) {
        return std::nullopt;
    }
    return SyncOp::upload(Folder::inbox, name);
}

std::optional<SyncOp> planName(Folder folder, const std::string& name, const FileStamp* local, const FileStamp* remote,
                               const StampMap& snapshot, const std::set<std::string>& quarantinedNames,
                               const StampMap& heldLocal,
                               const std::optional<std::set<std::string>>& archiveRemoteNames) {
    const FileStamp* recorded = find(snapshot, QuandrelPaths::key(folder, name));

    if (local == nullptr) {
        // Known before and gone locally: the user deleted it. But the user deleted the version recorded then; a
        // newer object in the bucket is fetched rather than deleted unseen.
        if (recorded != nullptr && !remoteChanged(*remote, *recorded)) {
            return SyncOp::deleteRemote(folder, name);
        }
        return SyncOp::download(folder, name);
    }
    if (remote == nullptr) {
        switch (folder) {
        case Folder::outbox:
            return recorded != nullptr ? SyncOp::deleteLocal(folder, name) : SyncOp::upload(folder, name);
        case Folder::archive:
            return SyncOp::upload(folder, name);
        case Folder::inbox:
            return planInboxLocalOnly(name, *local, snapshot, quarantinedNames, heldLocal, archiveRemoteNames);
        case Folder::quarantine:
            return std::nullopt;
        }
        return std::nullopt;
    }

    bool localChanged = true;
    bool remoteChangedSince = true;
    if (recorded != nullptr) {
        localChanged = !unchanged(*local, *recorded);
        remoteChangedSince = remoteChanged(*remote, *recorded);
    }
    if (localChanged && remoteChangedSince) {
        if (sameContent(*local, *remote)) {
            return std::nullopt;
        }
        return SyncOp::conflict(folder, name);
    }
    if (localChanged) {
        return SyncOp::upload(folder, name);
    }
    if (remoteChangedSince) {
        return SyncOp::download(folder, name);
    }
    return std::nullopt;
}

} // namespace

std::string reuploadKey(std::string_view relative) {
    std::string key(reuploadPrefix);
    key += relative;
    return key;
}

bool unchanged(const FileStamp& current, const FileStamp& recorded) {
    // Content hashes on both sides settle it either way: a differing hash is a real edit even when the size
    // and the modification time were kept, and treating it as unchanged would let a later download overwrite
    // it without a conflict copy.
    if (current.contentHash && recorded.contentHash) {
        return *current.contentHash == *recorded.contentHash;
    }
    return current.size == recorded.size && current.mtimeMs == recorded.mtimeMs;
}

bool sameContent(const FileStamp& local, const FileStamp& remote) {
    if (local.contentHash && remote.contentHash) {
        return *local.contentHash == *remote.contentHash;
    }
    if (local.etag && remote.etag) {
        return *local.etag == *remote.etag && local.size == remote.size;
    }
    if (local.size != remote.size) {
        return false;
    }
    // Bucket times come in whole seconds or coarser; the difference is taken in unsigned arithmetic so that
    // extreme stamps cannot overflow.
    auto a = static_cast<std::uint64_t>(local.mtimeMs);
    auto b = static_cast<std::uint64_t>(remote.mtimeMs);
    std::uint64_t distance = local.mtimeMs >= remote.mtimeMs ? a - b : b - a;
    return distance < 1000;
}

bool remoteChanged(const FileStamp& remote, const FileStamp& recorded) {
    if (remote.etag && recorded.etag) {
        return !(remote.size == recorded.size && *remote.etag == *recorded.etag);
    }
    return !(remote.size == recorded.size && remote.mtimeMs == recorded.mtimeMs);
}

std::vector<SyncOp> planFolder(Folder folder, const StampMap& local, const StampMap& remote, const StampMap& snapshot,
                               const std::set<std::string>& quarantinedNames, const StampMap& heldLocal,
                               const std::optional<std::set<std::string>>& archiveRemoteNames) {
    std::vector<SyncOp> operations;
    if (folder == Folder::quarantine) {
        return operations;
    }
    std::set<std::string> names;
    for (const auto& [name, stamp] : local) {
        names.insert(name);
    }
    for (const auto& [name, stamp] : remote) {
        names.insert(name);
    }
    for (const std::string& name : names) {
        if (!QuandrelPaths::isSyncable(folder, name)) {
            continue;
        }
        if (auto op = planName(folder, name, find(local, name), find(remote, name), snapshot, quarantinedNames,
                               heldLocal, archiveRemoteNames)) {
            operations.push_back(std::move(*op));
        }
    }
    return operations;
}

std::vector<SyncOp> plan(const FolderStampMap& localByFolder, const FolderStampMap& remoteByFolder,
                         const StampMap& snapshot, const std::set<std::string>& quarantinedNames,
                         const StampMap& heldLocal, std::int64_t localDeleteThreshold) {
    return LocalDeletePolicy::apply(planWithoutDeletePolicy(localByFolder, remoteByFolder, snapshot, quarantinedNames,
                                                            heldLocal),
                                    localDeleteThreshold);
}

std::vector<SyncOp> planWithoutDeletePolicy(const FolderStampMap& localByFolder, const FolderStampMap& remoteByFolder,
                                            const StampMap& snapshot, const std::set<std::string>& quarantinedNames,
                                            const StampMap& heldLocal, const std::set<Folder>& unlisted) {
    // Taken from the whole archive listing, before any name filter.
    std::optional<std::set<std::string>> archiveRemoteNames;
    if (!unlisted.contains(Folder::archive)) {
        archiveRemoteNames.emplace();
        for (const auto& [name, stamp] : entryOrEmpty(remoteByFolder, Folder::archive)) {
            archiveRemoteNames->insert(name);
        }
    }

    std::vector<SyncOp> operations;
    for (Folder folder : Folders::synced) {
        // Its files missing from a listing that was never made would read as deleted on the other side.
        if (unlisted.contains(folder)) {
            continue;
        }
        auto folderOps = planFolder(folder, entryOrEmpty(localByFolder, folder), entryOrEmpty(remoteByFolder, folder),
                                    snapshot, quarantinedNames, heldLocal, archiveRemoteNames);
        std::move(folderOps.begin(), folderOps.end(), std::back_inserter(operations));
    }

    // An inbox file that the bot archived is moved locally; fetching the archive object too would duplicate it.
    // Without the inbox's listing any local inbox file may be such a one: its archive object waits for a pass that
    // can tell.
    std::set<std::string> movedToArchive;
    for (const SyncOp& op : operations) {
        if (const auto* move = op.as<SyncOp::MoveLocal>(); move != nullptr && move->to == Folder::archive) {
            movedToArchive.insert(move->relative);
        }
    }
    const StampMap& localInbox = entryOrEmpty(localByFolder, Folder::inbox);
    const bool inboxUnlisted = unlisted.contains(Folder::inbox);
    std::erase_if(operations, [&](const SyncOp& op) {
        const auto* download = op.as<SyncOp::Download>();
        return download != nullptr && download->folder == Folder::archive &&
               (movedToArchive.contains(download->relative) ||
                (inboxUnlisted && localInbox.contains(download->relative)));
    });

    return operations;
}

} // namespace quandrel::SyncPlanner
