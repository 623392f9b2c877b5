// The controller's user actions: file intake, links, pairing, review, settings, screenshots, files to open.

#include "Quandrel/sync/controller/SyncController.h"

#include "Quandrel/core/documents/ActivityLog.h"
#include "Quandrel/core/pairing/PairingInput.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/util/Uuid.h"
#include "Quandrel/core/wording/QuarantineCopy.h"
#include "Quandrel/sync/driver/FolderLayout.h"
#include "Quandrel/sync/local/InboxImport.h"
#include "Quandrel/sync/desktop/KeychainStore.h"
#include "Quandrel/sync/controller/ResourceFiles.h"
#include "Quandrel/sync/controller/ScreenshotFileName.h"
#include "Quandrel/sync/controller/SyncControllerPrivate.h"
#include "Quandrel/sync/controller/WorkerHandOff.h"

#include <QFile>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quandrel {

namespace {

const QString heldLocallyReason =
    QStringLiteral("Inbox copy still on ") + QString::fromUtf8(DesktopWords::thisComputer);
const QString acknowledgementsFallback =
    QStringLiteral("Quandrel uses Apple system frameworks (CryptoKit, URLSession).");

void removeIgnoringErrors(const std::filesystem::path& file)
{
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
}

} // namespace

// ---- Files and links. ----

void SyncController::sendToInbox(const QList<QUrl>& urls)
{
    d->runImport(urls);
}

QCoro::Task<> SyncController::Private::runImport(QList<QUrl> urls)
{
    QPointer<SyncController> self(q);
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(urls.size()));
    for (const QUrl& url : urls)
        texts.push_back(url.toString(QUrl::FullyEncoded).toStdString());

    auto copied = std::make_shared<std::vector<std::string>>();
    auto copy = runOnPool(importer, [root = folder, texts = std::move(texts), cancellation = importCancellation, copied] {
        FolderLayout::ensure(root);
        *copied = copyIntoInbox(texts, root, cancellation.get());
    });
    const WorkerOutcome outcome = co_await copy;
    if (!self || shuttingDown)
        co_return;
    if (outcome.error) {
        q->report(outcome.error);
        status = SyncStatus::error;
        Q_EMIT q->changed();
        co_return;
    }
    if (copied->empty())
        co_return;

    ActivityEvent event;
    event.id = Uuid::random();
    event.kind = ActivityKind::uploadedInbox;
    event.name = copied->front();
    event.at = clock();
    recentActivity = ActivityLog::merge(event, recentActivity);
    Q_EMIT q->changed();
    if (paired)
        q->syncNow();
}

void SyncController::open(const QList<QUrl>& urls, LinkTaker takeLink)
{
    QStringList links;
    QList<QUrl> files;
    for (const QUrl& url : urls) {
        if (url.scheme() == QLatin1String("quandrel"))
            links.append(url.toString(QUrl::FullyEncoded));
        else if (url.isLocalFile())
            files.append(url);
    }
    d->openInOrder(files, links, std::move(takeLink));
}

QCoro::Task<> SyncController::Private::openInOrder(QList<QUrl> files, QStringList links, LinkTaker takeLink)
{
    QPointer<SyncController> self(q);
    // The files reach the inbox before any pairing starts.
    if (!files.isEmpty()) {
        auto import = runImport(files);
        co_await import;
    }
    if (!self || shuttingDown)
        co_return;
    for (const QString& link : links) {
        if (credentialsChecked)
            passLink(link, takeLink);
        else
            heldLinks.push_back({link, takeLink});
    }
}

void SyncController::Private::passLink(const QString& link, const LinkTaker& takeLink)
{
    if (!takeLink || !takeLink(link))
        q->pair(link, PairingSource::link);
}

// ---- Pairing. ----

