// The menu column against the real controller over the in-memory bucket: which sections show for which state,
// the Trash confirmation rows, the command rows and their keys, and drops.

#include "app/menu/MenuTestSupport.h"

#include "Quandrel/app/menu/MenuBarExtraWindow.h"
#include "Quandrel/app/menu/MenuBarView.h"
#include "Quandrel/app/menu/MenuRow.h"
#include "Quandrel/app/menu/MenuSectionHeader.h"
#include "Quandrel/app/pairing/PairingView.h"
#include "Quandrel/core/wording/ErrorCopy.h"
#include "Quandrel/screenshot/MenuBarExtraCloser.h"

#include <QDropEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <stdexcept>

namespace quandrel::testing {
namespace {

class MenuBarViewTest : public ControllerTest {
protected:
    MenuBarExtraWindow& window()
    {
        if (!m_window) {
            MenuHooks hooks;
            hooks.openSettings = [this] { ++settingsOpened; };
            hooks.openLog = [this] { ++logOpened; };
            hooks.quit = [this] { ++quitRequested; };
            hooks.makeReviewSection = [](QWidget* parent) {
                auto* section = new QLabel(QStringLiteral("review list"), parent);
                section->setObjectName(QStringLiteral("reviewList"));
                return section;
            };
            m_window = std::make_unique<MenuBarExtraWindow>(controller(), std::move(hooks));
        }
        return *m_window;
    }
    MenuBarView& view() { return *window().view(); }

    // Shows the window as the tray would and waits for it to take the keyboard, and for the controller it started
    // to have looked at the keyring (there is none here).
    void open()
    {
        window().toggleAt(QRect(100, 0, 24, 24));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller().credentialsChecked(); }, 10000));
        QCoreApplication::processEvents();
    }

    QString statusLine() { return view().findChild<QLabel*>(QStringLiteral("status"))->text(); }

    // The column's shown elements, top to bottom: rows by title, everything else by object name.
    QStringList shownElements()
    {
        QStringList shown;
        QLayout* layout = view().column()->layout();
        for (int index = 0; index < layout->count(); ++index) {
            QWidget* element = layout->itemAt(index)->widget();
            if (!element || element->isHidden())
                continue;
            if (auto* row = qobject_cast<MenuRow*>(element))
                shown << row->title();
            else
                shown << element->objectName();
        }
        return shown;
    }

    QWidget* section(const char* name) { return view().column()->findChild<QWidget*>(QString::fromLatin1(name)); }
    bool shows(const char* name) { return !section(name)->isHidden(); }

    template <typename T> QStringList texts(QWidget* parent)
    {
        QStringList found;
        for (T* widget : parent->findChildren<T*>()) {
            if (!widget->isHidden())
                found << widget->text();
        }
        return found;
    }

    MenuRow* rowIn(QWidget* parent, const QString& title)
    {
        for (MenuRow* row : parent->findChildren<MenuRow*>()) {
            if (row->title() == title)
                return row;
        }
        return nullptr;
    }

    void touch(const std::string& relative)
    {
        std::filesystem::create_directories((root() / relative).parent_path());
        std::ofstream(root() / relative) << "result";
    }

    void setPendingTrash(std::vector<std::string> entries)
    {
        controller().driver().pendingTrash() = std::move(entries);
        controller().publishDriverState();
        QCoreApplication::processEvents();
    }

    int settingsOpened = 0;
    int logOpened = 0;
    int quitRequested = 0;

private:
    std::unique_ptr<MenuBarExtraWindow> m_window;
};

TEST_F(MenuBarViewTest, UnpairedShowsThePairingFormAtTheMenuWidth)
{
    open();
    EXPECT_FALSE(controller().paired());
    EXPECT_FALSE(view().pairingView()->isHidden());
    EXPECT_TRUE(view().column()->isHidden());
    EXPECT_EQ(window().width(), 300);
    EXPECT_EQ(view().font().pixelSize(), 13);
}

