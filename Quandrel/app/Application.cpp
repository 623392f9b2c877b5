#include "Quandrel/app/Application.h"

#include "Quandrel/app/desktop/DesktopFileOpener.h"
#include "Quandrel/app/desktop/FinderSidebar.h"
#include "Quandrel/app/desktop/LoginItem.h"
#include "Quandrel/app/instance/AppDelegate.h"
#include "Quandrel/app/instance/CommandLine.h"
#include "Quandrel/app/instance/InstanceBus.h"
#include "Quandrel/app/instance/InstanceLock.h"
#include "Quandrel/app/instance/QuitSignals.h"
#include "Quandrel/app/menu/MenuBarExtraWindow.h"
#include "Quandrel/app/menu/MenuBarGlyph.h"
#include "Quandrel/app/menu/MenuBarView.h"
#include "Quandrel/app/menu/MenuHooks.h"
#include "Quandrel/app/menu/ReviewSection.h"
#include "Quandrel/app/pairing/PairingConfirm.h"
#include "Quandrel/app/pairing/PairingView.h"
#include "Quandrel/app/tray/TrayColours.h"
#include "Quandrel/app/tray/TrayDropTarget.h"
#include "Quandrel/app/tray/TrayShell.h"
#include "Quandrel/app/windows/LogWindow.h"
#include "Quandrel/app/windows/SettingsWindow.h"
#include "Quandrel/app/windows/WindowRegistry.h"
#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/core/wording/StatusCopy.h"
#include "Quandrel/screenshot/ScreenshotHotkey.h"
#include "Quandrel/screenshot/ScreenshotShortcutSection.h"
#include "Quandrel/screenshot/X11ScreenshotService.h"
#include "Quandrel/sync/controller/ResourceFiles.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QIcon>
#include <QPointer>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <tuple>

namespace quandrel {

namespace {

const QString applicationId = QStringLiteral("app.quandrel.mac");

bool hasDisplay()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

void say(const QString& text)
{
    std::cerr << text.toStdString() << '\n';
    appendToLogFile(text.toStdString() + "\n");
}

// The second start's part: hand the request over, report what was left out. Exit status 0 when everything given
// reached the running instance.
int forwardToRunningInstance(QDBusConnection bus, const LaunchRequest& request)
{
    if (request.uris.isEmpty() && request.rejected > 0)
        return 1;
    const QString failure = InstanceBus::forward(bus, request);
    if (!failure.isEmpty()) {
        std::cerr << "quandrel: could not reach the running Quandrel: " << failure.toStdString() << '\n';
        return 1;
    }
    return request.rejected > 0 ? 1 : 0;
}

// Arguments that are neither a quandrel link nor an existing file. The texts stay unprinted: one may be a
// pasted pairing token.
void reportRejected(const LaunchRequest& request)
{
    if (request.rejected == 0)
        return;
    std::cerr << "quandrel: " << request.rejected
              << (request.rejected == 1 ? " argument is" : " arguments are")
              << " neither a quandrel link nor an existing file; left out.\n";
}

} // namespace

// Everything the first start runs, in the order it is built; torn down in reverse.
struct Application::Instance {
    QPointer<SyncController> controller;
    std::unique_ptr<AppDelegate> delegate;
    std::unique_ptr<SyncController> ownedController;
    std::unique_ptr<WindowRegistry> windows;
    std::unique_ptr<MenuBarExtraWindow> menuWindow;
    std::unique_ptr<TrayShell> tray;
    std::unique_ptr<QuitSignals> quitSignals;
    std::shared_ptr<TrayDropTarget> dropTarget;
    // The global shortcut; the settings window's shortcut section records new ones through it.
    std::shared_ptr<ScreenshotHotkey> screenshotHotkey;
    // The panel's own icon colour, where its tray says it.
    std::unique_ptr<TrayColours> trayColours;
    // The tray glyph is drawn again only when what it shows changed.
    std::optional<std::tuple<bool, MenuStatus, QRgb>> glyphState;
    QIcon glyph;

    ~Instance()
    {
        // The windows observe the controller; they go first.
        tray.reset();
        menuWindow.reset();
        windows.reset();
        ownedController.reset();
    }

