#include "Quandrel/sync/controller/SyncController.h"

#include "Quandrel/core/documents/ActivityLog.h"
#include "Quandrel/core/util/HomeDirectory.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/wording/ErrorCopy.h"
#include "Quandrel/sync/driver/FolderLayout.h"
#include "Quandrel/sync/local/InboxImport.h"
#include "Quandrel/sync/desktop/KeychainStore.h"
#include "Quandrel/sync/transfer/SyncTransferError.h"
#include "Quandrel/sync/controller/SyncControllerPrivate.h"
#include "Quandrel/sync/controller/WorkerHandOff.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSettings>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace quandrel {

namespace {

constexpr std::chrono::milliseconds syncInterval{20'000};
constexpr std::chrono::milliseconds winkDuration{700};
// An upload event younger than this winks the glyph when it is first published.
constexpr double winkMaxAgeSeconds = 15.0;

const QString dismissedSidebarHintKey = QStringLiteral("quandrel.dismissedSidebarHint");

QStringList toStringList(const std::vector<std::string>& texts)
{
    QStringList list;
    list.reserve(static_cast<qsizetype>(texts.size()));
    for (const auto& text : texts)
        list.append(QString::fromStdString(text));
    return list;
}

} // namespace

// ---- Private. ----

SyncController::Private::Private(SyncController* controller, ControllerPlatform platformServices, Options options)
    : q(controller), platform(std::move(platformServices)),
      clock(options.clock ? std::move(options.clock) : Clock([] { return std::chrono::system_clock::now(); })),
      folder(options.root ? *options.root : homeDirectory() / "Quandrel"),
      acknowledgementsFile(std::move(options.acknowledgementsFile)), pairingFetch(std::move(options.pairingFetch)),
      keyring(options.keyring ? std::move(options.keyring)
                              : systemKeyring(options.keyringTimeout.value_or(KeychainStore::defaultTimeout))),
      screenshotShortcutLabel(defaultShortcutLabel()), driver(folder, std::move(options.driver)) {
    worker.setMaxThreadCount(1);
    worker.setExpiryTimeout(-1); // one thread for the controller's whole life
    importer.setMaxThreadCount(1);
    winkTimer.setSingleShot(true);
    winkTimer.setTimerType(Qt::PreciseTimer); // the wink lasts its full time, never a little less
    winkTimer.setInterval(winkDuration);
    keyringRetry.setSingleShot(true);
    keyringRetry.setInterval(options.keyringRetry.value_or(syncInterval));
    settledPass.setSingleShot(true);
}

namespace {

// Calls posted to the main thread, oldest first. They travel here, under a lock of the program's own, and the
// queued call that runs each one carries nothing: Qt's event queue orders the hand-over as well, but in
// uninstrumented code, where ThreadSanitizer cannot see it (as for WorkerHandOff).
struct MainThreadCalls {
    std::mutex mutex;
    std::deque<std::function<void()>> calls;
};

MainThreadCalls& mainThreadCalls()
{
    static MainThreadCalls queue;
    return queue;
}

void runNextMainThreadCall()
{
    MainThreadCalls& queue = mainThreadCalls();
    std::function<void()> call;
    {
        const std::lock_guard lock(queue.mutex);
        if (queue.calls.empty())
            return;
        call = std::move(queue.calls.front());
        queue.calls.pop_front();
    }
    call();
}

} // namespace

void SyncController::Private::postToMain(QPointer<SyncController> controller,
                                         std::function<void(SyncController&)> work)
{
    MainThreadCalls& queue = mainThreadCalls();
    {
        const std::lock_guard lock(queue.mutex);
        // The weak pointer decides on the main thread whether there is still anyone to call.
        queue.calls.emplace_back([controller = std::move(controller), work = std::move(work)] {
            if (controller)
                work(*controller);
        });
    }
    // The application object is the receiver, so the call is safe even while the controller is being destroyed.
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { runNextMainThreadCall(); }, Qt::QueuedConnection);
}

bool SyncController::Private::loginItemEnabled() const
{
    return platform.loginItem && platform.loginItem->isEnabled();
}

