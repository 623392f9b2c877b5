#include "Quandrel/sync/controller/ScreenshotFileName.h"

#include <QDateTime>

namespace quandrel {

std::string screenshotFileName(std::chrono::system_clock::time_point time)
{
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    // QDateTime::toString with a format always uses the C locale: Gregorian calendar, ASCII digits.
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(milliseconds);
    return local.toString(QStringLiteral("yyyy-MM-dd-HHmmss")).toStdString() + ".png";
}

} // namespace quandrel