// Until the start-up's look at the keyring has ended this computer may well be paired: the menu says that it waits
// for the keyring instead of offering the form, and a link handed over meanwhile reaches the form only then.
TEST_F(MenuBarViewTest, UntilTheKeyringHasAnsweredTheMenuWaitsAndSoDoesALink)
{
    const QString link = QStringLiteral("quandrel://pair?h=127.0.0.1&i=device&c=ABCD-1234");
    window();
    // As the application starts: the controller, then what its first start was given, before any event is handled.
    controller().start();
    controller().open({QUrl(link)}, PairingView::linkTaker(view().pairingView()));
    EXPECT_TRUE(view().pairingView()->isHidden());
    EXPECT_FALSE(view().column()->isHidden());
    EXPECT_EQ(statusLine(), QStringLiteral("Waiting for the keyring…"));

    ASSERT_TRUE(QTest::qWaitFor([this] { return !view().pairingView()->isHidden(); }, 10000));
    EXPECT_TRUE(view().column()->isHidden());
    EXPECT_EQ(view().pairingView()->field()->text(), link);
    // Nothing answers on that host: the pairing the form started fails, and the form stays.
    ASSERT_TRUE(QTest::qWaitFor([this] { return !view().pairingView()->isBusy(); }, 30000));
    EXPECT_FALSE(view().pairingView()->isHidden());
}

TEST_F(MenuBarViewTest, PairingReplacesTheFormWithTheColumn)
{
    open();
    writeMacEnv();
    rowIn(view().pairingView(), QStringLiteral("Use mac.env (dev)"))->click();
    settle();
    EXPECT_TRUE(view().pairingView()->isHidden());
    EXPECT_FALSE(view().column()->isHidden());
    EXPECT_EQ(window().width(), 300);
}

TEST_F(MenuBarViewTest, WithoutOptionalSectionsTheRowsFollowTheHeader)
{
    QSettings().setValue(QStringLiteral("quandrel.dismissedSidebarHint"), true);
    open();
    pairAndSettle();
    EXPECT_EQ(shownElements(), (QStringList{"header", "Open Quandrel Folder", "Screenshot to Bot", "Sync Now",
                                            "divider", "Settings…", "Quit Quandrel"}));
}

TEST_F(MenuBarViewTest, GotItHidesTheSidebarHintForGood)
{
    open();
    pairAndSettle();
    ASSERT_TRUE(shows("sidebarHint"));
    EXPECT_EQ(shownElements().mid(0, 3), (QStringList{"header", "sidebarHint", "Open Quandrel Folder"}));
    section("sidebarHint")->findChild<QPushButton*>(QStringLiteral("gotIt"))->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(shows("sidebarHint"));
    EXPECT_TRUE(QSettings().value(QStringLiteral("quandrel.dismissedSidebarHint")).toBool());
}

TEST_F(MenuBarViewTest, AnErrorShowsItsShortMessageAndDetailsOpensTheLog)
{
    open();
    pairAndSettle();
    EXPECT_FALSE(shows("error"));
    controller().report(std::make_exception_ptr(std::runtime_error("The network connection was lost.")));
    QCoreApplication::processEvents();
    ASSERT_TRUE(shows("error"));
    const QString expected = QString::fromStdString(ErrorCopy::message("The network connection was lost."));
    EXPECT_EQ(section("error")->findChild<QLabel*>(QStringLiteral("errorText"))->text(), expected);
    rowIn(section("error"), QStringLiteral("Details…"))->click();
    EXPECT_EQ(logOpened, 1);
    EXPECT_TRUE(window().isVisible());
}

