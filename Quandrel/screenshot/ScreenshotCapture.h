#pragma once

// One interactive region capture with maim into a private temporary folder. X11 grants every client the screen, so there is no permission step; without an X display (a Wayland
// session without XWayland) the capture is not available and says so.

#include <QCoro/QCoroTask>
#include <QString>

#include <filesystem>

namespace quandrel {

class ScreenshotCapture {
public:
    static constexpr const char* folderName = "QuandrelCapture";

    // `tool` is the capture program, run as `tool --select PATH`.
    explicit ScreenshotCapture(QString tool = QStringLiteral("maim"));

    // The capture file, named by a fresh upper-case UUID with ".png". Throws ScreenshotCaptureError, or
    // std::filesystem::filesystem_error when the capture folder cannot be made or is refused.
    QCoro::Task<std::filesystem::path> captureScreenshot() const;
    // Runs the tool to write `path`. Throws ScreenshotCaptureError.
    QCoro::Task<> runScreencapture(std::filesystem::path path) const;

private:
    QString m_tool;
};

} // namespace quandrel