    ControllerPlatform makePlatform()
    {
        ControllerPlatform platform;
        // Drops on the tray icon (a transparent window over it); clicks on that window act as clicks on the icon.
        dropTarget = std::make_shared<TrayDropTarget>(
            [this] {
                if (tray)
                    tray->toggle();
            },
            [this] { return tray ? tray->trayGeometry() : QRect(); });
        platform.dropTarget = dropTarget;

        // ---- Seams supplied by the other parts of the application; each is plugged in here. ----
        // Folder icon and reveal (FolderIconService): GIO metadata, following the portal's appearance.
        platform.folderIcon = std::make_shared<FinderSidebar>();
        // Open at login (the XDG autostart entry) and opening files with the desktop's default application.
        platform.loginItem = std::make_shared<LoginItem>();
        platform.fileOpener = std::make_shared<DesktopFileOpener>();
        // The global screenshot shortcut and the screenshot flow (X11; without it the shortcut is absent and the
        // capture says that it needs an X display).
        screenshotHotkey = std::make_shared<ScreenshotHotkey>();
        platform.shortcut = screenshotHotkey;
        platform.screenshot = std::make_shared<X11ScreenshotService>();
        // The question before a link replaces an existing pairing.
        platform.confirmation = std::make_shared<PairingConfirm>();
        return platform;
    }

    void registerWindows()
    {
        // ---- Windows by id, one scene each; their views are plugged in here. ----
        windows->registerScene(QString::fromLatin1(SettingsWindow::windowId),
                               {QStringLiteral("Quandrel Settings"), QSize(440, 600),
                                [this] {
                                    return new SettingsWindow(*controller, [this](QWidget* parent) -> QWidget* {
                                        return new ScreenshotShortcutSection(*controller, *screenshotHotkey, parent);
                                    });
                                }});
        windows->registerScene(QString::fromLatin1(LogWindow::windowId),
                               {QStringLiteral("Quandrel Log"), QSize(560, 400),
                                [this] { return new LogWindow(*controller); }});
    }

    MenuHooks makeMenuHooks()
    {
        MenuHooks hooks;
        hooks.openSettings = [this] { windows->show(QString::fromLatin1(SettingsWindow::windowId)); };
        hooks.openLog = [this] { windows->show(QString::fromLatin1(LogWindow::windowId)); };
        hooks.makeReviewSection = [this](QWidget* parent) -> QWidget* {
            return new ReviewSection(
                *controller,
                [this] {
                    if (menuWindow)
                        menuWindow->dismiss();
                },
                parent);
        };
        // Straight out of every event loop (an open alert's too): no window gets a say in quitting.
        hooks.quit = [] { QCoreApplication::exit(0); };
        return hooks;
    }

