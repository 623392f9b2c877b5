// Not a Google benchmark: how long the controller's thread, which in the application is the GUI thread, is kept
// from its event loop while the controller works or the menu window shows what it published, and how long
// quitting takes. A 50 ms timer (5 ms for the review list, whose turns are short) runs on that thread throughout;
// the longest lateness of its ticks is the longest stall a user could have seen. scripts/bench-app
// runs it inside the desktop session of the end-to-end tests (a keyring on the session bus, a local S3 gateway),
// with a throwaway HOME.
//
//   ControllerStall SCENARIO ENVFILE WORKDIR
//
// SCENARIO is one of
//   keyring   start with a stored pairing while the keyring answers only after 5 s
//   import    take a 1 GiB file into the inbox, until it is uploaded
//   offline   ten passes against an endpoint that refuses connections
//   trash     "Move to Trash" of 100 results the bot removed
//   quit      quit while the pass reads a 3 GiB inbox file
//   review-300, review-1000
//             with the menu window open, a pass publishes that many items held in the bucket's quarantine; then
//             the next pass publishes them again with one item's reason changed
// and prints "SCENARIO stall-ms N" (and "quit seconds S" for quit; "SCENARIO first stall-ms N" and "SCENARIO
// republish stall-ms N" for the review list); exits 1 when the scenario does not reach its end state.

#include "Quandrel/app/menu/MenuBarExtraWindow.h"
#include "Quandrel/app/menu/ReviewRow.h"
#include "Quandrel/app/menu/ReviewSection.h"
#include "Quandrel/core/net/CancellationToken.h"
#include "Quandrel/sync/controller/SyncController.h"
#include "Quandrel/sync/desktop/KeychainStore.h"
#include "Quandrel/sync/state/MacEnv.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace quandrel;

namespace {

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "ControllerStall: %s\n", text.c_str());
    std::exit(1);
}

// The longest lateness of a timer of `period` milliseconds on this thread since the last reset.
class StallMeter {
public:
    explicit StallMeter(int period = 50) : m_period(period) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(period);
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_longest = std::max(m_longest, m_sinceTick.restart() - m_period); });
    }
    void reset() {
        m_longest = 0;
        m_sinceTick.start();
        m_timer.start();
    }
    // Counts the stall still under way too, so a thread that is stuck when the scenario ends is not missed.
    qint64 longest() const { return std::max(m_longest, m_sinceTick.elapsed() - m_period); }

private:
    qint64 m_period;
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

// Runs the event loop until `done` holds; false after `limit`.
bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.elapsed() > std::chrono::milliseconds(limit).count())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

StorageDriver::CredentialMap readCredentials(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        fail("cannot read " + file.string());
    auto credentials = MacEnv::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    credentials["QUANDREL_DEVICE_ID"] = "bench-device";
    credentials["QUANDREL_DEVICE_SECRET"] = "bench-device-secret";
    credentials["QUANDREL_ENCRYPTION"] = "off";
    return credentials;
}

void writeMacEnv(const StorageDriver::CredentialMap& credentials) {
    const fs::path folder = fs::path(qEnvironmentVariable("HOME").toStdString()) / ".quandrel";
    fs::create_directories(folder);
    std::ofstream out(folder / "mac.env", std::ios::binary | std::ios::trunc);
    for (const auto& [key, value] : credentials)
        out << key << '=' << value << '\n';
}

void writeFile(const fs::path& file, std::int64_t size, bool sparse) {
    fs::create_directories(file.parent_path());
    if (sparse) {
        std::ofstream(file, std::ios::binary | std::ios::trunc).close();
        fs::resize_file(file, static_cast<std::uintmax_t>(size));
        return;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 2654435761U) >> 13);
    for (std::int64_t written = 0; written < size; written += static_cast<std::int64_t>(block.size())) {
        block[0] = static_cast<char>(written >> 20); // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Bytes this process has read through read(2) and its kin, page cache included.
std::int64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

bool passEnded(const SyncController& controller) {
    return controller.status() != SyncStatus::syncing && !controller.driverBusy();
}

void startPaired(SyncController& controller, const StorageDriver::CredentialMap& credentials) {
    writeMacEnv(credentials);
    controller.start();
    if (!runUntil([&] { return controller.paired() && controller.lastSync() && passEnded(controller); },
                  std::chrono::seconds(120)))
        fail("the first pass did not end");
}

void print(const std::string& scenario, const StallMeter& meter) {
    std::printf("%s stall-ms %lld\n", scenario.c_str(), static_cast<long long>(meter.longest()));
}

// Runs the event loop for `time`: what a publish left queued (showing rows, layout, painting) stalls too.
void runFor(std::chrono::milliseconds time) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < time.count())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
}

