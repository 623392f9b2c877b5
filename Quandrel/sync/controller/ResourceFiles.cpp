#include "Quandrel/sync/controller/ResourceFiles.h"

#include <QCoreApplication>

namespace quandrel {

std::filesystem::path resourceFile(std::string_view name)
{
    std::error_code ignored;
    if (QCoreApplication::instance()) {
        const std::filesystem::path installed = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString())
                                                / ".." / "share" / "quandrel" / name;
        if (std::filesystem::exists(installed, ignored))
            return installed.lexically_normal();
    }
    return std::filesystem::path(QUANDREL_SOURCE_RESOURCE_DIR) / name;
}

} // namespace quandrel
