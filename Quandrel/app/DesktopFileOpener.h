#pragma once

// Opens a file with the desktop's default application for its type (xdg-open's choice, through QDesktopServices).

#include "Quandrel/sync/controller/ControllerPlatform.h"

namespace quandrel {

class DesktopFileOpener : public FileOpenerService {
public:
    // A missing file opens nothing: the desktop would otherwise show an error dialog of its own.
    void open(const std::filesystem::path& file) override;
};

} // namespace quandrel
