// The folder icon's apply and skip rules on a real folder, with the real GIO metadata store (gvfsd-metadata on a
// private session bus of this test), the appearance steered by the test, and the settings portal faked on that bus.

#include "app/desktop/StandInXdgOpen.h"
#include "app/menu/MenuTestSupport.h"

#include "Quandrel/app/desktop/FinderSidebar.h"
#include "Quandrel/app/desktop/GioFolderIconStore.h"
#include "Quandrel/app/desktop/PortalAppearance.h"
#include "Quandrel/core/crypto/Crypto.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/sync/controller/ResourceFiles.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QThread>

#include <gio/gio.h>
#include <sys/xattr.h>

#include <csignal>
#include <cstdio>

namespace quandrel::testing {
namespace {

// A session bus of this process's own, started (with the test's HOME, which gvfsd-metadata inherits) before
// anything reads DBUS_SESSION_BUS_ADDRESS, so no desktop service of the machine is reached. Empty when no
// dbus-daemon could be started.
const std::string& privateSessionBus()
{
    // Runs once per process, on the first call. Later calls return the same string, so a failed
    // start stays empty and is not tried again.
    static const std::string address = [] {
        testHome();
        // With --fork the daemon goes to the background and the command ends, so the pclose below
        // returns instead of waiting for as long as the bus lives. Address and process id both
        // arrive on standard output, one to a line, and are read in that order.
        FILE* daemon = ::popen("dbus-daemon --session --fork --nosyslog --print-address=1 --print-pid=1", "r");
        if (!daemon)
            return std::string();
        char line[512] = {};
        std::string found;
        long pid = 0;
        if (std::fgets(line, sizeof line, daemon))
            found = std::string(line).substr(0, std::string(line).find('\n'));
        if (std::fgets(line, sizeof line, daemon))
            pid = std::strtol(line, nullptr, 10);
        ::pclose(daemon);
        // strtol gives 0 for a line that is not a number. Such a value must not reach the kill
        // below, where 0 or a negative number addresses a whole process group instead of one
        // process.
        if (found.empty() || pid <= 0)
            return std::string();
        // Static because the atexit handler has to be a plain function pointer: its lambda can
        // capture nothing, but it may name a static.
        static const pid_t busPid = static_cast<pid_t>(pid);
        // The forked daemon would outlive the test process, so it is ended when the process exits
        // normally.
        std::atexit([] { ::kill(busPid, SIGTERM); });
        ::setenv("DBUS_SESSION_BUS_ADDRESS", found.c_str(), 1);
        return found;
    }();
    return address;
}

// An appearance that changes when a test says so. Assigning `dark` directly changes the answer
// silently, which suits the state before a sidebar exists; switchTo() also emits changed(), even
// when the value stays the same, and some tests use that to trigger a re-apply without a new
// appearance.
class SteeredAppearance : public AppearanceSource {
public:
    bool isDark() override { return dark; }
    void switchTo(bool isDark)
    {
        dark = isDark;
        Q_EMIT changed();
    }
    bool dark = false;
};

// The store with one failure the test can switch on.
class FailingStore : public GioFolderIconStore {
public:
    bool setCustomIcon(const std::filesystem::path& folder, const std::string& uri) override
    {
        // While failing, the real store is not touched, so customIcon() goes on reporting whatever
        // was there before.
        return !failing && GioFolderIconStore::setCustomIcon(folder, uri);
    }
    bool failing = false;
};

// Gives each test an empty folder, cleared settings and one lazily built sidebar, and looks at the
// results past the sidebar: the icon in the metadata store, the marks in the folder's extended
// attributes and in QSettings. The store and the appearance are shared with the sidebar, so a test
// can change them while it is in use.
class FinderSidebarTest : public ::testing::Test {
protected:
    FinderSidebarTest()
    {
        privateSessionBus();
        testApplication();
        // The tests of one process share their settings; a didApplyKey left by an earlier one
        // would change whether a foreign icon may be replaced.
        QSettings().clear();
        // A new path for every test: the metadata store keys its entries by path and outlives the folder.
        static int serial = 0;
        folder = testHome() / ("Quandrel-" + std::to_string(++serial));
        std::filesystem::create_directories(folder);
    }

    void SetUp() override
    {
        // Setting the attribute round-trips through gvfsd-metadata; without it there is nothing to test against.
        if (!probe()) {
            GTEST_SKIP() << "GIO metadata is unavailable (needs the gvfs and gvfs-daemons packages and a session bus)";
        }
    }

