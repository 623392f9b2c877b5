#pragma once

// The one controller of the application. It lives on the main thread, owns the storage driver, the folder
// watcher, the 20-second timer and the screenshot seams, runs every driver operation on one worker thread (so
// operations never overlap) and publishes what the windows show. Every change of a published property emits
// changed(); the windows read the getters on the main thread.

#include "Quandrel/core/documents/ActivityEvent.h"
#include "Quandrel/core/documents/Allowlist.h"
#include "Quandrel/core/documents/RemoteQuarantineItem.h"
#include "Quandrel/core/pairing/PairingFetch.h"
#include "Quandrel/core/wording/MenuStatus.h"
#include "Quandrel/sync/driver/StorageDriver.h"
#include "Quandrel/sync/controller/ControllerPlatform.h"
#include "Quandrel/sync/controller/KeyringService.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quandrel {

enum class SyncStatus { synced, syncing, offline, error };

// One row of the menu's review list; built on demand.
struct ReviewItem {
    QString name;
    QString reason;
    std::optional<std::int64_t> size;
    bool remote = false;
    friend bool operator==(const ReviewItem&, const ReviewItem&) = default;
};

class SyncController : public QObject {
    Q_OBJECT
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // What tests steer; empty members take the real ones. `root` defaults to $HOME/Quandrel, `driver` to the
    // real seams, `clock` to the system clock. The wink's 0.7 s and the timer's 20 s run on Qt timers, which
    // tests drive with QTest.
    struct Options {
        std::optional<std::filesystem::path> root;
        StorageDriver::Seams driver;
        Clock clock;
        // Where the acknowledgements text lies; defaults to ../share/quandrel/Acknowledgements.txt beside the
        // executable.
        std::optional<std::filesystem::path> acknowledgementsFile;
        // The HTTPS fetch of pairing records (which certificate authorities it trusts, where it connects).
        PairingFetch pairingFetch;
        // The secret store that keeps the pairing; none takes the desktop's keyring (KeychainStore).
        std::shared_ptr<KeyringService> keyring;
        // How long one call of the desktop's keyring may take (10 s), and how long after a keyring that did not
        // answer it is asked again (the sync interval, 20 s).
        std::optional<std::chrono::milliseconds> keyringTimeout;
        std::optional<std::chrono::milliseconds> keyringRetry;
    };

    explicit SyncController(ControllerPlatform platform, Options options = {}, QObject* parent = nullptr);
    // Cancels the running driver operation and waits for the worker to end.
    ~SyncController() override;

    // ---- Published state. ----
    SyncStatus status() const;
    std::optional<QDateTime> lastSync() const;
    std::optional<QString> lastError() const;
    std::optional<QString> lastErrorDetail() const;
    const std::vector<RemoteQuarantineItem>& quarantineItems() const;
    const QStringList& heldInboxNames() const;
    const std::vector<ActivityEvent>& recentActivity() const;
    bool encryptionEnabled() const;
    void setEncryptionEnabled(bool enabled); // the settings switch; then call applyEncryptionSetting()
    bool showSidebarHint() const;
    void dismissSidebarHint(); // the menu's "Got it": stores "quandrel.dismissedSidebarHint"
    std::int64_t pendingFiles() const;
    const std::optional<Allowlist>& allowlist() const;
    bool launchAtLogin() const;
    const QStringList& pendingTrash() const;
    bool paired() const;
    // The keyring has not answered yet (no answer in time, or locked): whether this computer is paired is not
    // known, and the controller asks again until it answers.
    bool waitingForKeyring() const;
    // The start-up's look at the stored credentials has ended: the keyring answered, there is none, or it gave no
    // answer in time (then waitingForKeyring()). Until then whether this computer is paired is not known either.
    bool credentialsChecked() const;
    bool menuWink() const;
    QString screenshotShortcutLabel() const;
    void setScreenshotShortcutLabel(const QString& label); // the shortcut recorder, after storing a new one

    MenuStatus menuStatus() const;
    const std::filesystem::path& folder() const;
    // The driver, for the synchronous reads and changes the menu makes while no operation runs (device id and
    // label, the Trash confirmation). Main thread only.
    StorageDriver& driver();
    bool driverBusy() const;

    // ---- Start-up and passes. ----
    void start();
    // The start-up's look at the keyring; it may show the keyring's unlock prompt.
    void reloadCredentials();
    // The user's turn while waiting for the keyring (the menu was opened): looks at it again now, and this look
    // may show its unlock prompt. The retries in between never do, so a dismissed prompt stays dismissed until
    // the user does something. Nothing happens while not waiting, or while a look that may prompt runs.
    void unlockKeyring();
    void installScreenshotHotkey();
    void startWatcher();
    void startTimer();
    void syncNow();
    void report(const std::exception_ptr& error);
    void publishDriverState();
    void winkIfNewActivity();
    void wink();

    // ---- User actions. ----
    void sendToInbox(const QList<QUrl>& urls);
    // Offered each opened link before the controller pairs with it: true when it took the link (the pairing form
    // does while it is in place, and pairs through its field).
    using LinkTaker = std::function<bool(const QString& link)>;
    // Files go to the inbox first, at once; then each "quandrel" link goes to `takeLink`, or, when that leaves it,
    // starts a pairing here that asks before it replaces an existing one. Links wait for the start-up's look at
    // the keyring to end (credentialsChecked()); a quit meanwhile drops them.
    void open(const QList<QUrl>& urls, LinkTaker takeLink = {});
    // Where a pairing input came from: the pairing form, or a link opened with the application (which any web
    // page or local program can do, so it asks before replacing an existing pairing).
    enum class PairingSource { form, link };
    QCoro::Task<> pair(QString input, PairingSource source = PairingSource::form);
    void recheckPairing();
    std::vector<ReviewItem> reviewItems() const;
    // A name whose approval waits or runs is not approved again until it ends.
    void approveReviewItem(const QString& name);
    // True from approveReviewItem until that approval has ended (and published or reported).
    bool approvalInFlight(const QString& name) const;
    void deleteReviewItem(const QString& name);
    void applyEncryptionSetting();
    void setLaunchAtLogin(bool enabled);
    void resetScreenshotShortcut();
    // The shortcut handler and the menu row: starts takeScreenshot() unless one runs (screenshotBusy).
    void requestScreenshot();
    QCoro::Task<> takeScreenshot();
    QCoro::Task<> reloadSettings();
    void openLogFile();
    QString acknowledgementsText() const;
    void openAcknowledgements();

    // The Trash confirmation rows of the menu, for the names the menu showed. They wait for a running driver
    // operation; a pass that changed the pending list meanwhile has them act on nothing and show the new list,
    // so the user never confirms (or keeps) files they did not see.
    void confirmPendingTrash(const QStringList& shown);
    void keepPendingTrashFiles(const QStringList& shown);

    // Quit: cancels the running driver operation and any back-off wait; the worker ends after it.
    void shutdown();

Q_SIGNALS:
    void changed();
    // A screenshot flow has ended, however it ended (sent, cancelled, failed); not when a quit ended it.
    void screenshotEnded();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace quandrel