QCoro::Task<> SyncController::pair(QString input, PairingSource source)
{
    QPointer<SyncController> self(this);
    const std::shared_ptr<OperationGate> gate = d->gate;
    const std::shared_ptr<KeyringService> keyring = d->keyring;
    // The fetch can take its full time-out and cannot be cancelled; it shares nothing with the controller, so
    // it runs on a thread that quitting does not wait for.
    auto credentials = std::make_shared<StorageDriver::CredentialMap>();
    auto redeem = runDetached([text = input.toStdString(), fetch = d->pairingFetch, credentials] {
        *credentials = PairingInput::redeem(text, fetch);
    });
    const WorkerOutcome outcome = co_await redeem;
    const std::exception_ptr error = outcome.error;
    if (!self || d->shuttingDown)
        co_return;
    if (error) {
        report(error);
        d->status = SyncStatus::error;
        Q_EMIT changed();
        co_return;
    }
    // A keyring that has not answered yet may well hold a pairing: that counts as paired here.
    if (source == PairingSource::link && (d->paired || d->waitingForKeyring || !d->credentialsChecked)) {
        auto asked = d->confirmNewPairing(*credentials);
        const bool accepted = co_await asked;
        if (!self || d->shuttingDown || !accepted)
            co_return;
    }
    // Saved under the gate: the encryption switch reads, edits and writes the stored map under it, and a save in
    // between would be written over with the earlier pairing.
    const bool acquired = co_await gate->acquire();
    if (!acquired)
        co_return;
    {
        OperationGateHold hold(gate);
        auto save = keyring->save(*credentials);
        const WorkerOutcome saved = co_await save;
        if (!self || d->shuttingDown)
            co_return;
        if (saved.error) {
            report(saved.error);
            d->status = SyncStatus::error;
            Q_EMIT changed();
            co_return;
        }
        d->driver.replaceEnvironment(*credentials);
        d->paired = true;
        d->waitingForKeyring = false; // it has just answered the save
        d->keyringRetry.stop();
        d->encryptionEnabled = d->driver.encryptionEnabled();
        d->lastError.reset();
        d->lastErrorDetail.reset();
        Q_EMIT changed();
    }
    startTimer();
    syncNow();
}

QCoro::Task<bool> SyncController::Private::confirmNewPairing(StorageDriver::CredentialMap credentials)
{
    const auto value = [&credentials](std::string_view key) {
        const auto found = credentials.find(std::string(key));
        return found == credentials.end() ? QString() : QString::fromStdString(found->second);
    };
    const QString endpoint = value(StorageDriver::endpointKey);
    const QString host = QUrl(endpoint).host();
    const QString bucket = value(StorageDriver::bucketKey);
    const std::shared_ptr<ConfirmationService> confirmation = platform.confirmation;
    if (!confirmation) {
        appendToLogFile("Pairing: a link was not applied; this computer is already paired and nobody could be asked\n");
        co_return false;
    }
    auto asked = confirmation->confirmNewPairing(host.isEmpty() ? endpoint : host, bucket);
    const bool accepted = co_await asked;
    co_return accepted;
}

void SyncController::recheckPairing()
{
    d->withDriver([this] {
        d->driver.loadMacEnv();
        d->paired = d->driver.hasCredentials();
        d->encryptionEnabled = d->driver.encryptionEnabled();
        Q_EMIT changed();
        if (d->paired) {
            d->waitingForKeyring = false;
            d->keyringRetry.stop();
            d->lastError.reset();
            Q_EMIT changed();
            // Both requests wait for this change to finish and then run as one pass.
            startTimer();
            syncNow();
        }
    });
}

// ---- Review. ----

std::vector<ReviewItem> SyncController::reviewItems() const
{
    std::vector<ReviewItem> items;
    for (const RemoteQuarantineItem& entry : d->quarantineItems) {
        items.push_back({QString::fromStdString(entry.name),
                         QString::fromStdString(QuarantineCopy::reason(entry.reasonCode, entry.reasonMessage)),
                         entry.size, true});
    }
    for (const QString& name : d->heldInboxNames) {
        const bool listed =
            std::any_of(items.begin(), items.end(), [&name](const ReviewItem& item) { return item.name == name; });
        if (!listed)
            items.push_back({name, heldLocallyReason, std::nullopt, false});
    }
    return items;
}

void SyncController::approveReviewItem(const QString& name)
{
    if (!d->approvingNames.insert(name.toStdString()).second)
        return;
    Q_EMIT changed();
    d->runReviewOperation(name, true);
}

bool SyncController::approvalInFlight(const QString& name) const
{
    return d->approvingNames.contains(name.toStdString());
}

void SyncController::deleteReviewItem(const QString& name)
{
    const std::string key = name.toStdString();
    std::erase_if(d->quarantineItems, [&key](const RemoteQuarantineItem& item) { return item.name == key; });
    d->heldInboxNames.removeAll(name);
    d->deletingNames.insert(key);
    Q_EMIT changed();
    d->runReviewOperation(name, false);
}

QCoro::Task<> SyncController::Private::runReviewOperation(QString name, bool approve)
{
    QPointer<SyncController> self(q);
    const std::string key = name.toStdString();
    const std::shared_ptr<OperationGate> held = gate;
    const bool acquired = co_await held->acquire();
    if (!acquired) {
        if (self && approve)
            approvingNames.erase(key);
        co_return;
    }
    OperationGateHold hold(held);

    StorageDriver* const reviewDriver = &driver;
    std::function<void()> work;
    if (approve)
        work = [reviewDriver, key] { reviewDriver->approveHeld(key); };
    else
        work = [reviewDriver, key] { reviewDriver->reviewDelete(key); };
    auto operation = runOnPool(worker, std::move(work));
    const WorkerOutcome outcome = co_await operation;
    const std::exception_ptr error = outcome.error;
    if (!self || shuttingDown)
        co_return;
    if (approve)
        approvingNames.erase(key);
    else
        deletingNames.erase(deletingNames.find(key));

    if (!error) {
        publish();
        co_return;
    }
    q->report(error);
    status = SyncStatus::error;
    Q_EMIT q->changed();
    // A failed deletion shows the driver's lists again, so a row that is still there comes back.
    if (!approve)
        publish();
}

