#pragma once

// The sync folder's custom icon, light or dark with the desktop, applied only while the icon is ours (never over
// one the user set), re-applied when the appearance changes; and the file manager opened on the folder once, on
// the first run. The marks of an applied icon live in the folder's extended attributes and in the settings.

#include "Quandrel/app/desktop/AppearanceSource.h"
#include "Quandrel/app/desktop/FolderIconStore.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quandrel {

class FinderSidebar : public QObject, public FolderIconService {
    Q_OBJECT
public:
    using Reveal = std::function<void(const std::filesystem::path&)>;

    struct Seams {
        std::shared_ptr<FolderIconStore> store;  // default: GIO metadata
        std::shared_ptr<AppearanceSource> appearance; // default: the settings portal
        Reveal reveal;                            // default: revealInFinder
        // Where the icon images lie (the installed share/quandrel or the source tree's resources).
        std::function<std::filesystem::path(std::string_view)> resource;
    };

    static constexpr const char* stampAttribute = "user.com.quandrel.folder-icon";
    static constexpr const char* hashAttribute = "user.com.quandrel.folder-icon-hash";
    static constexpr const char* stampKey = "quandrel.folderIconStamp";
    static constexpr const char* hashKey = "quandrel.folderIconHash";
    static constexpr const char* didApplyKey = "quandrel.didApplyFolderIcon";
    static constexpr const char* didRevealKey = "quandrel.didRevealFolder";
    static constexpr const char* lightStamp = "quandrel-folder-1-light";
    static constexpr const char* darkStamp = "quandrel-folder-1-dark";

    explicit FinderSidebar(Seams seams = {}, QObject* parent = nullptr);

    // Remembers the folder, applies the icon, follows the appearance from now on and reveals the folder the first
    // time ever.
    void install(const std::filesystem::path& folder) override;
    void applyFolderIcon(const std::filesystem::path& folder);
    // May and should the icon be (re)applied: no icon at all, or ours in the other appearance or an older version.
    bool needsFolderIcon(const std::filesystem::path& folder);

    // Opens the file manager with the folder selected (FileManager1.ShowItems), else opens the folder itself.
    // Nothing when the folder does not exist.
    static void revealInFinder(const std::filesystem::path& folder);

    static std::optional<std::string> readTextAttribute(const std::filesystem::path& path, const char* name);

private:
    // The appearance is asked once per decision: with no portal answer each question may wait, and two answers
    // could disagree between choosing the image and stamping it.
    bool needsFolderIcon(const std::filesystem::path& folder, bool dark);
    static std::string stampFor(bool dark);

    Seams m_seams;
    std::optional<std::filesystem::path> m_currentFolder;
};

} // namespace quandrel