void SyncController::Private::publish()
{
    quarantineItems = driver.lastQuarantineItems();
    std::erase_if(quarantineItems, [this](const RemoteQuarantineItem& item) { return deletingNames.contains(item.name); });
    heldInboxNames = toStringList(driver.heldInboxNames());
    heldInboxNames.removeIf([this](const QString& name) { return deletingNames.contains(name.toStdString()); });
    recentActivity = driver.lastActivity();
    pendingTrash = toStringList(driver.pendingTrash());
    winkIfNew();
    Q_EMIT q->changed();
}

void SyncController::Private::winkIfNew()
{
    const auto& activity = driver.lastActivity();
    if (activity.empty())
        return;
    const ActivityEvent& newest = activity.front();
    if (newest.kind != ActivityKind::uploadedInbox || lastWinkedActivityId == newest.id)
        return;
    const double age = std::chrono::duration<double>(clock() - newest.at).count();
    if (age < winkMaxAgeSeconds) {
        lastWinkedActivityId = newest.id;
        q->wink();
    }
}

void SyncController::Private::scheduleSettledPass()
{
    const auto settlesAt = driver.settlesAt();
    if (!settlesAt || shuttingDown)
        return;
    // A little after the moment itself, so that the pass does not find the file a millisecond short of it.
    constexpr std::chrono::milliseconds margin{100};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*settlesAt - driver.now()) + margin;
    settledPass.start(std::clamp(wait, margin, syncInterval));
}

std::optional<std::vector<std::string>> SyncController::Private::pendingTrashAsShown(const QStringList& shown) const
{
    if (toStringList(driver.pendingTrash()) != shown)
        return std::nullopt;
    return driver.pendingTrash();
}

QCoro::Task<> SyncController::Private::withDriver(std::function<void()> change)
{
    const std::shared_ptr<OperationGate> held = gate;
    const bool acquired = co_await held->acquire();
    if (!acquired)
        co_return;
    OperationGateHold hold(held);
    change();
}

QCoro::Task<> SyncController::Private::runPass()
{
    QPointer<SyncController> self(q);
    const std::shared_ptr<OperationGate> held = gate;
    const bool acquired = co_await held->acquire();
    if (!acquired)
        co_return;
    OperationGateHold hold(held);

    passWaiting = false;
    status = SyncStatus::syncing;
    lastError.reset();
    lastErrorDetail.reset();
    pendingFiles = 0;
    Q_EMIT q->changed();

    StorageDriver::Progress progress = [self](std::int64_t planned) {
        postToMain(self, [planned](SyncController& controller) {
            controller.d->pendingFiles = planned;
            Q_EMIT controller.changed();
        });
    };
    StorageDriver* const passDriver = &driver;
    auto pass = runOnPool(worker, [passDriver, progress] { passDriver->sync(progress); });
    const WorkerOutcome outcome = co_await pass;
    const std::exception_ptr error = outcome.error;
    if (!self || shuttingDown)
        co_return; // a quit cancelled the pass; nothing to show any more

    if (!error) {
        publish();
        lastSync = QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock().time_since_epoch()).count());
        status = SyncStatus::synced;
    } else {
        // A pass that went on past one file's failure still changed the lists and the activity; left unshown,
        // one file that keeps failing would freeze the review list and the Trash confirmation for good.
        if (driver.lastPassFinished())
            publish();
        q->report(error);
        status = driver.isReachable() ? SyncStatus::error : SyncStatus::offline;
    }
    scheduleSettledPass();
    Q_EMIT q->changed();
}

// ---- Construction. ----

SyncController::SyncController(ControllerPlatform platform, Options options, QObject* parent)
    : QObject(parent), d(std::make_unique<Private>(this, std::move(platform), std::move(options)))
{
    connect(&d->winkTimer, &QTimer::timeout, this, [this] {
        d->menuWink = false;
        Q_EMIT changed();
    });
    connect(&d->settledPass, &QTimer::timeout, this, [this] {
        if (d->paired)
            syncNow();
    });
    connect(&d->keyringRetry, &QTimer::timeout, this, [this] {
        if (!d->paired)
            d->loadCredentials(KeychainStore::UnlockPrompt::never);
    });
    d->encryptionEnabled = d->driver.encryptionEnabled();
    d->launchAtLogin = d->loginItemEnabled();
}