    QIcon currentGlyph()
    {
        const std::optional<QColor> panel = trayColours ? trayColours->foreground() : std::nullopt;
        const QColor tint = panel.value_or(MenuBarGlyph::defaultTint());
        const std::tuple<bool, MenuStatus, QRgb> state{controller->menuWink(), controller->menuStatus(), tint.rgba()};
        if (!glyphState || *glyphState != state) {
            glyph = MenuBarGlyph::icon(controller->menuWink(), controller->menuStatus(), tint);
            glyphState = state;
        }
        return glyph;
    }
};

int Application::run(int argc, char** argv)
{
    if (const auto answer = CommandLine::answerFor(argc - 1, argv + 1); answer != CommandLine::Answer::none) {
        std::cout << CommandLine::text(answer) << std::flush;
        return 0;
    }

    if (!hasDisplay()) {
        // Without a display this start can still hand its request to a running instance.
        QCoreApplication core(argc, argv);
        const LaunchRequest request = LaunchRequest::parse(core.arguments().mid(1), QDir::current());
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(InstanceBus::serviceName)) {
            reportRejected(request);
            return forwardToRunningInstance(bus, request);
        }
        std::cerr << "quandrel: no display (DISPLAY and WAYLAND_DISPLAY are unset); Quandrel needs a desktop "
                     "session.\n";
        return 1;
    }

    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quandrel"));
    QCoreApplication::setApplicationName(QStringLiteral("Quandrel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUANDREL_VERSION));
    QGuiApplication::setDesktopFileName(applicationId);
    // The application lives in the tray: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(QIcon(QString::fromStdString(resourceFile("app.quandrel.mac.svg").string())));

    const LaunchRequest request = LaunchRequest::parse(QCoreApplication::arguments().mid(1), QDir::current());
    reportRejected(request);

    // Taken below once this start knows it is the first; declared here so that it is let go of only after the
    // instance, and with it the engine, has ended.
    std::optional<InstanceLock> lock;
    Instance instance;
    instance.delegate = std::make_unique<AppDelegate>(AppDelegate::Handlers{
        .open =
            [&instance](const QList<QUrl>& urls) {
                if (!instance.controller)
                    return;
                // While the pairing form is in place, a link pairs through it: its field shows the link and its
                // row "Pairing…", and a link that comes while that pairing runs starts no second one.
                PairingView* form = instance.menuWindow ? instance.menuWindow->view()->pairingView() : nullptr;
                instance.controller->open(urls, PairingView::linkTaker(form));
            },
        .sendToInbox =
            [&instance](const QList<QUrl>& urls) {
                if (instance.controller)
                    instance.controller->sendToInbox(urls);
            },
        .activate =
            [&instance] {
                if (instance.tray)
                    instance.tray->activate();
            },
    });

    QDBusConnection bus = QDBusConnection::sessionBus();
    const InstanceBus::Role role = InstanceBus::claim(bus, *instance.delegate);
    if (role == InstanceBus::Role::secondary)
        return forwardToRunningInstance(bus, request);

    // The running instance that a bus would have found holds this lock, and so does one on another bus or on none:
    // a start that reached none of them over D-Bus must not run a second engine on the same folder and state.
    lock.emplace(InstanceLock::defaultFile());
    switch (lock->state()) {
    case InstanceLock::State::busy:
        std::cerr << "quandrel: Quandrel is already running, and this start cannot reach it over D-Bus (no session "
                     "bus, or not the same one); nothing was passed on to it.\n";
        return 1;
    case InstanceLock::State::failed:
        say(QStringLiteral("Quandrel: %1; a second start without a session bus may run a second engine.")
                .arg(QString::fromStdString(lock->why())));
        break;
    case InstanceLock::State::held:
        break;
    }
    if (role == InstanceBus::Role::noBus)
        say(QStringLiteral("Quandrel: no D-Bus session bus; links and files opened later cannot reach this "
                           "instance."));

    instance.ownedController = std::make_unique<SyncController>(instance.makePlatform());
    instance.controller = instance.ownedController.get();
    SyncController& controller = *instance.ownedController;

    instance.windows = std::make_unique<WindowRegistry>();
    instance.registerWindows();
    instance.menuWindow = std::make_unique<MenuBarExtraWindow>(controller, instance.makeMenuHooks());

    MenuBarExtraWindow* menuWindow = instance.menuWindow.get();
    instance.tray = std::make_unique<TrayShell>(TrayShell::Options{
        .trayAvailable = QSystemTrayIcon::isSystemTrayAvailable(),
        .icon = [&instance] { return instance.currentGlyph(); },
        .toolTip =
            [&instance] {
                return QStringLiteral("Quandrel – ") +
                       QString::fromStdString(StatusCopy::title(instance.controller->menuStatus()));
            },
        .menu =
            {
                .toggleAt = [menuWindow](const QRect& geometry) { menuWindow->toggleAt(geometry); },
                .openAt = [menuWindow](const QRect& geometry) { menuWindow->openAt(geometry); },
                .showAsTopLevel = [menuWindow] { menuWindow->showAsTopLevel(); },
            },
        .say = say,
    });
    QObject::connect(&controller, &SyncController::changed, instance.tray.get(), &TrayShell::refresh);
    // The mark follows the panel's colour, and the theme's where the panel gives none.
    instance.trayColours = std::make_unique<TrayColours>();
    QObject::connect(instance.trayColours.get(), &TrayColours::changed, instance.tray.get(), &TrayShell::refresh);

    // The drop target as the application installs it at launch; the controller's start installs it again, and
    // the first handler stays. The handler holds the delegate weakly.
    QPointer<AppDelegate> delegate = instance.delegate.get();
    instance.dropTarget->install([delegate](const QList<QUrl>& urls) {
        if (delegate)
            delegate->sendToInbox(urls);
    });

    instance.quitSignals = std::make_unique<QuitSignals>([] { QCoreApplication::exit(0); });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &controller, &SyncController::shutdown);

    instance.tray->start();
    controller.start();

    // What this first start was given goes the way a later start's would.
    if (!request.uris.isEmpty()) {
        if (request.send)
            instance.delegate->sendToQuandrel(request.uris);
        else
            instance.delegate->open(request.uris);
    }

    return QApplication::exec();
}

} // namespace quandrel
