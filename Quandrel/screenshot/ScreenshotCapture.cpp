#include "Quandrel/screenshot/ScreenshotCapture.h"

#include "Quandrel/core/util/PrivateTemporaryFolder.h"
#include "Quandrel/core/util/Uuid.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"

#include <QCoro/QCoroFuture>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>

#include <system_error>

namespace quandrel {

namespace fs = std::filesystem;

ScreenshotCapture::ScreenshotCapture(QString tool) : m_tool(std::move(tool)) {}

QCoro::Task<fs::path> ScreenshotCapture::captureScreenshot() const {
    // maim talks to the X server named by DISPLAY; a Wayland session without XWayland has none, and the
    // selection would never start.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        throw ScreenshotCaptureError::failed(
            "Screenshots need an X11 display. This session has none (Wayland without XWayland).");
    }
    const fs::path folder = privateTemporaryFolder(folderName);
    const fs::path path = folder / (Uuid::random() + ".png");

    co_await runScreencapture(path);

    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size == 0) {
        fs::remove(path, error);
        throw ScreenshotCaptureError::cancelled();
    }
    co_return path;
}

namespace {

struct ToolRun {
    bool started = false;
    QString launchError;
    bool exitedCleanly = false;
};

// Blocking, on a worker thread: the selection waits for the user for as long as they take.
ToolRun runTool(const QString& tool, const QString& path) {
    QProcess process;
    process.setProgram(tool);
    process.setArguments({QStringLiteral("--select"), path});
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QIODevice::ReadOnly);
    ToolRun run;
    run.started = process.waitForStarted(-1);
    if (!run.started) {
        run.launchError = process.errorString();
        return run;
    }
    process.waitForFinished(-1);
    run.exitedCleanly = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

} // namespace

QCoro::Task<> ScreenshotCapture::runScreencapture(fs::path path) const {
    auto future = QtConcurrent::run(runTool, m_tool, QString::fromStdString(path.string()));
    const ToolRun run = co_await future;
    if (!run.started) {
        throw ScreenshotCaptureError::failed(
            QStringLiteral("Couldn't start the screen-capture tool %1: %2").arg(m_tool, run.launchError).toStdString());
    }
    // Escape, a right click or a crash all end the selection without a picture.
    if (!run.exitedCleanly) {
        throw ScreenshotCaptureError::cancelled();
    }
    std::error_code error;
    if (!fs::exists(path, error)) {
        throw ScreenshotCaptureError::failed("Couldn't capture the screen.");
    }
}

} // namespace quandrel
