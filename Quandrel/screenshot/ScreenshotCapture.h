#pragma once

// One interactive region capture with maim into a private temporary folder. X11 grants every client the screen, so there is no permission step; without an X display (a Wayland
// session without XWayland) the capture is not available and says so. The tool is a child process watched from
// the main thread's event loop, so that a quit can end it instead of waiting for the user's selection.

#include <QCoro/QCoroTask>
#include <QString>

#include <filesystem>
#include <memory>

namespace quandrel {

class ScreenshotCapture {
public:
    static constexpr const char* folderName = "QuandrelCapture";

    // `tool` is the capture program, run as `tool --select PATH`.
    explicit ScreenshotCapture(QString tool = QStringLiteral("maim"));

    // The capture file, named by a fresh upper-case UUID with ".png". Throws ScreenshotCaptureError, or
    // std::filesystem::filesystem_error when the capture folder cannot be made or is refused. A capture that does
    // not succeed leaves no file behind, whatever the tool wrote. Main thread.
    QCoro::Task<std::filesystem::path> captureScreenshot() const;
    // Runs the tool to write `path`. Throws ScreenshotCaptureError.
    QCoro::Task<> runScreencapture(std::filesystem::path path) const;
    // Ends the running tool, if any: SIGTERM, then SIGKILL when it is still there after a short grace. Returns
    // once it has ended (within about a second) and removes what it wrote; the waiting capture then fails as
    // cancelled, from the event loop. Main thread.
    void cancel() const;
    // Removes everything in the capture folder. Failures are silent.
    static void removeLeftovers();

private:
    struct ToolRun;

    QString m_tool;
    // The tool while it runs; copies of this capture share it.
    std::shared_ptr<std::weak_ptr<ToolRun>> m_running;
};

} // namespace quandrel
