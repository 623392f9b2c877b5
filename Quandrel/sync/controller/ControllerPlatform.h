#pragma once

// The platform services the controller calls, one small interface each. The application supplies the Linux
// implementations (Quandrel/app, Quandrel/screenshot); the controller's tests supply fakes. The controller
// calls every member on the main thread.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quandrel {

// A capture that did not produce a file. `cancelled` (Escape, nothing selected) carries no message and ends the
// screenshot flow silently; the other cases carry the text the menu shows.
class ScreenshotCaptureError : public std::runtime_error {
public:
    enum class Kind { failed, cancelled, permission };
    static ScreenshotCaptureError failed(const std::string& message) { return {Kind::failed, message}; }
    static ScreenshotCaptureError cancelled() { return {Kind::cancelled, std::string()}; }
    static ScreenshotCaptureError permission()
    {
        return {Kind::permission, "Allow Screen Recording for Quandrel in System Settings → Privacy & Security."};
    }
    Kind kind() const noexcept { return m_kind; }

private:
    ScreenshotCaptureError(Kind kind, const std::string& message) : std::runtime_error(message), m_kind(kind) {}
    Kind m_kind;
};

// The sync folder's custom icon and the reveal on first run. Failures are silent.
class FolderIconService {
public:
    virtual ~FolderIconService() = default;
    virtual void install(const std::filesystem::path& folder) = 0;
};

// The drop target laid over the tray icon; `handler` receives the dropped file URLs on the main thread.
class DropTargetService {
public:
    virtual ~DropTargetService() = default;
    virtual void install(std::function<void(const QList<QUrl>&)> handler) = 0;
};

// Opening at login (the XDG autostart entry).
class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    virtual bool isEnabled() const = 0;
    // Throws std::runtime_error with the reason when the entry cannot be written or removed.
    virtual void setEnabled(bool enabled) = 0;
};

// Opening a file with the desktop's default application. Whether a missing file is handed over is the caller's
// choice: the log opens only when it exists, the acknowledgements' fallback whether or not it does.
class FileOpenerService {
public:
    virtual ~FileOpenerService() = default;
    virtual void open(const std::filesystem::path& file) = 0;
};

// The global screenshot shortcut, kept in the stored preferences.
class ScreenshotShortcutService {
public:
    virtual ~ScreenshotShortcutService() = default;
    // Registers the stored shortcut (or the default), replacing an earlier registration; `handler` runs on the
    // main thread at each press. A shortcut that cannot be registered fails silently.
    virtual void registerShortcut(std::function<void()> handler) = 0;
    // Removes both stored preferences, so the default applies from the next registration.
    virtual void resetStored() = 0;
    // The label of the stored shortcut (Control-Shift-4 by default), in the desktop's notation.
    virtual QString storedLabel() const = 0;
};

// The steps of the screenshot flow that touch the screen.
class ScreenshotService {
public:
    virtual ~ScreenshotService() = default;
    // Hides the menu window and resumes once it is gone.
    virtual QCoro::Task<> dismissMenuWindow() = 0;
    // The name of the application in front; empty when none.
    virtual QString frontApplicationName() = 0;
    // The path of a temporary PNG. Throws ScreenshotCaptureError, or std::filesystem::filesystem_error when
    // the capture folder cannot be made safely.
    virtual QCoro::Task<std::filesystem::path> capture() = 0;
    // The note for the capture; none when the user cancelled or another question is pending.
    virtual QCoro::Task<std::optional<QString>> askNote(std::filesystem::path capture) = 0;
    // Ends what waits on the user: a running capture (it then fails as cancelled and leaves no file) and a pending
    // note question (answered with none). Returns promptly; the controller calls it when it shuts down.
    virtual void cancel() = 0;
    // Removes every file in the capture folder; failures are silent. The controller calls it at start, for what an
    // earlier run left behind (a quit or a crash in the middle of a flow), and at shutdown.
    virtual void removeLeftovers() = 0;
};

// The questions the controller asks the user before a step that cannot be taken back.
class ConfirmationService {
public:
    virtual ~ConfirmationService() = default;
    // A link arrived while this computer is paired: asks whether to pair with the bucket `bucket` on `host`
    // instead. True when the user chose to go on.
    virtual QCoro::Task<bool> confirmNewPairing(QString host, QString bucket) = 0;
};

// Every seam the controller uses. A missing member means the service is absent: the controller then skips
// that step (no icon, no drop target, login item off, nothing opened, no shortcut, screenshots fail with a
// clear message; without anyone to ask, a link never replaces an existing pairing).
struct ControllerPlatform {
    std::shared_ptr<FolderIconService> folderIcon;
    std::shared_ptr<DropTargetService> dropTarget;
    std::shared_ptr<LoginItemService> loginItem;
    std::shared_ptr<FileOpenerService> fileOpener;
    std::shared_ptr<ScreenshotShortcutService> shortcut;
    std::shared_ptr<ScreenshotService> screenshot;
    std::shared_ptr<ConfirmationService> confirmation;
};

} // namespace quandrel
