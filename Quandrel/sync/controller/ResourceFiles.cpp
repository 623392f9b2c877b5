/*
 * Maps a resource name to a path, preferring the installed copy over a source folder compiled into
 * some builds.
 */
#include "Quandrel/sync/controller/ResourceFiles.h"

#include <QCoreApplication>

namespace quandrel {

std::filesystem::path resourceFile(std::string_view name)
{
#ifdef QUANDREL_SOURCE_RESOURCE_DIR
    std::error_code ignored;
    // Without an application object the installed path would be relative to the working directory.
    if (QCoreApplication::instance()) {
        const std::filesystem::path installed = installedResourceFile(name);
        if (std::filesystem::exists(installed, ignored))
            return installed;
    }
    return std::filesystem::path(QUANDREL_SOURCE_RESOURCE_DIR) / name;
#else
    return installedResourceFile(name);
#endif
}

std::filesystem::path installedResourceFile(std::string_view name) {
    const QString executableFolder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    // From /usr/bin, the name a.png gives /usr/share/quandrel/a.png.
    return (std::filesystem::path(executableFolder.toStdString()) / ".." / "share" / "quandrel" / name)
        .lexically_normal();
}

} // namespace quandrel