TEST_F(MenuBarViewTest, PendingTrashTitleCountsTheEntriesAndListsThemInOrder)
{
    open();
    pairAndSettle();
    struct Case {
        std::vector<std::string> entries;
        QString title;
    };
    const Case cases[] = {
        {{"outbox/one.txt"}, "Move 1 file to Trash?"},
        {{"outbox/a.txt", "outbox/b.txt", "outbox/c.txt", "outbox/d.txt"}, "Move 4 files to Trash?"},
    };
    for (const Case& c : cases) {
        setPendingTrash(c.entries);
        ASSERT_TRUE(shows("pendingTrash"));
        QStringList lines;
        for (const std::string& entry : c.entries)
            lines << QString::fromStdString(entry);
        const QStringList labels = texts<QLabel>(section("pendingTrash"));
        EXPECT_EQ(section("pendingTrash")->findChild<MenuSectionHeader*>()->text(), c.title);
        EXPECT_TRUE(labels.join('\n').contains(lines.join('\n'))) << labels.join('|').toStdString();
    }
}

TEST_F(MenuBarViewTest, KeepFilesEmptiesTheListAndTouchesNoFile)
{
    open();
    pairAndSettle();
    touch("outbox/a.txt");
    setPendingTrash({"outbox/a.txt"});
    rowIn(section("pendingTrash"), QStringLiteral("Keep files"))->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(shows("pendingTrash"));
    EXPECT_TRUE(controller().pendingTrash().isEmpty());
    EXPECT_TRUE(std::filesystem::exists(root() / "outbox/a.txt"));
    EXPECT_TRUE(trash->trashed().empty());
    EXPECT_TRUE(window().isVisible());
}

TEST_F(MenuBarViewTest, MoveToTrashTrashesTheListedFiles)
{
    open();
    pairAndSettle();
    for (const char* name : {"outbox/a.txt", "outbox/b.txt", "outbox/c.txt", "outbox/d.txt"})
        touch(name);
    setPendingTrash({"outbox/a.txt", "outbox/b.txt", "outbox/c.txt", "outbox/d.txt"});
    rowIn(section("pendingTrash"), QStringLiteral("Move to Trash"))->click();
    // The moves run on the worker; the section goes once they are done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !shows("pendingTrash"); }));
    EXPECT_EQ(trash->trashed().size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(root() / "outbox/a.txt"));
    EXPECT_TRUE(window().isVisible());
}

// A pass that changed the list between the display and the click: the row acts on nothing and the menu shows the
// new list for the user to decide on.
TEST_F(MenuBarViewTest, TrashRowsActOnNothingWhenTheListChangedSinceItShowed)
{
    open();
    pairAndSettle();
    const std::vector<std::string> shown = {"outbox/a.txt", "outbox/b.txt", "outbox/c.txt", "outbox/d.txt"};
    std::vector<std::string> grown = shown;
    grown.push_back("outbox/e.txt");
    for (const std::string& name : grown)
        touch(name);
    for (const QString& title : {QStringLiteral("Move to Trash"), QStringLiteral("Keep files")}) {
        SCOPED_TRACE(title.toStdString());
        setPendingTrash(shown);
        controller().driver().pendingTrash() = grown; // as a pass that ran meanwhile leaves it, unpublished
        rowIn(section("pendingTrash"), title)->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller().pendingTrash().size() == 5; }));
        QCoreApplication::processEvents();
        EXPECT_TRUE(shows("pendingTrash"));
        EXPECT_TRUE(texts<QLabel>(section("pendingTrash")).contains(QStringLiteral("outbox/e.txt")));
        EXPECT_TRUE(trash->trashed().empty());
        EXPECT_TRUE(std::filesystem::exists(root() / "outbox/a.txt"));
    }
}

