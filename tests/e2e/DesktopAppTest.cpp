// The real `quandrel` executable on a real X display: inside the session of tests/e2e/desktop-session (a private
// D-Bus session bus, an unlocked GNOME keyring, Xvfb, openbox and trayer), in a HOME of each test's own, against
// the S3 gateway of the storage tests with a bucket of each test's own. The bot's side is played through the
// project's own S3 client; windows are looked at through xcb, the keyring through libsecret.
//
// Every test starts its own instance and ends it, so the instances never meet on the session bus.

#include "e2e/ChildProcess.h"
#include "e2e/X11Display.h"
#include "support/S3Gateway.h"
#include "support/ScratchBucket.h"
#include "support/TlsTestServer.h"
#include "sync/Fixtures.h"

#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/storage/S3Client.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quandrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::X11Display;

using TextMap = std::map<std::string, std::string>;

constexpr const char* applicationId = "app.quandrel.mac";
constexpr const char* deviceId = "e2e-device";
constexpr const char* deviceSecret = "e2e-device-secret";

// Polls `condition` until it holds or `timeout` has passed; true when it held.
bool eventually(std::chrono::milliseconds timeout, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::optional<std::string> readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string tail(const std::string& text, std::size_t bytes = 3000) {
    return text.size() > bytes ? "…" + text.substr(text.size() - bytes) : text;
}

// Relative path → size of every regular file below `root`.
std::map<std::string, std::uintmax_t> filesBelow(const fs::path& root) {
    std::map<std::string, std::uintmax_t> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // The application may replace a file meanwhile (a state file's temporary copy goes when it is renamed):
        // what is gone by the time it is looked at is left out, and names are made without asking the disk.
        std::error_code gone;
        const bool regular = it->is_regular_file(gone);
        if (!regular && !it->is_symlink(gone)) {
            continue;
        }
        const std::uintmax_t size = regular ? it->file_size(gone) : 0;
        if (!gone) {
            files[it->path().lexically_relative(root).string()] = size;
        }
    }
    return files;
}

// Bytes the process has sent over its open TCP connections, as the kernel counts them (ss -i's bytes_sent).
std::optional<std::uint64_t> bytesSentOverTcp(pid_t pid) {
    std::unique_ptr<FILE, decltype(&::pclose)> ss(::popen("ss -tinpH 2>/dev/null", "r"), &::pclose);
    if (!ss) {
        return std::nullopt;
    }
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    std::uint64_t total = 0;
    bool ours = false;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, ss.get()) != nullptr) {
        const std::string line = buffer;
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            ours = line.find(owner) != std::string::npos; // a socket's line; its counters follow on the next
        } else if (ours) {
            const auto found = line.find("bytes_sent:");
            if (found != std::string::npos) {
                total += std::stoull(line.substr(found + 11));
            }
        }
    }
    return total;
}

// Ended: no such process, or one that only waits to be reaped.
bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return true;
    }
    const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat").value_or("");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool sessionBusNameHasOwner(const std::string& name) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        g_clear_error(&error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// The credential item as any Secret Service client finds it: by its attributes, whatever schema name it carries.