    // Writes an attribute and reads it back, because only the second step shows that the value was
    // kept. It uses a folder of its own, so the test's folder still starts without an icon; the
    // image named need not exist.
    bool probe()
    {
        const std::filesystem::path probe = testHome() / "probe";
        std::filesystem::create_directories(probe);
        GioFolderIconStore gio;
        return gio.setCustomIcon(probe, "file:///probe.svg") && gio.customIcon(probe) == "file:///probe.svg";
    }

    FinderSidebar& sidebar()
    {
        // Built on first use, so that a test can first set the appearance, make the store fail or
        // give the folder a foreign icon. The image lookup is left at its default here.
        if (!m_sidebar) {
            FinderSidebar::Seams seams;
            seams.store = store;
            seams.appearance = appearance;
            seams.reveal = [this](const std::filesystem::path& revealed) { reveals.push_back(revealed); };
            m_sidebar = std::make_unique<FinderSidebar>(std::move(seams));
        }
        return *m_sidebar;
    }

    static std::string iconUri(const char* resource)
    {
        // The comparison with the stored icon is by text, so the path has to be percent-encoded in
        // full.
        return QUrl::fromLocalFile(QString::fromStdString(resourceFile(resource).string()))
            .toString(QUrl::FullyEncoded)
            .toStdString();
    }
    static std::string light() { return iconUri("QuandrelFolderLight.svg"); }
    static std::string dark() { return iconUri("QuandrelFolderDark.svg"); }

    std::optional<std::string> icon() { return store->customIcon(folder); }
    std::optional<std::string> attribute(const char* name) { return FinderSidebar::readTextAttribute(folder, name); }
    static QVariant setting(const char* key) { return QSettings().value(QString::fromLatin1(key)); }