// A reason of a kind the menu has no text of its own for, so it shows the message: two lines at the menu's width.
std::string reasonDocument(const std::string& message) {
    return R"({"code":"scanner_hold","message":")" + message + R"("})";
}

ByteView bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The section shows the controller's list, every row in order. Asked between the turns being measured, it counts
// the rows before it builds the list to compare them with.
bool showsAll(const ReviewSection& section, const SyncController& controller, int count) {
    const QList<ReviewRow*> rows = section.rows();
    if (rows.size() != count || !passEnded(controller))
        return false;
    const std::vector<ReviewItem> items = controller.reviewItems();
    if (items.size() != static_cast<std::size_t>(count))
        return false;
    for (std::size_t index = 0; index < items.size(); ++index) {
        if (rows[static_cast<qsizetype>(index)]->item() != items[index])
            return false;
    }
    return true;
}

// The menu window open while a pass publishes `count` quarantined items, then while the next pass publishes them
// again with the first item's reason changed.
void review(const std::string& scenario, int count, SyncController& controller,
            const StorageDriver::CredentialMap& credentials) {
    startPaired(controller, credentials);
    const S3Client client = controller.driver().makeClient();
    for (int index = 0; index < count; ++index) {
        char name[64];
        std::snprintf(name, sizeof name, "quarantine/held-%04d-from-the-scanner.pdf", index);
        client.put(name, bytesOf("held"));
        // Reasons differ from row to row, as messages do: no row can take its text layout from another.
        const std::string reason = reasonDocument("Held by the scanner: the macros in document " +
                                                  std::to_string(index) + " could not be checked");
        client.put(std::string(name) + ".reason.json", bytesOf(reason));
    }

    ReviewSection* section = nullptr;
    MenuHooks hooks;
    hooks.makeReviewSection = [&](QWidget* parent) {
        section = new ReviewSection(controller, {}, parent);
        return section;
    };
    MenuBarExtraWindow window(controller, std::move(hooks));
    window.openAt(QRect(1000, 0, 24, 24));
    if (!runUntil([&] { return window.windowHandle() && window.windowHandle()->isExposed(); },
                  std::chrono::seconds(10)))
        fail("the menu window did not show");

    StallMeter meter(5);
    meter.reset();
    controller.syncNow();
    const auto shown = [&] { return showsAll(*section, controller, count); };
    if (!runUntil(shown, std::chrono::seconds(120)))
        fail("the menu did not show the " + std::to_string(count) + " held items");
    runFor(std::chrono::seconds(1));
    print(scenario + " first", meter);

    const std::string secondReason =
        reasonDocument("Held by the scanner: checked again, the macros are still unreadable");
    client.put("quarantine/held-0000-from-the-scanner.pdf.reason.json", bytesOf(secondReason));
    meter.reset();
    controller.syncNow();
    const auto changed = [&] {
        return section->rows().first()->item().reason.contains(QStringLiteral("checked again")) &&
               showsAll(*section, controller, count);
    };
    if (!runUntil(changed, std::chrono::seconds(120)))
        fail("the menu did not show the changed item");
    runFor(std::chrono::seconds(1));
    print(scenario + " republish", meter);
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    if (argc != 4)
        fail("usage: ControllerStall keyring|import|offline|trash|quit|review-300|review-1000 ENVFILE WORKDIR");
    const std::string scenario = argv[1];
    const StorageDriver::CredentialMap credentials = readCredentials(argv[2]);
    const fs::path work = argv[3];
    fs::create_directories(work);

    StallMeter meter;
    SyncController controller(ControllerPlatform{});

    if (scenario == "keyring") {
        KeychainStore::save(credentials);
        const uint keyring =
            QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.freedesktop.secrets")).value();
        if (keyring == 0)
            fail("no secret service on the session bus");
        ::kill(static_cast<pid_t>(keyring), SIGSTOP);
        std::thread wake([keyring] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            ::kill(static_cast<pid_t>(keyring), SIGCONT);
        });
        meter.reset();
        controller.start();
        const bool paired =
            runUntil([&] { return controller.paired() && controller.lastSync(); }, std::chrono::seconds(60));
        wake.join();
        print("keyring", meter);
        if (!paired)
            fail("the controller did not pair once the keyring answered");
    } else if (scenario == "import") {
        startPaired(controller, credentials);
        const fs::path source = work / "import-1GiB.bin";
        writeFile(source, std::int64_t{1} << 30, false);
        const fs::path imported = controller.folder() / "inbox" / source.filename();
        const QDateTime before = *controller.lastSync();
        meter.reset();
        controller.sendToInbox({QUrl::fromLocalFile(QString::fromStdString(source.string()))});
        const bool uploaded = runUntil(
            [&] {
                std::error_code ignored;
                return fs::file_size(imported, ignored) == (std::uintmax_t{1} << 30) && controller.lastSync() &&
                       *controller.lastSync() > before && passEnded(controller);
            },
            std::chrono::seconds(600));
        print("import", meter);
        if (!uploaded)
            fail("the 1 GiB file was not imported and uploaded");
    } else if (scenario == "offline") {
        StorageDriver::CredentialMap offline = credentials;
        offline["QUANDREL_ENDPOINT"] = "http://127.0.0.1:9"; // discard: nothing listens on loopback
        writeMacEnv(offline);
        meter.reset();
        controller.start();
        for (int pass = 0; pass < 10; ++pass) {
            if (pass > 0)
                controller.syncNow();
            if (!runUntil([&] { return controller.status() == SyncStatus::offline && passEnded(controller); },
                          std::chrono::seconds(120)))
                fail("an offline pass did not end offline");
        }
        print("offline", meter);
    } else if (scenario == "trash") {
        for (int index = 0; index < 100; ++index)
            writeFile(controller.folder() / "outbox" / ("result-" + std::to_string(index) + ".txt"), 4096, false);
        startPaired(controller, credentials);
        const S3Client client = controller.driver().makeClient();
        for (int index = 0; index < 100; ++index)
            client.request("DELETE", "outbox/result-" + std::to_string(index) + ".txt");
        controller.syncNow();
        if (!runUntil([&] { return controller.pendingTrash().size() == 100 && passEnded(controller); },
                      std::chrono::seconds(120)))
            fail("the 100 removed results were not held for confirmation");
        meter.reset();
        controller.confirmPendingTrash(controller.pendingTrash());
        const bool moved = runUntil([&] { return controller.pendingTrash().isEmpty() && !controller.driverBusy(); },
                                    std::chrono::seconds(120));
        print("trash", meter);
        if (!moved)
            fail("the 100 results did not go to the Trash");
    } else if (scenario == "quit") {
        startPaired(controller, credentials);
        writeFile(controller.folder() / "inbox" / "scan-3GiB.bin", std::int64_t{3} << 30, true);
        const std::int64_t readBefore = bytesRead();
        controller.syncNow();
        if (!runUntil([&] { return bytesRead() - readBefore > (std::int64_t{256} << 20); }, std::chrono::seconds(60)))
            fail("the pass did not start reading the 3 GiB file");
        QElapsedTimer quitting;
        quitting.start();
        controller.shutdown();
        std::printf("quit seconds %.3f\n", static_cast<double>(quitting.nsecsElapsed()) / 1e9);
    } else if (scenario == "review-300" || scenario == "review-1000") {
        review(scenario, std::stoi(scenario.substr(std::string("review-").size())), controller, credentials);
    } else {
        fail("unknown scenario " + scenario);
    }
    return 0;
}
