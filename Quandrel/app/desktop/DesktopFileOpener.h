#pragma once

// Opens files and folders with the desktop's default application for their type: xdg-open, the program
// QDesktopServices runs on Linux desktops, started here with its output kept off the terminal. On a machine where
// nothing can open the item (no file manager, no browser), xdg-open tries a dozen programs and prints a line for
// each; instead, the program log gets one line saying that nothing opened it.

#include "Quandrel/sync/controller/ControllerPlatform.h"

class QUrl;

namespace quandrel {

class DesktopFileOpener : public FileOpenerService {
public:
    // Starts xdg-open on `url` (a file or folder) and returns at once; a failure ends in one program-log line.
    static void openUrl(const QUrl& url);

    // Hands any non-empty path over, present or not: the caller decides whether a missing file is opened.
    void open(const std::filesystem::path& file) override;
};

} // namespace quandrel