    void unsetIcon()
    {
        GFile* file = g_file_new_for_path(folder.c_str());
        // The invalid type with a null value removes the attribute. This goes straight to GIO, so
        // the sidebar hears nothing of it and its marks stay. Errors are not reported here; the
        // caller checks the icon where it matters.
        g_file_set_attribute(file, GioFolderIconStore::attribute, G_FILE_ATTRIBUTE_TYPE_INVALID, nullptr,
                             G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
        g_object_unref(file);
    }

    void switchAppearance(bool isDark)
    {
        appearance->switchTo(isDark);
        QCoreApplication::processEvents(); // the re-apply is queued on the main thread
    }

    std::filesystem::path folder;
    std::shared_ptr<FailingStore> store = std::make_shared<FailingStore>();
    std::shared_ptr<SteeredAppearance> appearance = std::make_shared<SteeredAppearance>();
    std::vector<std::filesystem::path> reveals;

private:
    // Declared last and so destroyed first, while `reveals`, which its reveal callback writes to,
    // still exists.
    std::unique_ptr<FinderSidebar> m_sidebar;
};

TEST_F(FinderSidebarTest, ANewFolderGetsTheIconItsMarksAndOneReveal)
{
    sidebar().install(folder);
    EXPECT_EQ(icon(), light());
    // The recorded hash is that of the icon's URI text, not of the image's bytes.
    const std::string hash = Crypto::sha256Hex(std::string_view(light()));
    EXPECT_EQ(attribute(FinderSidebar::stampAttribute), "quandrel-folder-1-light");
    EXPECT_EQ(attribute(FinderSidebar::hashAttribute), hash);
    EXPECT_EQ(setting(FinderSidebar::stampKey).toString(), QStringLiteral("quandrel-folder-1-light"));
    EXPECT_EQ(setting(FinderSidebar::hashKey).toString().toStdString(), hash);
    EXPECT_TRUE(setting(FinderSidebar::didApplyKey).toBool());
    EXPECT_EQ(reveals, std::vector<std::filesystem::path>{folder});

    // Later starts reveal nothing more.
    FinderSidebar again({store, appearance, [this](const auto& revealed) { reveals.push_back(revealed); }, {}});
    // A second sidebar over the same store, folder and settings stands for the next start of the
    // application; its reveals would land in the same list.
    again.install(folder);
    EXPECT_EQ(reveals.size(), 1u);
}

TEST_F(FinderSidebarTest, TheIconFollowsTheAppearance)
{
    appearance->dark = true;
    sidebar().install(folder);
    EXPECT_EQ(icon(), dark());
    switchAppearance(false);
    EXPECT_EQ(icon(), light());
    EXPECT_EQ(attribute(FinderSidebar::stampAttribute), "quandrel-folder-1-light");
    switchAppearance(true);
    EXPECT_EQ(icon(), dark());
    EXPECT_EQ(attribute(FinderSidebar::stampAttribute), "quandrel-folder-1-dark");
    EXPECT_EQ(setting(FinderSidebar::stampKey).toString(), QStringLiteral("quandrel-folder-1-dark"));
}

TEST_F(FinderSidebarTest, AnIconTheUserSetStays)
{
    sidebar().install(folder);
    ASSERT_TRUE(store->setCustomIcon(folder, "file:///home/user/Pictures/mine.png"));
    // The folder still carries the stamp from install(), but the icon's URI no longer matches the
    // recorded hash, so the stamp alone cannot decide.
    EXPECT_FALSE(sidebar().needsFolderIcon(folder));
    switchAppearance(true);
    sidebar().install(folder);
    EXPECT_EQ(icon(), "file:///home/user/Pictures/mine.png");

    // With the attributes stripped, the settings still know the hash of our icon.
    ::removexattr(folder.c_str(), FinderSidebar::stampAttribute);
    ::removexattr(folder.c_str(), FinderSidebar::hashAttribute);
    sidebar().applyFolderIcon(folder);
    EXPECT_EQ(icon(), "file:///home/user/Pictures/mine.png");
}

TEST_F(FinderSidebarTest, StrippedAttributesFallBackToTheSettings)
{
    sidebar().install(folder);
    ::removexattr(folder.c_str(), FinderSidebar::stampAttribute);
    ::removexattr(folder.c_str(), FinderSidebar::hashAttribute);
    EXPECT_FALSE(sidebar().needsFolderIcon(folder)); // the settings' stamp is the current one
    // The light stamp is now out of date, and with the attributes gone only the settings' hash can
    // show that the present icon is ours and may be replaced.
    switchAppearance(true);
    EXPECT_EQ(icon(), dark());
}

TEST_F(FinderSidebarTest, AnIconThisApplicationNeverAppliedStays)
{
    ASSERT_TRUE(store->setCustomIcon(folder, "file:///usr/share/icons/theirs.svg"));
    sidebar().install(folder);
    EXPECT_EQ(icon(), "file:///usr/share/icons/theirs.svg");
    EXPECT_FALSE(attribute(FinderSidebar::stampAttribute).has_value());

    // A foreign stamp counts as none: then only an earlier apply of ours allows replacing.
    ::setxattr(folder.c_str(), FinderSidebar::stampAttribute, "other-1", 7, 0);
    // install() left the foreign icon alone and so recorded no earlier apply. The next two lines
    // change just that flag, with icon and stamp as they are, and the answer turns around.
    EXPECT_FALSE(sidebar().needsFolderIcon(folder));
    QSettings().setValue(QString::fromLatin1(FinderSidebar::didApplyKey), true);
    EXPECT_TRUE(sidebar().needsFolderIcon(folder));
}

TEST_F(FinderSidebarTest, ARemovedIconIsAppliedAgain)
{
    sidebar().install(folder);
    unsetIcon();
    ASSERT_FALSE(icon().has_value());
    EXPECT_TRUE(sidebar().needsFolderIcon(folder));
    switchAppearance(false); // a change that keeps the stamp still finds the icon gone
    EXPECT_EQ(icon(), light());
}

TEST_F(FinderSidebarTest, AFailedApplyWritesNoMarks)
{
    store->failing = true;
    sidebar().install(folder);
    EXPECT_FALSE(icon().has_value());
    EXPECT_FALSE(attribute(FinderSidebar::stampAttribute).has_value());
    // An invalid value means that the key was not written at all, which is stricter than finding
    // false.
    EXPECT_FALSE(setting(FinderSidebar::didApplyKey).isValid());
    // The next change tries again.
    store->failing = false;
    // The appearance was light already; the signal alone brings the retry, for the folder given to
    // the install() that failed.
    switchAppearance(false);
    EXPECT_EQ(icon(), light());

    // A missing folder gets nothing, and no image means no icon.
    const std::filesystem::path missing = testHome() / "missing";
    sidebar().applyFolderIcon(missing);
    EXPECT_FALSE(std::filesystem::exists(missing));
    FinderSidebar imageless({store, appearance, [](const auto&) {}, [](std::string_view) {
                                 return std::filesystem::path("/nonexistent/icon.svg");
                             }});
    // The retry above left the light icon in place, which would hide whether the imageless sidebar
    // set one.
    unsetIcon();
    imageless.applyFolderIcon(folder);
    EXPECT_FALSE(icon().has_value());
}

// The settings portal, answering on the private bus from a thread of its own (the appearance reads it blocking).
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    uint scheme = 1;
public Q_SLOTS:
    QDBusVariant Read(const QString& settingsNamespace, const QString& key)
    {
        if (settingsNamespace != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme"))
            return QDBusVariant(QVariant());
        // The reply's variant holds another variant, which holds the number: the doubly wrapped
        // form that heads the cases of OnlySchemeOneIsDark.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme)));
    }
};

TEST(PortalAppearanceTest, ReadsTheColorSchemeAndFollowsItsChanges)
{
    privateSessionBus();
    testApplication();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        GTEST_SKIP() << "no session bus";

    // Without a portal the desktop is light.
    EXPECT_FALSE(PortalAppearance(bus).isDark());

    QThread thread;
    thread.start();
    auto* portal = new FakePortal;
    portal->moveToThread(&thread);
    // A second connection to the same bus, so that the portal has a bus name of its own and the
    // reader's calls travel through the daemon, as they would to another process.
    QDBusConnection service = QDBusConnection::connectToBus(QString::fromStdString(privateSessionBus()), "portal");
    // The object is registered before the service name is claimed, so whoever finds the name also
    // finds the object.
    ASSERT_TRUE(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    PortalAppearance appearance(bus);
    EXPECT_TRUE(appearance.isDark());

    QSignalSpy changed(&appearance, &AppearanceSource::changed);
    const auto announce = [&](const QString& settingsNamespace, uint scheme) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << settingsNamespace << QStringLiteral("color-scheme") << QVariant::fromValue(QDBusVariant(scheme));
        service.send(signal);
    };
    announce(QStringLiteral("org.gnome.desktop.interface"), 0); // another namespace: ignored
    announce(QStringLiteral("org.freedesktop.appearance"), 2);  // 2 prefers light
    ASSERT_TRUE(changed.wait(5000));
    EXPECT_EQ(changed.count(), 1);
    // The fake portal's own scheme is still 1, so a fresh Read would say dark; light can only have
    // come with the signal.
    EXPECT_FALSE(appearance.isDark());

    service.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    QDBusConnection::disconnectFromBus("portal");
    // The portal lives in the other thread, so its deletion is queued there, before the thread is
    // told to quit. The wait is needed because a QThread must not be destroyed while it runs.
    QMetaObject::invokeMethod(portal, &QObject::deleteLater);
    thread.quit();
    thread.wait();
}

// A session bus where no file manager offers ShowItems, and nothing that xdg-open could start either: a fresh
// machine without a desktop.
TEST(RevealInFinderTest, WithNothingToShowTheFolderTheLogSaysSoOnceAndTheTerminalNothing)
{
    ASSERT_FALSE(privateSessionBus().empty()) << "no dbus-daemon could be started";
    testApplication();
    // The space in the name makes the two forms differ: xdg-open is given %20, while the log shows
    // the plain path.
    const std::filesystem::path folder = testHome() / "Quandrel reveal";
    std::filesystem::create_directories(folder);
    std::filesystem::remove(logFilePath());
    StandInXdgOpen xdgOpen(3);
    const CapturedStderr terminal;

    FinderSidebar::revealInFinder(folder);
    ASSERT_TRUE(QTest::qWaitFor([] { return readFile(logFilePath()).find("Could not open") != std::string::npos; },
                                20000));
    EXPECT_EQ(readFile(xdgOpen.opened()),
              QUrl::fromLocalFile(QString::fromStdString(folder.string())).toEncoded().toStdString() + "\n")
        << "the folder itself was opened once ShowItems went unanswered";
    // The whole log is compared, so a second line would fail the test too; that is why the log was
    // removed first.
    EXPECT_EQ(readFile(logFilePath()),
              "Could not open " + folder.string() +
                  ": no application on this computer opened it (xdg-open exited with status 3)\n");
    EXPECT_EQ(terminal.text(), "");
}

TEST(PortalAppearanceTest, OnlySchemeOneIsDark)
{
    // The number counts in all three wrappings, two variants deep, one deep and bare, while other
    // numbers, text and an empty value mean light.
    const std::pair<QVariant, bool> cases[] = {
        {QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(1u)))), true},
        {QVariant::fromValue(QDBusVariant(1u)), true},
        {QVariant(1u), true},
        {QVariant(0u), false},
        {QVariant(2u), false},
        {QVariant(QStringLiteral("dark")), false},
        {QVariant(), false},
    };
    for (const auto& [value, dark] : cases)
        EXPECT_EQ(PortalAppearance::isDarkScheme(value), dark) << value.typeName();
}

} // namespace
} // namespace quandrel::testing

#include "FinderSidebarTest.moc"
