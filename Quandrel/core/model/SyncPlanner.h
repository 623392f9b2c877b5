#pragma once

// Decides what one sync pass does, from the local scan, the bucket listing and the last-synced snapshot of
// each synced folder. Pure: no I/O, no state, never fails.

#include "Quandrel/core/model/FileStamp.h"
#include "Quandrel/core/model/Folder.h"
#include "Quandrel/core/model/SyncOp.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel {

// Stamps of each synced folder, keyed by the relative name inside the folder.
using FolderStampMap = std::map<Folder, StampMap>;

namespace SyncPlanner {

// Snapshot entries under this prefix hold the local stamp with which an inbox file was last uploaded, so a
// file that the bot has already taken away is not sent again while it is unchanged.
inline constexpr std::string_view reuploadPrefix = "reupload:inbox/";

std::string reuploadKey(std::string_view relative);

// The local file counts as unchanged since `recorded`.
bool unchanged(const FileStamp& current, const FileStamp& recorded);
// The local file and the bucket object count as the same content.
bool sameContent(const FileStamp& local, const FileStamp& remote);
// The bucket object counts as changed since `recorded`.
bool remoteChanged(const FileStamp& remote, const FileStamp& recorded);

// The operations of one folder, before the whole-list steps of `plan`. Names are visited in ascending order.
// `archiveRemoteNames` are the names the archive's listing holds; none when the pass has no listing of the archive.
std::vector<SyncOp> planFolder(Folder folder, const StampMap& local, const StampMap& remote, const StampMap& snapshot,
                               const std::set<std::string>& quarantinedNames, const StampMap& heldLocal,
                               const std::optional<std::set<std::string>>& archiveRemoteNames);

// The pass's operations: inbox, then outbox, then archive, and a confirmation request, if any, last.
std::vector<SyncOp> plan(const FolderStampMap& localByFolder, const FolderStampMap& remoteByFolder,
                         const StampMap& snapshot, const std::set<std::string>& quarantinedNames,
                         const StampMap& heldLocal, std::int64_t localDeleteThreshold);

// `plan` before its last step, the local-delete policy: for a caller that applies the policy over several passes
// (LocalDeletePolicy::Gathering). `unlisted` names the folders the pass has no listing of: nothing is planned in them,
// and nothing elsewhere that could be wrong about what their listing would have shown.
std::vector<SyncOp> planWithoutDeletePolicy(const FolderStampMap& localByFolder, const FolderStampMap& remoteByFolder,
                                            const StampMap& snapshot, const std::set<std::string>& quarantinedNames,
                                            const StampMap& heldLocal, const std::set<Folder>& unlisted = {});

} // namespace SyncPlanner

} // namespace quandrel