// ---- Settings. ----

void SyncController::applyEncryptionSetting()
{
    d->applyEncryption();
}

QCoro::Task<> SyncController::Private::applyEncryption()
{
    const std::shared_ptr<OperationGate> held = gate;
    const std::shared_ptr<KeyringService> store = keyring;
    const bool acquired = co_await held->acquire();
    if (!acquired)
        co_return;
    // Held across the keyring's read and write, so that two quick switches are stored in their order.
    OperationGateHold hold(held);
    const bool enabled = encryptionEnabled;
    driver.setEncryptionEnabled(enabled);
    auto look = store->lookup(KeychainStore::UnlockPrompt::allowed);
    const KeychainStore::Lookup found = co_await look;
    if (!found.credentials)
        co_return;
    KeychainStore::CredentialMap stored = *found.credentials;
    stored[std::string(StorageDriver::encryptionKey)] = enabled ? "on" : "off";
    // A failed save is ignored: the switch still applies to this session, and the stored flag is only the
    // default of the next start.
    auto save = store->save(std::move(stored));
    co_await save;
}

void SyncController::setLaunchAtLogin(bool enabled)
{
    if (d->platform.loginItem) {
        try {
            d->platform.loginItem->setEnabled(enabled);
        } catch (const std::exception& failure) {
            d->lastErrorDetail = QString::fromUtf8(failure.what());
            appendToLogFile(std::string("Launch at login: ") + failure.what() + "\n");
        }
    }
    d->launchAtLogin = d->loginItemEnabled();
    Q_EMIT changed();
}

void SyncController::resetScreenshotShortcut()
{
    if (!d->platform.shortcut) {
        d->screenshotShortcutLabel = defaultShortcutLabel();
        Q_EMIT changed();
        return;
    }
    d->platform.shortcut->resetStored();
    installScreenshotHotkey();
}

QCoro::Task<> SyncController::reloadSettings()
{
    QPointer<SyncController> self(this);
    const std::shared_ptr<OperationGate> gate = d->gate;
    const bool acquired = co_await gate->acquire();
    if (!acquired)
        co_return;
    {
        OperationGateHold hold(gate);
        auto fetched = std::make_shared<std::optional<Allowlist>>();
        const StorageDriver* const settingsDriver = &d->driver;
        auto fetch = runOnPool(d->worker, [settingsDriver, fetched] { *fetched = settingsDriver->fetchAllowlist(); });
        const WorkerOutcome outcome = co_await fetch;
        const std::exception_ptr error = outcome.error;
        if (!self || d->shuttingDown)
            co_return;
        d->allowlist = error ? std::nullopt : *fetched;
    }
    d->launchAtLogin = d->loginItemEnabled();
    Q_EMIT changed();
}

// ---- Screenshots. ----

void SyncController::requestScreenshot()
{
    if (d->screenshotBusy || d->shuttingDown)
        return;
    d->screenshotBusy = true;
    takeScreenshot();
}

