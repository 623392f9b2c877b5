#include "Quandrel/screenshot/ScreenshotCapture.h"

#include "Quandrel/core/util/PrivateTemporaryFolder.h"
#include "Quandrel/core/util/Uuid.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"

#include <QProcess>
#include <QTimer>

#include <coroutine>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace quandrel {

namespace fs = std::filesystem;

namespace {

// maim ends at once on SIGTERM; a tool that ignores it gets SIGKILL after this.
constexpr int terminateGraceMs = 500;
constexpr int killWaitMs = 500;

void removeIgnoringErrors(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

} // namespace

// One run of the tool. The capture awaits its end; cancel() may cut it short.
struct ScreenshotCapture::ToolRun {
    QProcess process;
    fs::path path;
    bool ended = false;
    bool exitedCleanly = false;
    bool cancelled = false;
    std::optional<QString> launchError;
    std::coroutine_handle<> waiting;

    void end() {
        if (ended) {
            return;
        }
        ended = true;
        if (const std::coroutine_handle<> handle = std::exchange(waiting, nullptr)) {
            // From the event loop, never inside the process's own signal: the resumed capture destroys the process.
            QTimer::singleShot(0, [handle] { handle.resume(); });
        }
    }

    // Resumes the awaiting coroutine once the run has ended.
    struct Ending {
        ToolRun& run;
        bool await_ready() const noexcept { return run.ended; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { run.waiting = handle; }
        void await_resume() const noexcept {}
    };
    Ending ending() { return Ending{*this}; }
};

ScreenshotCapture::ScreenshotCapture(QString tool)
    : m_tool(std::move(tool)), m_running(std::make_shared<std::weak_ptr<ToolRun>>()) {}

QCoro::Task<fs::path> ScreenshotCapture::captureScreenshot() const {
    // maim talks to the X server named by DISPLAY; a Wayland session without XWayland has none, and the
    // selection would never start.
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        throw ScreenshotCaptureError::failed(
            "Screenshots need an X11 display. This session has none (Wayland without XWayland).");
    }
    const fs::path folder = privateTemporaryFolder(folderName);
    const fs::path path = folder / (Uuid::random() + ".png");

    // Escape, a crash or a quit may leave part of a picture; it is nobody's capture.
    try {
        auto running = runScreencapture(path);
        co_await running;
    } catch (...) {
        removeIgnoringErrors(path);
        throw;
    }

    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size == 0) {
        removeIgnoringErrors(path);
        throw ScreenshotCaptureError::cancelled();
    }
    co_return path;
}

QCoro::Task<> ScreenshotCapture::runScreencapture(fs::path path) const {
    const auto run = std::make_shared<ToolRun>();
    run->path = path;
    QProcess& process = run->process;
    process.setProgram(m_tool);
    process.setArguments({QStringLiteral("--select"), QString::fromStdString(path.string())});
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    ToolRun* const watched = run.get();
    QObject::connect(&process, &QProcess::finished, &process, [watched](int code, QProcess::ExitStatus status) {
        watched->exitedCleanly = status == QProcess::NormalExit && code == 0;
        watched->end();
    });
    QObject::connect(&process, &QProcess::errorOccurred, &process, [watched](QProcess::ProcessError error) {
        // A crash is followed by finished(); only a failed start ends the run here.
        if (error == QProcess::FailedToStart) {
            watched->launchError = watched->process.errorString();
            watched->end();
        }
    });
    *m_running = run;
    process.start(QIODevice::ReadOnly);
    co_await run->ending();

    if (run->cancelled) {
        throw ScreenshotCaptureError::cancelled();
    }
    if (run->launchError) {
        throw ScreenshotCaptureError::failed(
            QStringLiteral("Couldn't start the screen-capture tool %1: %2").arg(m_tool, *run->launchError).toStdString());
    }
    // Escape, a right click or a crash all end the selection without a picture.
    if (!run->exitedCleanly) {
        throw ScreenshotCaptureError::cancelled();
    }
    std::error_code error;
    if (!fs::exists(path, error)) {
        throw ScreenshotCaptureError::failed("Couldn't capture the screen.");
    }
}

void ScreenshotCapture::cancel() const {
    const std::shared_ptr<ToolRun> run = m_running->lock();
    if (!run || run->cancelled) {
        return;
    }
    run->cancelled = true;
    QProcess& process = run->process;
    // Bounded waits on the main thread: this runs when the application quits, and it must quit promptly.
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!process.waitForFinished(terminateGraceMs)) {
            process.kill();
            process.waitForFinished(killWaitMs);
        }
    }
    removeIgnoringErrors(run->path);
}

void ScreenshotCapture::removeLeftovers() {
    fs::path folder;
    try {
        folder = privateTemporaryFolder(folderName);
    } catch (const fs::filesystem_error&) {
        return; // a refused folder is reported by the next capture
    }
    std::vector<fs::path> entries;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path());
    }
    for (const fs::path& entry : entries) {
        std::error_code ignored;
        fs::remove_all(entry, ignored);
    }
}

} // namespace quandrel
