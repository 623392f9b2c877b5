#pragma once

// A controller on the real storage driver over the in-memory bucket, with fakes for every platform seam, a
// clock the test sets, and a HOME of its own for every test. The process gets one QCoreApplication; tests
// drive its event loop with QTest.

#include "support/InMemoryS3.h"
#include "sync/DriverFixture.h"
#include "sync/Fixtures.h"

#include "Quandrel/sync/controller/SyncController.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quandrel::testing {

inline QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "controller-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* const instance = new QCoreApplication(argc, argv);
    return *instance;
}

class FakeFolderIcon : public FolderIconService {
public:
    void install(const std::filesystem::path& folder) override { installed.push_back(folder); }
    std::vector<std::filesystem::path> installed;
};

class FakeDropTarget : public DropTargetService {
public:
    void install(std::function<void(const QList<QUrl>&)> newHandler) override
    {
        ++installs;
        handler = std::move(newHandler);
    }
    int installs = 0;
    std::function<void(const QList<QUrl>&)> handler;
};

class FakeLoginItem : public LoginItemService {
public:
    bool isEnabled() const override { return enabled; }
    void setEnabled(bool value) override
    {
        if (failure)
            throw std::runtime_error(*failure);
        // A registration that waits for the user's approval reads back as off.
        enabled = value && !needsApproval;
    }
    bool enabled = false;
    bool needsApproval = false;
    std::optional<std::string> failure;
};

class FakeFileOpener : public FileOpenerService {
public:
    void open(const std::filesystem::path& file) override { opened.push_back(file); }
    std::vector<std::filesystem::path> opened;
};

class FakeShortcut : public ScreenshotShortcutService {
public:
    void registerShortcut(std::function<void()> newHandler) override
    {
        ++registrations;
        handler = std::move(newHandler);
    }
    void resetStored() override
    {
        ++resets;
        label = QStringLiteral("Ctrl+Shift+4");
    }
    QString storedLabel() const override { return label; }
    int registrations = 0;
    int resets = 0;
    QString label = QStringLiteral("Alt+Super+S");
    std::function<void()> handler;
};

// Scripted screen steps: the capture copies `captureContent` to a fresh file or throws `captureFailure`; the
// note is `note`.
class FakeScreenshot : public ScreenshotService {
public:
    explicit FakeScreenshot(std::filesystem::path folder) : m_folder(std::move(folder))
    {
        std::filesystem::create_directories(m_folder);
    }
    QCoro::Task<> dismissMenuWindow() override
    {
        ++dismissals;
        co_return;
    }
    QString frontApplicationName() override { return QStringLiteral("Editor"); }
    QCoro::Task<std::filesystem::path> capture() override
    {
        ++captures;
        if (captureFailure)
            std::rethrow_exception(captureFailure);
        const auto file = m_folder / ("capture-" + std::to_string(captures) + ".png");
        writeFile(file, "PNG bytes " + std::to_string(captures));
        lastCapture = file;
        co_return file;
    }
    QCoro::Task<std::optional<QString>> askNote(std::filesystem::path capture) override
    {
        asked.push_back(capture);
        // g++ 12 moves a member named in co_return: the answer goes out as a copy, so the next flow gets it too.
        std::optional<QString> answer = note;
        co_return answer;
    }
    void cancel() override { ++cancels; }
    void removeLeftovers() override { ++leftoverSweeps; }

    int dismissals = 0;
    int captures = 0;
    std::exception_ptr captureFailure;
    std::optional<QString> note = QStringLiteral("look at this");
    std::filesystem::path lastCapture;
    std::vector<std::filesystem::path> asked;
    int cancels = 0;
    int leftoverSweeps = 0;

private:
    std::filesystem::path m_folder;
};

// Answers the question before a link replaces the pairing, and remembers what it was asked.
class FakeConfirmation : public ConfirmationService {
public:
    QCoro::Task<bool> confirmNewPairing(QString host, QString bucket) override
    {
        asked.emplace_back(host, bucket);
        co_return answer;
    }
    std::vector<std::pair<QString, QString>> asked;
    bool answer = false;
};