const SecretSchema* credentialAttributes() {
    static const SecretSchema* const schema =
        secret_schema_new("app.quandrel.mac.e2e", SECRET_SCHEMA_DONT_MATCH_NAME, "service",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

std::optional<std::string> storedCredentials() {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(credentialAttributes(), nullptr, &error, "service", applicationId,
                                                "account", "credentials", nullptr);
    if (error != nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("reading the keyring failed: " + message);
    }
    if (secret == nullptr) {
        return std::nullopt;
    }
    std::string text = secret;
    secret_password_free(secret);
    return text;
}

void clearStoredCredentials() {
    GError* error = nullptr;
    secret_password_clear_sync(credentialAttributes(), nullptr, &error, "service", applicationId, "account",
                               "credentials", nullptr);
    if (error != nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("clearing the keyring failed: " + message);
    }
}

class DesktopApp : public ::testing::Test {
protected:
    void SetUp() override {
        const char* program = std::getenv("QUANDREL_E2E_APP");
        if (program == nullptr || *program == '\0' || std::getenv("DISPLAY") == nullptr) {
            GTEST_SKIP() << "run through ctest -L e2e, or: tests/e2e/desktop-session env QUANDREL_E2E_APP=BUILD/"
                            "Quandrel/app/quandrel BUILD/tests/e2e/e2e_DesktopAppTest";
        }
        m_program = program;
        m_gateway = testing::s3GatewayFromEnvironment();
        ASSERT_TRUE(m_gateway) << "QUANDREL_S3_ENV is unset: desktop-session or the s3gateway fixture sets it";

        m_home = std::make_unique<testing::TempDir>();
        for (const char* folder : {".local/share", ".config", ".cache", "tmp"}) {
            fs::create_directories(home() / folder);
        }
        fs::create_directories(home() / "run");
        fs::permissions(home() / "run", fs::perms::owner_all);

        m_bucket = std::make_unique<testing::ScratchBucket>(*m_gateway, "quandrel-desktop-");
        bot = &m_bucket->client();

        // The keyring outlives the tests of one session; a pairing stored by an earlier one must not pair this one.
        clearStoredCredentials();
        m_display = std::make_unique<X11Display>();
    }

    void TearDown() override {
        if (app) {
            const bool wasRunning = app->running();
            const auto ending = app->stop();
            if (HasFailure()) {
                std::cout << "---- quandrel " << (wasRunning ? "was running; stopped, " : "") << ending.describe()
                          << "; its output:\n"
                          << app->outputTail() << "\n---- ~/.quandrel/quandrel.log:\n"
                          << tail(readText(home() / ".quandrel/quandrel.log").value_or("(none)")) << "\n";
            }
        }
        bot = nullptr;
        m_bucket.reset();
        if (m_home) {
            clearStoredCredentials();
        }
    }

    fs::path home() const { return m_home->path(); }
    fs::path local(const std::string& relative) const { return home() / "Quandrel" / relative; }

    // The session's environment with this test's HOME and XDG folders; nothing of the tests' own settings.
    std::vector<std::string> environment() const {
        const std::map<std::string, std::string> own = {
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / ".config").string()},
            {"XDG_DATA_HOME", (home() / ".local/share").string()},
            {"XDG_CACHE_HOME", (home() / ".cache").string()},
            {"XDG_RUNTIME_DIR", (home() / "run").string()},
            {"TMPDIR", (home() / "tmp").string()},
        };
        std::vector<std::string> entries;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (!own.contains(name) && !name.starts_with("QUANDREL_") && !name.starts_with("GTEST_") &&
                name != "QT_QPA_PLATFORM") {
                entries.push_back(text);
            }
        }
        for (const auto& [name, value] : own) {
            entries.push_back(name + "=" + value);
        }
        return entries;
    }

    TextMap credentials() const {
        return {{"QUANDREL_ENDPOINT", m_gateway->endpoint},
                {"QUANDREL_ACCESS_KEY", m_gateway->accessKey},
                {"QUANDREL_SECRET_KEY", m_gateway->secretKey},
                {"QUANDREL_BUCKET", m_bucket->name()},
                {"QUANDREL_DEVICE_ID", deviceId},
                {"QUANDREL_DEVICE_SECRET", deviceSecret},
                {"QUANDREL_DEVICE_LABEL", "E2E Desktop"},
                {"QUANDREL_ENCRYPTION", "off"}};
    }

    void writeMacEnv(const TextMap& values) const {
        std::string text;
        for (const auto& [key, value] : values) {
            text += key + "=" + value + "\n";
        }
        writeText(home() / ".quandrel/mac.env", text);
    }
    void writeMacEnv() const { writeMacEnv(credentials()); }

    // Starts the instance under test; `prefix` runs it through another program (which must exec it).
    void startApp(std::vector<std::string> prefix = {}) {
        prefix.push_back(m_program);
        app = std::make_unique<ChildProcess>(prefix, environment(), home() / "quandrel.out");
    }

    // A second `quandrel ARGS…`, run to its end; its ending, or a failure when it still runs after 30 s.
    ChildProcess::Ending launchAgain(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{m_program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ChildProcess second(command, environment(), home() / "second.out");
        auto ending = second.waitFor(30s);
        if (!ending) {
            ADD_FAILURE() << "the second quandrel still runs after 30 s; its output:\n" << second.outputTail();
            return second.stop();
        }
        EXPECT_EQ(ending->exitCode, 0) << "the second quandrel " << ending->describe() << "; its output:\n"
                                       << second.outputTail();
        return *ending;
    }

    // The windows of the instance under test inside trayer's panel.
    std::vector<X11Display::Window> embeddedIcons() const {
        std::vector<X11Display::Window> icons;
        for (auto panel : m_display->windowsOfClass("trayer")) {
            for (auto window : m_display->descendants(panel)) {
                if (m_display->processId(window) == static_cast<std::uint32_t>(app->pid()) &&
                    m_display->viewable(window)) {
                    icons.push_back(window);
                }
            }
        }
        return icons;
    }

    // What the X server shows, for failure messages: the tray, trayer's windows and the instance's own.
    std::string describeWindows() const {
        std::ostringstream text;
        auto owner = m_display->systemTrayOwner();
        text << "tray selection owner: " << (owner ? m_display->describe(*owner) : "none") << "\n";
        for (auto panel : m_display->windowsOfClass("trayer")) {
            text << "trayer panel " << m_display->describe(panel) << "\n";
            for (auto window : m_display->descendants(panel)) {
                text << "    " << m_display->describe(window) << "\n";
            }
        }
        for (auto window : m_display->descendants(m_display->root())) {
            if (m_display->processId(window) == static_cast<std::uint32_t>(app->pid())) {
                text << "window of quandrel: " << m_display->describe(window) << "\n";
            }
        }
        return text.str();
    }

    // The instance's top-level windows titled `title`, the tray icon's aside: the viewable ones, or with `shown`
    // false every one, mapped or not (a window made twice counts before the window manager has mapped it). Qt
    // follows a window's own title with " — " and the application's display name on X11 ("Quandrel Settings —
    // Quandrel").
    std::vector<X11Display::Window> windowsTitled(const std::string& title, bool shown = true) const {
        const auto icons = embeddedIcons();
        std::vector<X11Display::Window> found;
        for (auto window : m_display->descendants(m_display->root())) {
            const std::string name = m_display->title(window);
            if (m_display->processId(window) == static_cast<std::uint32_t>(app->pid()) &&
                (!shown || m_display->viewable(window)) && (name == title || name == title + " — Quandrel") &&
                std::find(icons.begin(), icons.end(), window) == icons.end()) {
                found.push_back(window);
            }
        }
        return found;
    }

    // Waits until the instance shows exactly `windows` titled `title`; fails saying what it shows instead.
    void waitForWindows(const std::string& title, const std::vector<X11Display::Window>& windows,
                        const std::string& after) {
        std::vector<X11Display::Window> found;
        EXPECT_TRUE(eventually(30s, [&] { return (found = windowsTitled(title)) == windows; }))
            << found.size() << " windows titled " << title << " instead of " << windows.size() << " " << after << "\n"
            << describeWindows();
    }

    // The menu window, opened the way a second plain launch does: it activates the running instance, which opens
    // the menu or keeps it open. The caller waits first until the menu is not closing; its geometry.
    std::optional<X11Display::Geometry> openMenu() {
        launchAgain({});
        std::vector<X11Display::Window> menus;
        if (!eventually(30s, [&] { return (menus = windowsTitled("Quandrel")).size() == 1; })) {
            ADD_FAILURE() << "the menu window did not open on a second launch; " << menus.size()
                          << " windows titled Quandrel\n"
                          << describeWindows();
            return std::nullopt;
        }
        return m_display->geometry(menus.front());
    }

    // Closes the menu window when it is open, or about to close, and waits until it is gone: after a request that
    // opened another window it may close by itself or stay open, and a second launch must not meet it closing.
    // Escape goes to the menu while it has the keyboard, else to a window that ignores it.
    void closeMenu(const std::string& after) {
        ASSERT_NO_FATAL_FAILURE(xdotool("key Escape"));
        std::vector<X11Display::Window> menus;
        ASSERT_TRUE(eventually(30s, [&] { return (menus = windowsTitled("Quandrel")).empty(); }))
            << "the menu window is still open after Escape, " << after << "\n"
            << describeWindows();
    }

    // Minimises `window` through the window manager and waits until it is no longer shown.
    void minimise(X11Display::Window window) {
        ASSERT_NO_FATAL_FAILURE(xdotool("windowminimize " + std::to_string(window)));
        ASSERT_TRUE(eventually(30s, [&] { return !m_display->viewable(window); }))
            << "window " << window << " is still shown after windowminimize\n"
            << describeWindows();
    }

    // A click or keys as a user's, through the X server's test extension; they go where the pointer or focus is.
    static void xdotool(const std::string& arguments) {
        const std::string command = "xdotool " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command << " failed";
    }

    // Waits for the instance's tray icon inside trayer and for its name on the session bus.
    void waitUntilUp() {
        ASSERT_TRUE(eventually(10s, [&] { return m_display->systemTrayOwner().has_value(); }))
            << "trayer never took the tray selection\n"
            << describeWindows();
        ASSERT_TRUE(eventually(15s, [&] { return !app->running() || !embeddedIcons().empty(); }) && app->running())
            << "no window of quandrel (pid " << app->pid() << ") was embedded in the tray within 15 s"
            << (app->running() ? "" : "; it ended early") << "\n"
            << describeWindows();
        ASSERT_TRUE(eventually(10s, [&] { return sessionBusNameHasOwner(applicationId); }))
            << "nobody owns " << applicationId << " on the session bus";
    }

    std::optional<std::string> object(const std::string& key) const {
        for (const S3Object& listed : bot->listObjects(key)) {
            if (listed.key == key) {
                return toString(bot->get(key).data);
            }
        }
        return std::nullopt;
    }

    std::string bucketListing() const {
        std::string text;
        for (const S3Object& listed : bot->listObjects("")) {
            text += "  " + listed.key + " (" + std::to_string(listed.size) + " bytes)\n";
        }
        return text.empty() ? "  (empty)\n" : text;
    }

    // Waits for the object `key` with `content`; fails saying what the bucket holds.
    void expectObjectSoon(const std::string& key, const std::string& content, std::chrono::milliseconds timeout) {
        EXPECT_TRUE(eventually(timeout, [&] { return object(key) == content; }))
            << key << " did not reach the bucket with its content within "
            << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s; the bucket holds:\n"
            << bucketListing() << "and " << key << " reads " << object(key).value_or("(absent)");
    }

    // Waits for ~/Quandrel/`relative` with `content`; fails saying what the folder holds.
    void expectLocalFileSoon(const std::string& relative, const std::string& content,
                             std::chrono::milliseconds timeout) {
        EXPECT_TRUE(eventually(timeout, [&] { return readText(local(relative)) == content; }))
            << "~/Quandrel/" << relative << " did not arrive with its content within "
            << std::chrono::duration_cast<std::chrono::seconds>(timeout).count() << " s; it reads "
            << readText(local(relative)).value_or("(absent)") << "; ~/Quandrel holds:\n"
            << describeFiles(home() / "Quandrel");
    }

    static std::string describeFiles(const fs::path& root) {
        std::string text;
        for (const auto& [name, size] : filesBelow(root)) {
            text += "  " + name + " (" + std::to_string(size) + " bytes)\n";
        }
        return text.empty() ? "  (nothing)\n" : text;
    }

    const std::string& program() const { return m_program; }

    S3Client* bot = nullptr;
    std::unique_ptr<ChildProcess> app;

private:
    std::string m_program;
    std::optional<testing::S3Gateway> m_gateway;
    std::unique_ptr<testing::TempDir> m_home;
    std::unique_ptr<testing::ScratchBucket> m_bucket;
    std::unique_ptr<X11Display> m_display;
};

