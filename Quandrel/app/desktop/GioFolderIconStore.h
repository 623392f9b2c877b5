#pragma once

// The folder icon as the GNOME-family file managers keep it: the GIO metadata attribute "metadata::custom-icon",
// stored by gvfsd-metadata. Without that service reading gives none and setting fails.

#include "Quandrel/app/desktop/FolderIconStore.h"

namespace quandrel {

class GioFolderIconStore : public FolderIconStore {
public:
    static constexpr const char* attribute = "metadata::custom-icon";

    std::optional<std::string> customIcon(const std::filesystem::path& folder) override;
    bool setCustomIcon(const std::filesystem::path& folder, const std::string& iconUri) override;
};

} // namespace quandrel
