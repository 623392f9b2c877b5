#pragma once

// The stored forms of ~/.quandrel/sync-state.json, ~/.quandrel/activity.json and
// ~/.quandrel/screenshots-to-send.json. Pure: bytes in, values out.

#include "Quandrel/core/documents/ActivityEvent.h"
#include "Quandrel/core/model/FileStamp.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quandrel {

// The pairing whose bucket a set of records describes: records of one bucket read as deletions when they meet
// another bucket's listing.
struct RecordsPairing {
    std::string endpoint;
    std::string bucket;
    std::string accountId;

    bool operator==(const RecordsPairing&) const = default;
};

// The sync-state document: {"files": {key: stamp}, "held": {name: stamp}, "pairing": {...}, "folders": {...}}. A
// stamp is stored in FileStamp's JSON form. "pairing" and "folders" are absent from files that earlier versions
// wrote; readers of that older form ignore them.
struct PersistedSyncState {
    // The driver's snapshot: "<folder>/<relative>" and "reupload:inbox/<relative>".
    StampMap files;
    // The driver's held inbox stamps, keyed by relative name.
    StampMap held;
    // The pairing the records belong to; none in a file written before it was kept.
    std::optional<RecordsPairing> pairing;
    // The identity of each synced folder whose files the records describe, by folder name (see FolderIdentity).
    std::map<std::string, std::string> folders;

    bool operator==(const PersistedSyncState&) const = default;

    // Compact JSON with every "/" inside a string escaped as "\/", the form earlier versions wrote.
    std::string encode() const;
    // The current form ("files" and "held" required; "pairing" and "folders" optional, but unreadable when present
    // in another shape; other keys ignored), else the older flat form (one object of stamps, read as files with
    // nothing held), else none.
    static std::optional<PersistedSyncState> decode(std::string_view bytes);
};

namespace ActivityFile {

// At most this many events are read back.
constexpr std::size_t readLimit = 5;

// A compact JSON array of events, "/" escaped as in the sync state.
std::string encode(const std::vector<ActivityEvent>& events);
// The first five events in file order; none when the text is not an array of valid events (one bad event
// discards the whole file).
std::optional<std::vector<ActivityEvent>> decode(std::string_view bytes);

} // namespace ActivityFile

// A screenshot the user sent whose upload has not completed yet: its copy lies in archive/screenshots under
// `name`, the name it goes up under, and it keeps what goes up with it.
struct KeptScreenshot {
    std::string name;
    std::string note;
    std::string sourceApp;

    bool operator==(const KeptScreenshot&) const = default;
};

namespace KeptScreenshotsFile {

// A compact JSON array of {"name", "note", "sourceApp"} objects.
std::string encode(const std::vector<KeptScreenshot>& screenshots);
// None when the text is not such an array.
std::optional<std::vector<KeptScreenshot>> decode(std::string_view bytes);

} // namespace KeptScreenshotsFile

} // namespace quandrel