TEST_F(DesktopApp, TheTrayIconIsEmbeddedAndFilesTravelBothWays) {
    writeMacEnv();
    startApp();
    ASSERT_NO_FATAL_FAILURE(waitUntilUp());

    const std::string note = "for the bot, " + Crypto::hex(Crypto::randomBytes(4));
    writeText(local("inbox/e2e note.txt"), note);
    expectObjectSoon("inbox/e2e note.txt", note, 30s);

    // The bot's answer comes down with a later pass: the 20-second timer's at the latest.
    const std::string result = "the bot's answer, " + Crypto::hex(Crypto::randomBytes(4));
    bot->put("outbox/result.txt", toBytes(result));
    expectLocalFileSoon("outbox/result.txt", result, 45s);
    EXPECT_TRUE(app->running());

    // The first start shows the folder; this session has nothing that could (no file manager, no browser): one
    // line in the program log says so, and nothing reaches the terminal.
    const fs::path programLog = home() / ".quandrel/quandrel.log";
    const std::string unshown = "Could not open " + (home() / "Quandrel").string() + ": ";
    const auto unshownLines = [&] {
        const std::string log = readText(programLog).value_or("");
        std::size_t count = 0;
        for (auto at = log.find(unshown); at != std::string::npos; at = log.find(unshown, at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(eventually(30s, [&] { return unshownLines() > 0; }))
        << "no line about the folder that could not be shown in ~/.quandrel/quandrel.log; it reads:\n"
        << readText(programLog).value_or("(none)");
    EXPECT_EQ(unshownLines(), 1u);
    EXPECT_EQ(app->outputTail().find("xdg-open"), std::string::npos) << app->outputTail();
}

// Without a session bus no start can find another over D-Bus; the first one's lock in ~/.quandrel keeps a second
// from running a second engine on the same folder and state.
TEST_F(DesktopApp, WithoutASessionBusASecondStartSaysQuandrelIsRunningAndEnds) {
    // A bus address where none listens: no bus, and none that libdbus could start by itself for the display.
    const std::vector<std::string> noBus = {"env",
                                            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home() / "no-bus").string()};
    const auto startedAlone = [&] {
        return eventually(30s, [&] { return !app->running() || !embeddedIcons().empty(); }) && app->running();
    };
    startApp(noBus);
    ASSERT_TRUE(startedAlone()) << "the first start without a bus shows no tray icon; its output:\n"
                                << app->outputTail() << "\n"
                                << describeWindows();

    std::vector<std::string> second = noBus;
    second.push_back(program());
    const auto began = std::chrono::steady_clock::now();
    ChildProcess again(second, environment(), home() / "second.out");
    const auto ending = again.waitFor(60s);
    std::cout << "the second start without a bus ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
    ASSERT_TRUE(ending) << "the second start still runs after 60 s; its output:\n" << again.outputTail();
    EXPECT_EQ(ending->exitCode, 1) << ending->describe();
    EXPECT_NE(again.outputTail().find("Quandrel is already running"), std::string::npos) << again.outputTail();
    EXPECT_TRUE(app->running()) << "the first start ended: " << app->outputTail();

    // A crashed instance's lock goes with it: the next start runs.
    app->signal(SIGKILL);
    ASSERT_TRUE(app->waitFor(30s)) << "the first start outlived SIGKILL";
    startApp(noBus);
    EXPECT_TRUE(startedAlone()) << "a start after the holder was killed shows no tray icon; its output:\n"
                                << app->outputTail();
}

TEST_F(DesktopApp, SettingsAndDetailsEachOpenOneWindowThatASecondRequestBringsBack) {
    // A wrong secret key: every pass fails, and the menu shows the error with its "Details…" row.
    auto wrongKey = credentials();
    wrongKey["QUANDREL_SECRET_KEY"] = "not-the-gateway-secret";
    writeMacEnv(wrongKey);
    startApp();
    ASSERT_NO_FATAL_FAILURE(waitUntilUp());
    const fs::path programLog = home() / ".quandrel/quandrel.log";
    // The gateway refuses the signature with 403, and the pass's error lands in the program log.
    ASSERT_TRUE(eventually(30s, [&] { return readText(programLog).value_or("").find("403") != std::string::npos; }))
        << "no refused pass in ~/.quandrel/quandrel.log within 30 s; it reads:\n"
        << readText(programLog).value_or("(none)");

    // Settings…: its key while the menu has the keyboard.
    const auto settingsRequest = [&] {
        ASSERT_TRUE(openMenu());
        xdotool("key ctrl+comma");
    };
    ASSERT_NO_FATAL_FAILURE(settingsRequest());
    std::vector<X11Display::Window> settings;
    ASSERT_TRUE(eventually(30s, [&] { return (settings = windowsTitled("Quandrel Settings")).size() == 1; }))
        << settings.size() << " windows titled Quandrel Settings after Ctrl+, in the menu\n"
        << describeWindows();
    ASSERT_NO_FATAL_FAILURE(closeMenu("after the Settings window opened"));
    // Out of sight, so that the second request has something to show: it brings back the same window.
    ASSERT_NO_FATAL_FAILURE(minimise(settings.front()));
    ASSERT_NO_FATAL_FAILURE(settingsRequest());
    waitForWindows("Quandrel Settings", settings, "after a second Ctrl+,");
    EXPECT_EQ(windowsTitled("Quandrel Settings", false), settings) << "a second Settings window was made";
    ASSERT_NO_FATAL_FAILURE(closeMenu("after the Settings window came back"));

    // Details…: a click on its row. The row's place depends on fonts and wrapping, so the click walks down the
    // menu from its top (past the header, the hint and the error text, which ignore clicks) until the log opens.
    // Each click is given a second; a late answer is caught below, where the second click on the row found here
    // must bring the log back.
    auto menu = openMenu();
    ASSERT_TRUE(menu);
    const int column = menu->x + 40;
    std::optional<int> rowOffset;
    for (int offset = 2; offset < menu->height && !rowOffset; offset += 6) {
        ASSERT_NO_FATAL_FAILURE(
            xdotool("mousemove " + std::to_string(column) + " " + std::to_string(menu->y + offset) + " click 1"));
        if (eventually(1s, [&] { return !windowsTitled("Quandrel Log").empty(); })) {
            rowOffset = offset;
        }
        ASSERT_FALSE(!rowOffset && windowsTitled("Quandrel").empty())
            << "the menu closed on a click " << offset << " px below its top before any window titled Quandrel Log "
            << "opened\n"
            << describeWindows();
    }
    ASSERT_TRUE(rowOffset) << "no click down the menu (" << menu->width << "x" << menu->height << " at " << menu->x
                           << "," << menu->y << ") opened a window titled Quandrel Log\n"
                           << describeWindows();
    std::vector<X11Display::Window> logs;
    ASSERT_TRUE(eventually(30s, [&] { return (logs = windowsTitled("Quandrel Log")).size() == 1; }))
        << logs.size() << " windows titled Quandrel Log after a click on Details…\n"
        << describeWindows();
    ASSERT_NO_FATAL_FAILURE(closeMenu("after the log window opened"));

    ASSERT_NO_FATAL_FAILURE(minimise(logs.front()));
    menu = openMenu();
    ASSERT_TRUE(menu);
    ASSERT_NO_FATAL_FAILURE(
        xdotool("mousemove " + std::to_string(menu->x + 40) + " " + std::to_string(menu->y + *rowOffset) + " click 1"));
    waitForWindows("Quandrel Log", logs, "after a second click on Details…");
    EXPECT_EQ(windowsTitled("Quandrel Log", false), logs) << "a second log window was made";
    EXPECT_EQ(windowsTitled("Quandrel Settings", false), settings) << describeWindows();
    EXPECT_TRUE(app->running());
}

TEST_F(DesktopApp, ASecondLaunchWithAFileHandsItToTheRunningInstance) {
    writeMacEnv();
    startApp();
    ASSERT_NO_FATAL_FAILURE(waitUntilUp());

    const fs::path source = home() / "Documents/quarterly report.txt";
    const std::string content = "figures " + Crypto::hex(Crypto::randomBytes(4));
    writeText(source, content);
    launchAgain({source.string()});

    EXPECT_TRUE(app->running()) << "the first instance ended: " << app->outputTail();
    expectLocalFileSoon("inbox/quarterly report.txt", content, 20s);
    EXPECT_EQ(readText(source), content) << "the file handed over is a copy; the original stays";
    expectObjectSoon("inbox/quarterly report.txt", content, 30s);
}

TEST_F(DesktopApp, APairingLinkHandedToASecondLaunchPairsTheRunningInstance) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the instance runs in a mount namespace of its own where the test's "
                        "certificate authority and host name are part of the system's";
    }
    const std::string host = "bot.quandrel.test";
    const std::string id = "e2e-" + Crypto::hex(Crypto::randomBytes(4));
    const std::string code = "Q7XK-" + Crypto::hex(Crypto::randomBytes(2));
    const Bytes salt = Crypto::randomBytes(16);
    const Bytes iv = Crypto::randomBytes(12);
    auto expected = credentials();
    expected["QUANDREL_ACCOUNT_ID"] = "acct-e2e";
    expected["QUANDREL_CRYPT_PASSWORD"] = "";
    expected["QUANDREL_CRYPT_PASSWORD2"] = "";
    const nlohmann::json plain = {{"accountId", expected["QUANDREL_ACCOUNT_ID"]},
                                  {"bucket", expected["QUANDREL_BUCKET"]},
                                  {"endpoint", expected["QUANDREL_ENDPOINT"]},
                                  {"deviceId", expected["QUANDREL_DEVICE_ID"]},
                                  {"deviceSecret", expected["QUANDREL_DEVICE_SECRET"]},
                                  {"deviceLabel", expected["QUANDREL_DEVICE_LABEL"]},
                                  {"accessKeyId", expected["QUANDREL_ACCESS_KEY"]},
                                  {"secretAccessKey", expected["QUANDREL_SECRET_KEY"]},
                                  {"encryption", false}};
    // The code as the bot shows it; the key comes from its normalised form (upper case, letters and digits).
    std::string normalised;
    for (char c : code) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            normalised += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    const Bytes key = Crypto::pbkdf2Sha256(asBytes(normalised), salt, 210000, 32);
    const Bytes sealed = Crypto::seal(Crypto::Aead::aes256Gcm, key, iv, asBytes(plain.dump()));
    const std::string record = nlohmann::json{
        {"v", 1},
        {"id", id},
        {"createdAt", "2026-01-01T00:00:00Z"},
        {"expiresAt", "2099-01-01T00:00:00Z"},
        {"salt", Crypto::hex(salt)},
        {"iv", Crypto::hex(iv)},
        {"ciphertext",
         Crypto::hex(sealed)}}.dump();
    // The bot's host on the standard HTTPS port of a loopback address of its own, picked at random so that no
    // other server on the machine (another run of this test included) is in the way.
    const Bytes pick = Crypto::randomBytes(2);
    const std::string address = "127.77." + std::to_string(1 + pick[0] % 254) + "." + std::to_string(1 + pick[1] % 254);
    testing::TlsTestServer pairingHost(
        [&](const std::string& head) {
            return head.starts_with("GET /pair?id=" + id + " ") ? testing::TlsTestServer::httpResponse(200, record)
                                                                : testing::TlsTestServer::httpResponse(404);
        },
        host, address, 443);

    // The system as the instance sees it: the distribution's certificate authorities plus the test's, and the
    // bot's host name on that address. Only the instance's mount namespace sees these files.
    const fs::path trust = home() / "system";
    writeText(trust / "ca-certificates.crt", readText("/etc/ssl/certs/ca-certificates.crt").value_or("") + "\n" +
                                                 readText(pairingHost.caFile()).value());
    writeText(trust / "hosts", "127.0.0.1 localhost\n::1 localhost\n" + address + " " + host + "\n");

    const std::string result = "waiting for the pairing, " + Crypto::hex(Crypto::randomBytes(4));
    bot->put("outbox/after pairing.txt", toBytes(result));

    startApp({"unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
              "mount --bind \"$1\" /etc/ssl/certs/ca-certificates.crt && mount --bind \"$2\" /etc/hosts && "
              "shift 2 && exec \"$@\"",
              "sh", (trust / "ca-certificates.crt").string(), (trust / "hosts").string()});
    ASSERT_NO_FATAL_FAILURE(waitUntilUp());
    ASSERT_EQ(storedCredentials(), std::nullopt);

    launchAgain({"quandrel://pair?h=" + host + "&i=" + id + "&c=" + code});

    EXPECT_TRUE(eventually(30s, [] { return storedCredentials().has_value(); }))
        << "no credentials in the keyring 30 s after the link was handed over; the pairing host saw "
        << pairingHost.requests().size() << " request(s)";
    if (auto stored = storedCredentials()) {
        EXPECT_EQ(nlohmann::json::parse(*stored).get<TextMap>(), expected);
    }
    const auto requests = pairingHost.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with("GET /pair?id=" + id + " HTTP/1.1\r\n")) << requests[0];

    // Paired, it syncs: the bot's result that waited in the bucket comes down.
    expectLocalFileSoon("outbox/after pairing.txt", result, 30s);
    // The credentials live in the keyring only.
    for (const auto& [name, size] : filesBelow(home() / ".quandrel")) {
        EXPECT_EQ(readText(home() / ".quandrel" / name).value_or("").find(expected["QUANDREL_SECRET_KEY"]),
                  std::string::npos)
            << "~/.quandrel/" << name << " holds the secret key";
    }
}

