#pragma once

// The controller's state, shared by its two source files (passes and publishing; user actions).

#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/core/pairing/PairingFetch.h"
#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/sync/local/FolderWatcher.h"
#include "Quandrel/sync/desktop/KeychainStore.h"
#include "Quandrel/sync/controller/OperationGate.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quandrel {

// The label of the default shortcut, Control-Shift-4: shown without a shortcut service and after a reset.
inline QString defaultShortcutLabel() {
    return QString::fromStdString(DesktopWords::shortcut(true, false, true, false, "4"));
}

struct SyncController::Private {
    Private(SyncController* controller, ControllerPlatform platformServices, Options options);

    // ---- Helpers. ----

    // Hands `work` to the main thread; it runs there only while the controller still exists.
    static void postToMain(QPointer<SyncController> controller, std::function<void(SyncController&)> work);
    bool loginItemEnabled() const;
    // Copies the driver's lists into the published state and winks for a new upload. Gate held.
    void publish();
    // Starts settledPass for when the files the last pass left alone will have settled, if it left any. Gate held.
    void scheduleSettledPass();
    void winkIfNew();
    // The driver's pending-Trash names when they are still the `shown` ones; none when a pass changed them.
    std::optional<std::vector<std::string>> pendingTrashAsShown(const QStringList& shown) const;

    // ---- Coroutines; each holds the controller weakly across its suspensions. ----

    QCoro::Task<> runPass();
    QCoro::Task<> runReviewOperation(QString name, bool approve);
    // "Move to Trash" of the names the menu showed, when they are still what is pending; then publishes.
    QCoro::Task<> runTrashConfirmation(QStringList shown);
    QCoro::Task<> withDriver(std::function<void()> change);
    // Copies the files into the inbox on the import worker, then shows the event and requests a pass.
    QCoro::Task<> runImport(QList<QUrl> urls);
    // Reads the credentials from the keyring off the main thread and applies them, or mac.env when the keyring
    // holds none; a keyring that does not answer is asked again after `keyringRetry`, without a prompt.
    QCoro::Task<> loadCredentials(KeychainStore::UnlockPrompt prompt);
    // The start-up's look at the keyring; once it has ended, the links that waited for it go their way.
    QCoro::Task<> checkCredentials();
    // Sets the driver's flag and keeps it in the keyring's map, when there is one.
    QCoro::Task<> applyEncryption();
    // Asks the user before a link replaces the pairing of this computer; false for Cancel.
    QCoro::Task<bool> confirmNewPairing(StorageDriver::CredentialMap credentials);
    // The files of an opened request first, then its links.
    QCoro::Task<> openInOrder(QList<QUrl> files, QStringList links, LinkTaker takeLink);
    // An opened link to whoever takes it (the pairing form), else to a pairing here that asks first.
    void passLink(const QString& link, const LinkTaker& takeLink);

    SyncController* const q;
    const ControllerPlatform platform;
    const Clock clock;
    const std::filesystem::path folder;
    const std::optional<std::filesystem::path> acknowledgementsFile;
    const PairingFetch pairingFetch;
    const std::shared_ptr<KeyringService> keyring;

    // Published state.
    SyncStatus status = SyncStatus::offline;
    std::optional<QDateTime> lastSync;
    std::optional<QString> lastError;
    std::optional<QString> lastErrorDetail;
    std::vector<RemoteQuarantineItem> quarantineItems;
    QStringList heldInboxNames;
    std::vector<ActivityEvent> recentActivity;
    bool encryptionEnabled = false;
    bool showSidebarHint = false;
    std::int64_t pendingFiles = 0;
    std::optional<Allowlist> allowlist;
    bool launchAtLogin = false;
    QStringList pendingTrash;
    bool paired = false;
    bool waitingForKeyring = false;
    bool credentialsChecked = false;
    bool menuWink = false;
    QString screenshotShortcutLabel;

    // Private state.
    QTimer* timer = nullptr; // owned by the controller once started
    bool started = false;
    bool screenshotBusy = false;
    bool passWaiting = false; // a requested pass waits for the gate; later requests join it
    bool shuttingDown = false;
    QTimer winkTimer;
    QTimer keyringRetry;
    // A pass for the files the last pass left alone while they were still being written, once they have settled.
    QTimer settledPass;
    bool keyringAsked = false; // the first look at the keyring has begun
    // The look at the keyring that runs, if any: a quiet one (a retry) never shows the unlock prompt.
    enum class KeyringLook { none, quiet, mayPrompt };
    KeyringLook keyringLook = KeyringLook::none;
    bool unlockWanted = false; // the user asked while a quiet look ran: the next look may prompt, at once
    // Links opened before the start-up's look at the keyring ended: until then nobody knows whether this computer
    // is paired, so neither the form nor a pairing without a question may have them.
    struct HeldLink {
        QString link;
        LinkTaker takeLink;
    };
    std::vector<HeldLink> heldLinks;
    std::optional<std::string> lastWinkedActivityId;
    // A capture the user has sent whose upload still waits for its turn at the driver.
    struct SentCapture {
        std::filesystem::path file;
        std::string name;
        std::string note;
        std::string sourceApp;
    };
    std::optional<SentCapture> captureAwaitingUpload;
    // Review items whose deletion waits or runs: kept out of the published lists, so that a pass ending first
    // does not bring back a row the user has just removed.
    std::multiset<std::string> deletingNames;
    // Review items whose approval waits or runs: a second approval of one of them is ignored, so the file is not
    // uploaded twice.
    std::set<std::string> approvingNames;

    StorageDriver driver;
    std::unique_ptr<FolderWatcher> folderWatcher;
    std::shared_ptr<OperationGate> gate = std::make_shared<OperationGate>();
    // The one worker thread of every driver operation; declared after the driver so it ends first.
    QThreadPool worker;
    // Copies into the inbox run one after another on a thread of their own, so that neither the main thread
    // nor a running pass holds them up; a quit ends the copy in progress between two chunks.
    QThreadPool importer;
    std::shared_ptr<CancellationToken> importCancellation = std::make_shared<CancellationToken>();
};

} // namespace quandrel