QCoro::Task<> SyncController::takeScreenshot()
{
    QPointer<SyncController> self(this);
    d->screenshotBusy = true;
    const std::shared_ptr<ScreenshotService> screenshot = d->platform.screenshot;
    // Every way out clears the busy flag, while there is still a controller to clear it on, and says so: what the
    // flow hid may come back.
    const auto finish = [&self] {
        if (!self)
            return;
        self->d->screenshotBusy = false;
        if (!self->d->shuttingDown)
            Q_EMIT self->screenshotEnded();
    };
    const auto fail = [&self, &finish](std::exception_ptr error) {
        if (self) {
            self->report(error);
            self->d->status = SyncStatus::error;
            Q_EMIT self->changed();
        }
        finish();
    };
    // A quit (or the controller's end) stops the flow at its next step.
    const auto stopped = [&self] { return !self || self->d->shuttingDown; };
    std::filesystem::path capture;
    // Ends the flow without sending anything: the capture goes with it.
    const auto drop = [&capture, &finish] {
        if (!capture.empty())
            removeIgnoringErrors(capture);
        finish();
    };
    if (!screenshot) {
        fail(std::make_exception_ptr(
            std::runtime_error("Screenshots need an X11 session: no screen capture is available here.")));
        co_return;
    }

    auto dismissed = screenshot->dismissMenuWindow();
    co_await dismissed;
    if (stopped()) {
        finish();
        co_return;
    }
    const QString application = screenshot->frontApplicationName();

    std::exception_ptr captureError;
    bool cancelled = false;
    try {
        auto captured = screenshot->capture();
        capture = co_await captured;
    } catch (const ScreenshotCaptureError& failure) {
        cancelled = failure.kind() == ScreenshotCaptureError::Kind::cancelled;
        captureError = std::current_exception();
    } catch (...) {
        captureError = std::current_exception();
    }
    if (cancelled || stopped()) {
        drop();
        co_return;
    }
    if (captureError) {
        fail(captureError);
        co_return;
    }

    auto asked = screenshot->askNote(capture);
    const std::optional<QString> note = co_await asked;
    if (!note || stopped()) {
        drop();
        co_return;
    }

    const std::string name = screenshotFileName(d->clock());
    // The user has sent it: from here on a quit must not lose it. Until the upload's turn comes, the shutdown
    // keeps it in the archive with its note (see shutdown()).
    d->captureAwaitingUpload = Private::SentCapture{capture, name, note->toStdString(), application.toStdString()};
    const std::shared_ptr<OperationGate> gate = d->gate;
    const bool acquired = co_await gate->acquire();
    if (!acquired || stopped()) {
        finish();
        co_return;
    }
    const Private::SentCapture sent = *std::exchange(d->captureAwaitingUpload, std::nullopt);
    std::exception_ptr uploadError;
    {
        OperationGateHold hold(gate);
        StorageDriver* const uploadDriver = &d->driver;
        auto upload = runOnPool(d->worker, [uploadDriver, sent] {
            // From the archive copy on, the capture lives there, kept with its note until its upload completes:
            // the temporary file (in memory) goes before the upload, which may fail or be cut short by a quit (the
            // next start sends it then). Without an archive copy it stays, the only one.
            const KeptScreenshot kept =
                uploadDriver->archiveScreenshotToSend(sent.file, sent.name, sent.note, sent.sourceApp);
            removeIgnoringErrors(sent.file);
            try {
                uploadDriver->sendKeptScreenshot(kept);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                // The failure is reported; the user decides whether to send it again.
                StorageDriver::forgetKeptScreenshot(kept.name);
                throw;
            }
        });
        const WorkerOutcome outcome = co_await upload;
        uploadError = outcome.error;
        if (stopped()) {
            finish();
            co_return;
        }
        if (!uploadError)
            d->publish();
    }
    if (uploadError)
        fail(uploadError);
    else
        finish();
}

// ---- Files to open. ----

void SyncController::openLogFile()
{
    const std::filesystem::path log = logFilePath();
    std::error_code ignored;
    if (d->platform.fileOpener && !log.empty() && std::filesystem::exists(log, ignored))
        d->platform.fileOpener->open(log);
}

namespace {

std::filesystem::path acknowledgementsPath(const std::optional<std::filesystem::path>& configured)
{
    return configured ? *configured : resourceFile("Acknowledgements.txt");
}

} // namespace

QString SyncController::acknowledgementsText() const
{
    QFile file(QString::fromStdString(acknowledgementsPath(d->acknowledgementsFile).string()));
    if (!file.open(QIODevice::ReadOnly))
        return acknowledgementsFallback;
    return QString::fromUtf8(file.readAll());
}

void SyncController::openAcknowledgements()
{
    if (!d->platform.fileOpener)
        return;
    // Where the application found them, else where an installation puts them, whether or not the file is there.
    std::filesystem::path file = acknowledgementsPath(d->acknowledgementsFile);
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored))
        file = installedResourceFile("Acknowledgements.txt");
    d->platform.fileOpener->open(file);
}

// ---- The Trash confirmation. ----

void SyncController::confirmPendingTrash(const QStringList& shown)
{
    d->runTrashConfirmation(shown);
}

QCoro::Task<> SyncController::Private::runTrashConfirmation(QStringList shown)
{
    QPointer<SyncController> self(q);
    const std::shared_ptr<OperationGate> held = gate;
    const bool acquired = co_await held->acquire();
    if (!acquired)
        co_return;
    OperationGateHold hold(held);
    if (const auto names = pendingTrashAsShown(shown)) {
        // A hundred moves to the Trash take their time: on the worker, not the thread that draws the menu.
        StorageDriver* const trashDriver = &driver;
        auto move = runOnPool(worker, [trashDriver, names = *names] { trashDriver->confirmPendingTrash(names); });
        const WorkerOutcome outcome = co_await move;
        if (!self || shuttingDown)
            co_return;
        if (outcome.error)
            q->report(outcome.error);
    }
    publish();
}

void SyncController::keepPendingTrashFiles(const QStringList& shown)
{
    d->withDriver([this, shown] {
        if (const auto names = d->pendingTrashAsShown(shown))
            d->driver.keepPendingTrash(*names);
        d->publish();
    });
}

} // namespace quandrel