TEST_F(MenuBarViewTest, RecentShowsAtMostFiveEventsNewestFirst)
{
    open();
    pairAndSettle();
    EXPECT_FALSE(shows("recent"));
    std::vector<ActivityEvent> events;
    for (int index = 0; index < 6; ++index) {
        events.push_back({"ID-" + std::to_string(index), ActivityKind::resultInOutbox,
                          "result-" + std::to_string(index) + ".txt", std::chrono::system_clock::now()});
    }
    controller().driver().lastActivity() = events;
    controller().publishDriverState();
    QCoreApplication::processEvents();
    ASSERT_TRUE(shows("recent"));
    const QList<QWidget*> rows = section("recent")->findChildren<QWidget*>(QStringLiteral("recentRow"));
    QStringList shown;
    for (QWidget* row : rows) {
        if (!row->isHidden())
            shown << row->findChild<QLabel*>()->text();
    }
    EXPECT_EQ(shown, (QStringList{"Result in outbox · result-0.txt", "Result in outbox · result-1.txt",
                                  "Result in outbox · result-2.txt", "Result in outbox · result-3.txt",
                                  "Result in outbox · result-4.txt"}));
}

TEST_F(MenuBarViewTest, HeldForReviewAppearsWithAQuarantinedObjectAndGoesWithIt)
{
    open();
    pairAndSettle();
    EXPECT_FALSE(shows("review"));
    bucket->putObject("quarantine/bad.exe", std::string_view("MZ"));
    bucket->putObject("quarantine/bad.exe.reason.json", std::string_view(R"({"code":"disallowed_type","message":"no"})"));
    controller().syncNow();
    settle();
    ASSERT_TRUE(shows("review"));
    EXPECT_NE(section("review")->findChild<QLabel*>(QStringLiteral("reviewList")), nullptr);
    const QStringList shown = shownElements();
    EXPECT_LT(shown.indexOf("review"), shown.indexOf("Open Quandrel Folder"));

    bucket->deleteObject("quarantine/bad.exe");
    bucket->deleteObject("quarantine/bad.exe.reason.json");
    controller().syncNow();
    settle();
    EXPECT_FALSE(shows("review"));
}