TEST_F(DesktopApp, SigtermDuringALargeUploadEndsItWithinTwoSecondsLeavingNothingPartial) {
    writeMacEnv();
    startApp();
    ASSERT_NO_FATAL_FAILURE(waitUntilUp());
    // A first pass has run once a small file is up and the state is saved.
    writeText(local("inbox/probe.txt"), "probe");
    expectObjectSoon("inbox/probe.txt", "probe", 30s);
    // The pass saves its records and then its activity: both are there before the picture is taken.
    ASSERT_TRUE(eventually(10s, [&] {
        return fs::exists(home() / ".quandrel/sync-state.json") && fs::exists(home() / ".quandrel/activity.json");
    })) << "no ~/.quandrel/sync-state.json and activity.json after the first pass; ~/.quandrel holds:\n"
        << describeFiles(home() / ".quandrel");
    const auto quandrelBefore = filesBelow(home() / "Quandrel");
    const auto stateBefore = filesBelow(home() / ".quandrel");

    // 300 MiB of varied bytes, made beside the folder and moved in whole, as a download or a save would.
    constexpr std::size_t size = 300u << 20;
    const fs::path staged = home() / "big.bin";
    Crypto::Sha256Stream digest;
    {
        std::ofstream file(staged, std::ios::binary);
        Bytes block = Crypto::randomBytes(1 << 20);
        for (std::size_t written = 0; written < size; written += block.size()) {
            block[0] = static_cast<std::uint8_t>(written >> 20);
            block[1] = static_cast<std::uint8_t>(written >> 28);
            file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
            digest.update(block);
        }
        ASSERT_TRUE(file.flush());
    }
    const std::string expectedDigest = digest.finishHex();
    const auto before = bytesSentOverTcp(app->pid());
    ASSERT_TRUE(before) << "cannot run ss to watch the upload";
    fs::rename(staged, local("inbox/big.bin"));

    // Under way: the instance has sent at least two multipart parts' worth of bytes to the gateway.
    const auto sentSince = [&] { return bytesSentOverTcp(app->pid()).value_or(*before) - *before; };
    constexpr std::uint64_t underWay = 16u << 20;
    ASSERT_TRUE(eventually(60s, [&] { return sentSince() >= underWay; }))
        << "the upload of inbox/big.bin did not get under way within 60 s: the instance sent " << sentSince()
        << " bytes";

    const std::uint64_t sent = sentSince();
    const auto signalled = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    const auto ending = app->waitFor(10s);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(ending) << "quandrel still runs 10 s after SIGTERM";
    EXPECT_LE(took, 2.0) << "quandrel took " << took << " s to end after SIGTERM";
    EXPECT_EQ(ending->exitCode, 0) << "quandrel " << ending->describe() << " on SIGTERM";
    std::cout << "quandrel ended " << took << " s after SIGTERM, " << ending->describe() << ", signalled after "
              << (sent >> 20) << " MiB of the upload had been sent\n";

    // Nothing appeared but the moved file, whole, and perhaps the program log; the state files still read.
    for (const auto& [name, size] : filesBelow(home() / "Quandrel")) {
        if (name == "inbox/big.bin") {
            EXPECT_EQ(size, 300u << 20);
            Crypto::Sha256Stream check;
            std::ifstream file(local(name), std::ios::binary);
            std::vector<char> buffer(1 << 20);
            while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || file.gcount() > 0) {
                check.update(ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                                      static_cast<std::size_t>(file.gcount())));
            }
            EXPECT_EQ(check.finishHex(), expectedDigest) << "inbox/big.bin changed";
        } else {
            EXPECT_TRUE(quandrelBefore.contains(name)) << "~/Quandrel/" << name << " (" << size << " bytes) is new";
        }
    }
    for (const auto& [name, size] : filesBelow(home() / ".quandrel")) {
        EXPECT_TRUE(stateBefore.contains(name) || name == "quandrel.log")
            << "~/.quandrel/" << name << " (" << size << " bytes) is new";
        if (name.ends_with(".json")) {
            EXPECT_TRUE(nlohmann::json::accept(readText(home() / ".quandrel" / name).value_or("")))
                << "~/.quandrel/" << name << " does not read as JSON";
        }
    }
    // No partial object either: the upload is either complete or absent.
    for (const S3Object& listed : bot->listObjects("inbox/big")) {
        EXPECT_EQ(listed.size, static_cast<std::int64_t>(size)) << listed.key << " is in the bucket, but partial";
    }
}