SyncController::~SyncController()
{
    shutdown();
}

void SyncController::shutdown()
{
    if (!d->shuttingDown) {
        d->shuttingDown = true;
        if (d->timer)
            d->timer->stop();
        d->keyringRetry.stop();
        d->settledPass.stop();
        if (d->folderWatcher)
            d->folderWatcher->stop();
        d->gate->close();
        // Ends a transfer at curl's next progress call and a back-off wait at once. The driver saves its state
        // files whole and atomically, so waiting for the worker never leaves one half written.
        d->driver.cancellation()->cancel();
        d->importCancellation->cancel();
        // The capture tool and the note question wait on the user; the screenshot flow ends with them.
        if (d->platform.screenshot)
            d->platform.screenshot->cancel();
    }
    d->importer.waitForDone();
    d->worker.waitForDone();
    // A capture the user sent that never got its turn goes to the archive, kept with its note for the next start's
    // first pass to upload; the driver is free now, and a small local copy does not hold the quit up.
    if (d->captureAwaitingUpload) {
        const Private::SentCapture sent = *std::exchange(d->captureAwaitingUpload, std::nullopt);
        try {
            if (std::filesystem::exists(sent.file))
                d->driver.archiveScreenshotToSend(sent.file, sent.name, sent.note, sent.sourceApp);
        } catch (const std::exception& failure) {
            appendToLogFile(std::string("Screenshot: ") + failure.what() + "\n");
        }
    }
    // No step of the flow runs any more, and what the user sent lives in the archive.
    if (d->platform.screenshot)
        d->platform.screenshot->removeLeftovers();
}

// ---- Published state. ----

SyncStatus SyncController::status() const { return d->status; }
std::optional<QDateTime> SyncController::lastSync() const { return d->lastSync; }
std::optional<QString> SyncController::lastError() const { return d->lastError; }
std::optional<QString> SyncController::lastErrorDetail() const { return d->lastErrorDetail; }
const std::vector<RemoteQuarantineItem>& SyncController::quarantineItems() const { return d->quarantineItems; }
const QStringList& SyncController::heldInboxNames() const { return d->heldInboxNames; }
const std::vector<ActivityEvent>& SyncController::recentActivity() const { return d->recentActivity; }
bool SyncController::encryptionEnabled() const { return d->encryptionEnabled; }
bool SyncController::showSidebarHint() const { return d->showSidebarHint; }
std::int64_t SyncController::pendingFiles() const { return d->pendingFiles; }
const std::optional<Allowlist>& SyncController::allowlist() const { return d->allowlist; }
bool SyncController::launchAtLogin() const { return d->launchAtLogin; }
const QStringList& SyncController::pendingTrash() const { return d->pendingTrash; }
bool SyncController::paired() const { return d->paired; }
bool SyncController::waitingForKeyring() const { return d->waitingForKeyring; }
bool SyncController::credentialsChecked() const { return d->credentialsChecked; }
bool SyncController::menuWink() const { return d->menuWink; }
QString SyncController::screenshotShortcutLabel() const { return d->screenshotShortcutLabel; }
const std::filesystem::path& SyncController::folder() const { return d->folder; }
StorageDriver& SyncController::driver() { return d->driver; }
bool SyncController::driverBusy() const { return d->gate->busy(); }

void SyncController::setEncryptionEnabled(bool enabled)
{
    if (d->encryptionEnabled == enabled)
        return;
    d->encryptionEnabled = enabled;
    Q_EMIT changed();
}

void SyncController::dismissSidebarHint()
{
    QSettings settings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"));
    settings.setValue(dismissedSidebarHintKey, true);
    d->showSidebarHint = false;
    Q_EMIT changed();
}

void SyncController::setScreenshotShortcutLabel(const QString& label)
{
    d->screenshotShortcutLabel = label;
    Q_EMIT changed();
}