TEST_F(MenuBarViewTest, SettingsAndQuitAnswerTheirKeysWhileTheWindowHasFocus)
{
    open();
    pairAndSettle();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    MenuRow* settings = view().row(QStringLiteral("Settings…"));
    MenuRow* quit = view().row(QStringLiteral("Quit Quandrel"));
    EXPECT_EQ(quit->shortcutText(), QStringLiteral("Ctrl+Q"));
    ASSERT_TRUE(settings->keyEquivalent().has_value());

    QTest::keySequence(&window(), *settings->keyEquivalent());
    EXPECT_EQ(settingsOpened, 1);
    settings->click();
    EXPECT_EQ(settingsOpened, 2);
    EXPECT_TRUE(window().isVisible()); // opening settings does not close the menu

    QTest::keyClick(&window(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quitRequested, 1);
    quit->click();
    EXPECT_EQ(quitRequested, 2);
}

TEST_F(MenuBarViewTest, AnOpenRequestShowsTheWindowEvenJustAfterItClosedAndKeepsAnOpenOneOpen)
{
    open();
    // Closed, as when the Settings window takes the focus; a second launch follows at once.
    window().dismiss();
    ASSERT_FALSE(window().isVisible());
    window().openAt(QRect(100, 0, 24, 24));
    EXPECT_TRUE(window().isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    window().openAt(QRect(100, 0, 24, 24));
    EXPECT_TRUE(window().isVisible());
    // A click on the icon still closes it.
    window().toggleAt(QRect(100, 0, 24, 24));
    EXPECT_FALSE(window().isVisible());
}

TEST_F(MenuBarViewTest, OnlyScreenshotToBotClosesTheWindow)
{
    open();
    pairAndSettle();
    EXPECT_EQ(view().row(QStringLiteral("Screenshot to Bot"))->shortcutText(), controller().screenshotShortcutLabel());
    for (const char* title : {"Sync Now", "Settings…"}) {
        view().row(QString::fromUtf8(title))->click();
        EXPECT_TRUE(window().isVisible()) << title;
    }
    view().row(QStringLiteral("Screenshot to Bot"))->click();
    EXPECT_FALSE(window().isVisible());
}

// The screen steps of the screenshot flow as a script: the real closer hides the menu window, and the capture and
// the note end the flow where a case says.
class ScriptedScreenshot : public ScreenshotService {
public:
    explicit ScriptedScreenshot(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    QCoro::Task<> dismissMenuWindow() override { return MenuBarExtraCloser::dismissMenuBarExtraAndWait(); }
    QString frontApplicationName() override { return QStringLiteral("Editor"); }
    QCoro::Task<std::filesystem::path> capture() override
    {
        const QWidgetList windows = QApplication::topLevelWidgets();
        menuShownAtCapture = std::any_of(windows.begin(), windows.end(), [](const QWidget* window) {
            return qobject_cast<const MenuBarExtraWindow*>(window) && window->isVisible();
        });
        if (captureFailure)
            std::rethrow_exception(captureFailure);
        std::filesystem::create_directories(m_folder);
        const std::filesystem::path file = m_folder / "capture.png";
        std::ofstream(file) << "PNG bytes";
        co_return file;
    }
    QCoro::Task<std::optional<QString>> askNote(std::filesystem::path) override { co_return note; }
    void cancel() override {}
    void removeLeftovers() override {}

    std::optional<bool> menuShownAtCapture;
    std::exception_ptr captureFailure;
    std::optional<QString> note = QStringLiteral("look at this");

private:
    std::filesystem::path m_folder;
};

// Without a tray the menu window is the application's only window: the screenshot flow hides it for the capture
// and shows it again however the flow ends, unless the user closed it.
class ScreenshotWithoutTrayTest : public MenuBarViewTest {
protected:
    ScreenshotWithoutTrayTest()
    {
        platform.screenshot = screenshot;
        QObject::connect(&controller(), &SyncController::screenshotEnded, [this] { ++flowsEnded; });
    }

    // Runs one flow from the shortcut and waits for its end.
    void shoot()
    {
        const int before = flowsEnded;
        screenshot->menuShownAtCapture.reset();
        controller().requestScreenshot();
        ASSERT_TRUE(QTest::qWaitFor([&] { return flowsEnded == before + 1; }, 10000));
    }

    std::shared_ptr<ScriptedScreenshot> screenshot =
        std::make_shared<ScriptedScreenshot>(testHome().parent_path() / "captures");
    int flowsEnded = 0;
};

TEST_F(ScreenshotWithoutTrayTest, TheWindowComesBackHoweverTheFlowEnds)
{
    window().showAsTopLevel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    pairAndSettle();

    struct Ending {
        const char* name;
        std::exception_ptr captureFailure;
        std::optional<QString> note;
    };
    const std::vector<Ending> endings = {
        {"sent", nullptr, QStringLiteral("look at this")},
        {"capture cancelled", std::make_exception_ptr(ScreenshotCaptureError::cancelled()), std::nullopt},
        {"capture failed", std::make_exception_ptr(ScreenshotCaptureError::failed("maim failed")), std::nullopt},
        {"note cancelled", nullptr, std::nullopt},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        screenshot->captureFailure = ending.captureFailure;
        screenshot->note = ending.note;
        shoot();
        EXPECT_EQ(screenshot->menuShownAtCapture, false);
        EXPECT_TRUE(window().isVisible());
        EXPECT_FALSE(window().windowFlags().testFlag(Qt::Popup));
    }
    settle();
    EXPECT_EQ(bucket->keys("inbox/screenshots/").size(), 1U);

    // The row closes the window before the flow starts; it comes back all the same.
    view().row(QStringLiteral("Screenshot to Bot"))->click();
    EXPECT_TRUE(QTest::qWaitFor([this] { return flowsEnded == 5; }, 10000));
    EXPECT_TRUE(window().isVisible());
    settle();
}

TEST_F(ScreenshotWithoutTrayTest, AWindowTheUserClosedOrATrayPopupStaysClosed)
{
    screenshot->captureFailure = std::make_exception_ptr(ScreenshotCaptureError::cancelled());
    window().showAsTopLevel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    window().close();
    shoot();
    EXPECT_FALSE(window().isVisible());

    // The tray's popup closes for the capture and stays closed, as it would for any other click elsewhere.
    window().openAt(QRect(100, 0, 24, 24));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
    shoot();
    EXPECT_EQ(screenshot->menuShownAtCapture, false);
    EXPECT_FALSE(window().isVisible());
}

// Drops go to the view; the controller is unpaired, so each hand-over adds its own recent event and no pass
// replaces the list.
class MenuDropTest : public MenuBarViewTest {
protected:
    std::filesystem::path source(const std::string& name)
    {
        const std::filesystem::path path = home() / "drops" / name;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << name;
        return path;
    }

    static QUrl url(const std::filesystem::path& path) { return QUrl::fromLocalFile(QString::fromStdString(path)); }

    // Sends a drag entering and a drop of `data`; returns whether the view accepted each.
    std::pair<bool, bool> drop(QMimeData& data)
    {
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view(), &enter);
        QDropEvent dropped(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view(), &dropped);
        return {enter.isAccepted(), dropped.isAccepted()};
    }

    std::vector<std::string> inbox()
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root() / "inbox")) {
            if (!entry.path().filename().string().starts_with("."))
                names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(MenuDropTest, ThreeFilesOnThePairingFormAreThreeHandOvers)
{
    open();
    QMimeData data;
    data.setUrls({url(source("a.txt")), url(source("b.txt")), url(source("c.txt"))});
    EXPECT_EQ(drop(data), std::make_pair(true, true));
    // The hand-overs are queued: nothing has reached the inbox while the drop returns.
    EXPECT_TRUE(controller().recentActivity().empty());
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller().recentActivity().size() == 3; }, 5000));
    EXPECT_EQ(inbox(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
}

// A file dragged onto the pairing field goes to the inbox like a drop anywhere else on the window, and the field
// keeps its text. The drag goes through the window, which picks the widget under the pointer as Qt does.
TEST_F(MenuDropTest, AFileDraggedOntoThePairingFieldGoesToTheInbox)
{
    open();
    QLineEdit* field = view().pairingView()->field();
    ASSERT_TRUE(field->isVisible());
    const QPoint at = field->mapTo(&window(), field->rect().center());
    const std::filesystem::path dragged = source("dragged.txt");
    QMimeData data;
    // As a file manager offers it: the URL, and the path as text.
    data.setUrls({url(dragged)});
    data.setText(QString::fromStdString(dragged.string()));

    QWindow* target = window().windowHandle();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &dropped);

    EXPECT_TRUE(dropped.isAccepted());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller().recentActivity().size() == 1; }, 5000));
    EXPECT_EQ(inbox(), std::vector<std::string>{"dragged.txt"});
}

TEST_F(MenuDropTest, OnlyFileUrlsAreTaken)
{
    open();
    QMimeData mixed;
    mixed.setUrls({QUrl(QStringLiteral("https://example.com/page")), url(source("kept.txt"))});
    mixed.setText(QStringLiteral("some text"));
    EXPECT_EQ(drop(mixed), std::make_pair(true, true));
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller().recentActivity().size() == 1; }, 5000));
    EXPECT_EQ(inbox(), std::vector<std::string>{"kept.txt"});

    QMimeData textOnly;
    textOnly.setText(QStringLiteral("/etc/hostname"));
    QMimeData webOnly;
    webOnly.setUrls({QUrl(QStringLiteral("https://example.com/file.txt"))});
    for (QMimeData* refused : {&textOnly, &webOnly})
        EXPECT_EQ(drop(*refused), std::make_pair(false, false));
    QTest::qWait(50);
    EXPECT_EQ(controller().recentActivity().size(), 1u);
}

} // namespace
} // namespace quandrel::testing