TEST_F(DesktopApp, SigtermDuringARegionSelectionEndsTheCaptureToolAndTheApplication) {
    // A stand-in for maim, found first on the PATH: it waits for a selection that never comes, like a user who
    // walked away from it.
    const fs::path bin = home() / "bin";
    const fs::path pidFile = home() / "capture-tool.pid";
    writeText(bin / "maim", "#!/bin/sh\necho $$ > '" + pidFile.string() + ".new'\nmv '" + pidFile.string() +
                                ".new' '" + pidFile.string() + "'\nexec sleep 600\n");
    fs::permissions(bin / "maim", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    writeMacEnv();
    startApp({"env", "PATH=" + bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")});
    ASSERT_NO_FATAL_FAILURE(waitUntilUp());

    // The global shortcut starts the flow; it is pressed again until the grab has reached the X server.
    bool selecting = false;
    for (int attempt = 0; attempt < 15 && !selecting; ++attempt) {
        xdotool("key ctrl+shift+4");
        selecting = eventually(2s, [&] { return fs::exists(pidFile); });
    }
    ASSERT_TRUE(selecting) << "the screenshot shortcut never started the capture tool";
    const pid_t tool = std::stoi(readText(pidFile).value_or("0"));
    ASSERT_GT(tool, 0);

    const auto signalled = std::chrono::steady_clock::now();
    app->signal(SIGTERM);
    const auto ending = app->waitFor(20s);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(ending) << "quandrel still runs 20 s after SIGTERM while its capture tool waits";
    EXPECT_EQ(ending->exitCode, 0) << "quandrel " << ending->describe() << " on SIGTERM";
    std::cout << "quandrel ended " << took << " s after SIGTERM during a region selection\n";

    // The tool went with it: killed and reaped, not left behind waiting for a selection.
    EXPECT_TRUE(eventually(10s, [&] { return processGone(tool); }))
        << "the capture tool (pid " << tool << ") still runs after quandrel ended";
    EXPECT_EQ(describeFiles(home() / "run/QuandrelCapture"), "  (nothing)\n");
}

} // namespace
} // namespace quandrel
