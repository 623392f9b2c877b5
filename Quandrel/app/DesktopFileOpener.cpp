/*
 * Hands an existing file to the desktop's default application as a local file URL; an empty or
 * missing path does nothing.
 */
#include "Quandrel/app/DesktopFileOpener.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

namespace quandrel {

void DesktopFileOpener::open(const std::filesystem::path& file) {
    std::error_code error;
    if (file.empty() || !std::filesystem::exists(file, error)) {
        return;
    }
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

} // namespace quandrel