MenuStatus SyncController::menuStatus() const
{
    switch (d->status) {
    case SyncStatus::syncing:
        return MenuStatus::syncing(d->pendingFiles);
    case SyncStatus::offline:
        return MenuStatus::offline();
    case SyncStatus::error:
        return MenuStatus::needsAttention();
    case SyncStatus::synced:
        break;
    }
    if (!d->pendingTrash.isEmpty() || !d->quarantineItems.empty() || d->lastError)
        return MenuStatus::needsAttention();
    return MenuStatus::upToDate();
}

// ---- Start-up and passes. ----

void SyncController::start()
{
    if (d->started || d->shuttingDown)
        return;
    d->started = true;

    // Every step of the start-up fails silently: a folder that cannot be made shows up as a failing pass.
    FolderLayout::ensure(d->folder);
    // Ahead of any import, on the import worker: a copy cut short by a crash leaves a hidden file behind.
    d->importer.start([root = d->folder] { removeImportLeftovers(root); });
    if (d->platform.folderIcon) {
        try {
            d->platform.folderIcon->install(d->folder);
        } catch (const std::exception&) {
            // The icon is decoration; the folder works without it.
        }
    }
    const QSettings settings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"));
    d->showSidebarHint = !settings.value(dismissedSidebarHintKey, false).toBool();
    reloadCredentials();
    // Captures an earlier run left behind (a quit or a crash in the middle of a flow); what it sent is archived.
    if (d->platform.screenshot)
        d->platform.screenshot->removeLeftovers();
    installScreenshotHotkey();
    if (d->platform.dropTarget) {
        d->platform.dropTarget->install([self = QPointer<SyncController>(this)](const QList<QUrl>& urls) {
            if (self)
                self->sendToInbox(urls);
        });
    }
    startWatcher();
    Q_EMIT changed();
}

void SyncController::reloadCredentials()
{
    d->checkCredentials();
}

void SyncController::unlockKeyring()
{
    if (d->shuttingDown || d->paired || !d->waitingForKeyring)
        return;
    switch (d->keyringLook) {
    case Private::KeyringLook::mayPrompt:
        return; // its prompt is the answer to this request
    case Private::KeyringLook::quiet:
        d->unlockWanted = true;
        return;
    case Private::KeyringLook::none:
        break;
    }
    d->keyringRetry.stop();
    d->loadCredentials(KeychainStore::UnlockPrompt::allowed);
}

QCoro::Task<> SyncController::Private::checkCredentials()
{
    QPointer<SyncController> self(q);
    auto look = loadCredentials(KeychainStore::UnlockPrompt::allowed);
    co_await look;
    if (!self || shuttingDown || credentialsChecked)
        co_return; // a quit drops the links that waited
    credentialsChecked = true;
    Q_EMIT q->changed();
    for (const HeldLink& held : std::exchange(heldLinks, {}))
        passLink(held.link, held.takeLink);
}