// A keyring in memory that answers on the main thread. While lookups are held, a lookup reads the stored map at
// once and answers only when released, with what it read: by then that may be out of date, as with a keyring that
// is slow to answer.
class FakeKeyring : public KeyringService {
public:
    QCoro::Task<KeychainStore::Lookup> lookup(KeychainStore::UnlockPrompt) override
    {
        KeychainStore::Lookup answer{KeychainStore::Lookup::Outcome::answered, stored};
        if (m_holding)
            co_await Held{this};
        co_return answer;
    }
    QCoro::Task<WorkerOutcome> save(KeychainStore::CredentialMap credentials) override
    {
        stored = std::move(credentials);
        ++saves;
        co_return WorkerOutcome{};
    }

    void holdLookups() { m_holding = true; }
    void releaseLookups()
    {
        m_holding = false;
        for (const std::coroutine_handle<> lookup : std::exchange(m_held, {}))
            lookup.resume();
    }
    std::size_t heldLookups() const { return m_held.size(); }

    std::optional<KeychainStore::CredentialMap> stored;
    int saves = 0;

private:
    struct Held {
        FakeKeyring* keyring;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> lookup) { keyring->m_held.push_back(lookup); }
        void await_resume() const noexcept {}
    };
    bool m_holding = false;
    std::vector<std::coroutine_handle<>> m_held;
};

