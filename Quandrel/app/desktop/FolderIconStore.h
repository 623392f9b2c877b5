#pragma once

// Where a folder's custom icon is kept: reading the value that is set now (its fingerprint is the SHA-256 of that
// value) and setting a new one.

#include <filesystem>
#include <optional>
#include <string>

namespace quandrel {

class FolderIconStore {
public:
    virtual ~FolderIconStore() = default;
    // The folder's custom icon (a URI), or none when it has none or it cannot be read.
    virtual std::optional<std::string> customIcon(const std::filesystem::path& folder) = 0;
    // Sets the folder's custom icon to `iconUri`; false when that failed.
    virtual bool setCustomIcon(const std::filesystem::path& folder, const std::string& iconUri) = 0;
};

} // namespace quandrel