QCoro::Task<> SyncController::Private::loadCredentials(KeychainStore::UnlockPrompt prompt)
{
    QPointer<SyncController> self(q);
    const std::shared_ptr<OperationGate> held = gate;
    const std::shared_ptr<KeyringService> store = keyring;
    // The first look holds every driver operation back until the credentials are known; a later one leaves the
    // driver free while the keyring makes up its mind.
    std::optional<OperationGateHold> hold;
    if (!keyringAsked) {
        keyringAsked = true;
        const bool acquired = co_await held->acquire();
        if (!acquired)
            co_return;
        hold.emplace(held);
    }

    keyringLook = prompt == KeychainStore::UnlockPrompt::allowed ? KeyringLook::mayPrompt : KeyringLook::quiet;
    if (keyringLook == KeyringLook::mayPrompt)
        unlockWanted = false;
    auto ask = store->lookup(prompt);
    const KeychainStore::Lookup answer = co_await ask;
    if (!self || shuttingDown)
        co_return;
    keyringLook = KeyringLook::none;
    const bool userAsked = std::exchange(unlockWanted, false);
    if (paired) {
        // Paired meanwhile, through the form or mac.env: whatever the keyring says now is older.
        waitingForKeyring = false;
        Q_EMIT q->changed();
        co_return;
    }
    if (answer.outcome == KeychainStore::Lookup::Outcome::unanswered) {
        // Not knowing is not "unpaired": no mac.env is taken in its place, and the keyring is asked again.
        waitingForKeyring = true;
        Q_EMIT q->changed();
        if (userAsked)
            loadCredentials(KeychainStore::UnlockPrompt::allowed);
        else
            keyringRetry.start();
        co_return;
    }
    if (!hold) {
        const bool acquired = co_await held->acquire();
        if (!acquired)
            co_return;
        hold.emplace(held);
        if (!self || paired)
            co_return;
    }

    waitingForKeyring = false;
    // The credentials this computer starts with made the stored records, also those written before records named
    // their pairing.
    if (answer.credentials && KeychainStore::isPaired(*answer.credentials))
        driver.applyEnvironment(*answer.credentials, StorageDriver::UnclaimedRecords::adopt);
    else
        driver.loadMacEnv(StorageDriver::UnclaimedRecords::adopt);
    paired = driver.hasCredentials();
    encryptionEnabled = driver.encryptionEnabled();
    // What was shown meanwhile (a file dropped before the keyring answered) stays in front of the stored activity.
    const std::vector<ActivityEvent> shown = std::exchange(recentActivity, driver.lastActivity());
    for (auto event = shown.rbegin(); event != shown.rend(); ++event)
        recentActivity = ActivityLog::merge(*event, recentActivity);
    Q_EMIT q->changed();
    hold.reset();
    if (paired)
        q->startTimer();
}

void SyncController::installScreenshotHotkey()
{
    if (!d->platform.shortcut)
        return;
    d->screenshotShortcutLabel = d->platform.shortcut->storedLabel();
    d->platform.shortcut->registerShortcut([self = QPointer<SyncController>(this)] {
        if (self)
            self->requestScreenshot();
    });
    Q_EMIT changed();
}

void SyncController::startWatcher()
{
    if (d->folderWatcher || d->shuttingDown)
        return;
    // The driver's own writes (downloads, Trash moves, conflict copies) are left out: a pass that changed
    // something must not start the next one.
    d->folderWatcher = std::make_unique<FolderWatcher>(
        d->folder,
        [self = QPointer<SyncController>(this)] {
            Private::postToMain(self, [](SyncController& controller) {
                if (controller.d->paired)
                    controller.syncNow();
            });
        },
        FolderWatcher::defaultDebounce, FolderWatcher::defaultLatency, d->driver.ownChanges());
    d->folderWatcher->start();
}

void SyncController::startTimer()
{
    if (!d->timer && !d->shuttingDown) {
        d->timer = new QTimer(this);
        d->timer->setObjectName(QStringLiteral("syncTimer"));
        d->timer->setInterval(syncInterval);
        connect(d->timer, &QTimer::timeout, this, &SyncController::syncNow);
        d->timer->start();
    }
    startWatcher();
    syncNow();
}

void SyncController::syncNow()
{
    // A request while a pass already waits for its turn joins that pass.
    if (d->shuttingDown || d->passWaiting)
        return;
    d->passWaiting = true;
    d->runPass();
}

void SyncController::report(const std::exception_ptr& error)
{
    const std::string description = SyncTransferError::messageOf(error);
    std::optional<std::string> file;
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const SyncTransferError& transfer) {
        file = transfer.fileName();
    } catch (...) {
        // Any other error names no file of its own; ErrorCopy looks for one in the text.
    }
    d->lastErrorDetail = QString::fromStdString(description);
    d->lastError = QString::fromStdString(ErrorCopy::message(description, file));
    appendToLogFile(description + "\n");
    Q_EMIT changed();
}

void SyncController::publishDriverState()
{
    d->withDriver([this] { d->publish(); });
}

void SyncController::winkIfNewActivity()
{
    d->withDriver([this] { d->winkIfNew(); });
}

void SyncController::wink()
{
    d->menuWink = true;
    d->winkTimer.start(); // restarting drops the earlier wink's end, so the last wink lasts its full time
    Q_EMIT changed();
}

} // namespace quandrel
