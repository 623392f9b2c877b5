/*
 * Forwards the steps of the screenshot flow to their helpers, keeping one capture and one note
 * panel so that cancelling reaches the objects that were started.
 */
#include "Quandrel/screenshot/X11ScreenshotService.h"

#include "Quandrel/screenshot/FrontApplication.h"
#include "Quandrel/screenshot/MenuBarExtraCloser.h"

namespace quandrel {

X11ScreenshotService::X11ScreenshotService(ScreenshotCapture capture) : m_capture(std::move(capture)) {}

QCoro::Task<> X11ScreenshotService::dismissMenuWindow() {
    return MenuBarExtraCloser::dismissMenuBarExtraAndWait();
}

QString X11ScreenshotService::frontApplicationName() {
    // The qualified name picks the free function; unqualified, it would find this method and
    // recurse without end.
    return quandrel::frontApplicationName();
}

QCoro::Task<std::filesystem::path> X11ScreenshotService::capture() {
    return m_capture.captureScreenshot();
}

QCoro::Task<std::optional<QString>> X11ScreenshotService::askNote(std::filesystem::path capture) {
    return m_notePanel.ask(std::move(capture));
}

void X11ScreenshotService::cancel() {
    m_capture.cancel();
    m_notePanel.finish(std::nullopt);
}

void X11ScreenshotService::removeLeftovers() {
    ScreenshotCapture::removeLeftovers();
}

} // namespace quandrel