// Holds requests inside the bucket until the test lets them go: the worker thread blocks in the hook while
// the main thread looks at the controller.
class RequestLatch {
public:
    // Blocks the calling (worker) thread until release().
    void block()
    {
        std::unique_lock lock(m_mutex);
        ++m_blocked;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    int blocked() const
    {
        std::lock_guard lock(m_mutex);
        return m_blocked;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_blocked = 0;
    bool m_released = false;
};

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest()
    {
        application();
        std::filesystem::create_directories(home() / ".local/share");
        m_oldHome = std::getenv("HOME");
        ::setenv("HOME", home().c_str(), 1);
        QSettings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel")).clear();
        platform.folderIcon = folderIcon;
        platform.dropTarget = dropTarget;
        platform.loginItem = loginItem;
        platform.fileOpener = fileOpener;
        platform.shortcut = shortcut;
        platform.screenshot = screenshot;
    }
    ~ControllerTest() override
    {
        if (m_controller)
            m_controller.reset();
        ::setenv("HOME", m_oldHome.c_str(), 1);
    }

    SyncController::Options options()
    {
        SyncController::Options result;
        result.root = root();
        result.driver.client = seamsFor(bucket);
        result.driver.client.cancellation = cancellation;
        result.driver.clock = [this] { return driverTime(); };
        result.driver.trash = trash;
        result.clock = [this] { return controllerTime(); };
        result.acknowledgementsFile = home() / "Acknowledgements.txt";
        return result;
    }

    SyncController& controller()
    {
        if (!m_controller) {
            SyncController::Options made = options();
            if (adjustOptions)
                adjustOptions(made);
            m_controller = std::make_unique<SyncController>(platform, std::move(made));
        }
        return *m_controller;
    }
    // What a test changes in the options of every controller that controller() makes.
    std::function<void(SyncController::Options&)> adjustOptions;
    void destroyController() { m_controller.reset(); }
    bool hasController() const { return m_controller != nullptr; }

    // Credentials in ~/.quandrel/mac.env, which the start-up loads (no keyring runs in these tests).
    void writeMacEnv(const StorageDriver::CredentialMap& credentials = pairedCredentials())
    {
        std::string text;
        for (const auto& [key, value] : credentials)
            text += key + "=" + value + "\n";
        writeFile(stateFolder() / "mac.env", text);
    }
    // Starts and waits until the credentials are read (off the main thread); a paired start's first pass is
    // then running.
    SyncController& startAndLoad()
    {
        controller().start();
        EXPECT_TRUE(waitFor([this] { return !controller().driverBusy() || controller().paired(); }));
        return controller();
    }
    SyncController& startPaired()
    {
        writeMacEnv();
        controller().start();
        EXPECT_TRUE(waitFor([this] { return controller().paired(); }));
        return controller();
    }

    // Runs the event loop until `done` holds; false after `timeout`.
    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 10'000)
    {
        return QTest::qWaitFor(done, timeoutMs);
    }
    // Until no driver operation runs or waits and no pass shows.
    bool waitIdle(int timeoutMs = 10'000)
    {
        return waitFor([this] { return !controller().driverBusy() && controller().status() != SyncStatus::syncing; },
                       timeoutMs);
    }

    // Passes that reached the bucket: each lists the inbox once.
    int passesSeen() const
    {
        int count = 0;
        for (const auto& request : bucket->requests()) {
            const auto prefix = request.query.find("prefix");
            if (request.method == "GET" && !request.key && prefix != request.query.end() && prefix->second == "inbox/")
                ++count;
        }
        return count;
    }

    // Requests that `which` selects wait inside the bucket until `latch` is released, then go on or end in `then`.
    void holdRequests(RequestLatch& latch, std::function<bool(const InMemoryS3::Request&)> which,
                      std::optional<InMemoryS3::Fault> then = std::nullopt)
    {
        bucket->setFaultHook([&latch, which = std::move(which), then](const InMemoryS3::Request& request) {
            std::optional<InMemoryS3::Fault> fault;
            if (which(request)) {
                latch.block();
                fault = then;
            }
            return fault;
        });
    }

    QTimer* syncTimer() { return controller().findChild<QTimer*>(QStringLiteral("syncTimer")); }

    std::chrono::system_clock::time_point driverTime() const
    {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(m_driverMs.load()));
    }
    std::chrono::system_clock::time_point controllerTime() const
    {
        return std::chrono::system_clock::time_point(std::chrono::milliseconds(m_controllerMs.load()));
    }
    void setControllerTime(std::chrono::system_clock::time_point time)
    {
        m_controllerMs = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    }
    void setControllerSecondsAfterDriver(double seconds)
    {
        m_controllerMs = m_driverMs.load() + static_cast<std::int64_t>(seconds * 1000);
    }

    std::filesystem::path home() const { return m_home.path() / "home"; }
    std::filesystem::path root() const { return home() / "Quandrel"; }
    std::filesystem::path stateFolder() const { return home() / ".quandrel"; }
    std::filesystem::path file(std::string_view folder, std::string_view name) const { return root() / folder / name; }
    QUrl fileUrl(const std::filesystem::path& path) const { return QUrl::fromLocalFile(QString::fromStdString(path)); }

    TempDir m_home;
    std::shared_ptr<InMemoryS3> bucket = std::make_shared<InMemoryS3>();
    std::shared_ptr<CancellationToken> cancellation = std::make_shared<CancellationToken>();
    std::shared_ptr<RecordingTrash> trash = std::make_shared<RecordingTrash>(m_home.path() / "trash");
    std::shared_ptr<FakeFolderIcon> folderIcon = std::make_shared<FakeFolderIcon>();
    std::shared_ptr<FakeDropTarget> dropTarget = std::make_shared<FakeDropTarget>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeFileOpener> fileOpener = std::make_shared<FakeFileOpener>();
    std::shared_ptr<FakeShortcut> shortcut = std::make_shared<FakeShortcut>();
    std::shared_ptr<FakeScreenshot> screenshot = std::make_shared<FakeScreenshot>(m_home.path() / "captures");
    ControllerPlatform platform;

private:
    std::string m_oldHome;
    std::atomic<std::int64_t> m_driverMs{1'772'355'907'000}; // 2026-03-01T09:05:07Z
    std::atomic<std::int64_t> m_controllerMs{1'772'355'907'000};
    std::unique_ptr<SyncController> m_controller;
};

} // namespace quandrel::testing
