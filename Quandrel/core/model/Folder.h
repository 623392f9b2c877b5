#pragma once

// The four folders of the bucket. A folder's raw value is at once the name of its local folder under the
// sync root and the first component of every bucket key that belongs to it.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quandrel {

enum class Folder : std::uint8_t { inbox, outbox, archive, quarantine };

namespace Folders {

inline constexpr std::array<Folder, 4> allCases{Folder::inbox, Folder::outbox, Folder::archive, Folder::quarantine};

// The folders that a sync pass visits, in the order in which it scans, lists and plans them. The quarantine
// belongs to the storage-side worker and is never synced.
inline constexpr std::array<Folder, 3> synced{Folder::inbox, Folder::outbox, Folder::archive};

constexpr std::string_view rawValue(Folder folder) {
    switch (folder) {
    case Folder::inbox:
        return "inbox";
    case Folder::outbox:
        return "outbox";
    case Folder::archive:
        return "archive";
    case Folder::quarantine:
        return "quarantine";
    }
    return {};
}

// Exact, case-sensitive match against the raw values; anything else (including the legacy "done") is none.
constexpr std::optional<Folder> fromRaw(std::string_view raw) {
    for (Folder folder : allCases) {
        if (rawValue(folder) == raw) {
            return folder;
        }
    }
    return std::nullopt;
}

// The screenshots' folder: archive/screenshots keeps the copies, inbox/screenshots/ prefixes the uploads.
inline constexpr std::string_view screenshots = "screenshots";

} // namespace Folders

} // namespace quandrel
