#pragma once

// The freedesktop.org Trash through GIO: items go to the trash folder of their file system, the home trash
// ($XDG_DATA_HOME/Trash) for files under the home folder.

#include "Quandrel/sync/desktop/Trash.h"

namespace quandrel {

class GioTrash final : public Trash {
public:
    void moveToTrash(const std::filesystem::path& path) override;
};

} // namespace quandrel
