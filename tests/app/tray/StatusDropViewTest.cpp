/*
 * Sends synthetic drags, clicks, hovers and moves to a view laid over a fake tray icon window, and
 * checks what reaches the callbacks it was given. The first tests build the view directly on a
 * window from the fixture; the last two let attachToTrayWindows and TrayDropTarget find the window
 * and look for the view among its children. Results that may arrive through the event loop are
 * polled with qWaitFor, while an expected absence needs a fixed wait first.
 */
#include "app/AppTestSupport.h"

#include "Quandrel/app/tray/StatusDropView.h"
#include "Quandrel/app/tray/TrayDropTarget.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Stands in for Qt's tray icon window: the drop target recognises those windows by their class name.
class FakeQSystemTrayIconSys : public QWidget {
    Q_OBJECT
};

namespace quandrel {
namespace {

struct DropCase {
    const char* name;
    QList<QUrl> offered;
    QString text;
    QList<QUrl> handedOver; // empty: no hand-over, the drop is refused
};

class StatusDropViewTest : public ::testing::Test {
protected:
    void SetUp() override { test::application(); }
    // Runs after the test body, so a view on the test's stack is gone before its window is
    // deleted. Attached views are children of their window and are deleted with it.
    void TearDown() override { qDeleteAll(trayWindows); }

    FakeQSystemTrayIconSys* makeTrayWindow()
    {
        auto* window = new FakeQSystemTrayIconSys;
        window->setGeometry(100, 0, 24, 24);
        window->show();
        trayWindows.append(window);
        return window;
    }

    // Plays a whole drag, entry then release, and returns whether the release was accepted. The
    // entry must be accepted as a copy whatever the data holds, even when move is offered too; a
    // refusal shows only at the drop.
    static bool drop(QWidget& view, const QMimeData& data)
    {
        const QPointF at(4, 4);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &enter);
        EXPECT_TRUE(enter.isAccepted());
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction);
        QDropEvent event(at, Qt::CopyAction | Qt::MoveAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &event);
        return event.isAccepted();
    }

    QList<QWidget*> trayWindows;
};

TEST_F(StatusDropViewTest, HandsOverTheFileUrlsOfADropOnceAndRefusesDropsWithoutFiles)
{
    const QUrl a = QUrl::fromLocalFile(QStringLiteral("/tmp/a.pdf"));
    const QUrl b = QUrl::fromLocalFile(QStringLiteral("/tmp/b c.txt"));
    const QUrl c = QUrl::fromLocalFile(QStringLiteral("/tmp/c"));
    const QUrl web(QStringLiteral("https://example.com/page"));
    const std::vector<DropCase> cases = {
        {"three files in one hand-over", {a, b, c}, {}, {a, b, c}},
        {"a file and a web link: only the file", {web, a}, {}, {a}},
        {"only a web link", {web}, {}, {}},
        {"plain text", {}, QStringLiteral("hello"), {}},
        {"nothing at all", {}, {}, {}},
    };
    for (const DropCase& dropCase : cases) {
        SCOPED_TRACE(dropCase.name);
        // One inner list per callback call, so three files handed over together (size 1) differ
        // from three separate calls (size 3).
        std::vector<QList<QUrl>> handOvers;
        StatusDropView view(
            makeTrayWindow(), [&](const QList<QUrl>& urls) { handOvers.push_back(urls); }, {}, {});
        QMimeData data;
        // Left unset when empty, so the last case carries neither URLs nor text.
        if (!dropCase.offered.isEmpty())
            data.setUrls(dropCase.offered);
        if (!dropCase.text.isEmpty())
            data.setText(dropCase.text);

        const bool accepted = drop(view, data);

        EXPECT_EQ(accepted, !dropCase.handedOver.isEmpty());
        if (dropCase.handedOver.isEmpty()) {
            EXPECT_TRUE(handOvers.empty());
        } else {
            ASSERT_EQ(handOvers.size(), 1U);
            EXPECT_EQ(handOvers.front(), dropCase.handedOver);
        }
    }
}

TEST_F(StatusDropViewTest, LiesOverTheTrayIconAndFollowsIt)
{
    QRect where(200, 0, 22, 22);
    FakeQSystemTrayIconSys* tray = makeTrayWindow();
    // The callback reads the variable by reference, so a later assignment changes what the view is
    // told. The view must take this rectangle, at x 200, and not the window's own geometry at x
    // 100.
    StatusDropView view(tray, {}, {}, [&] { return where; });
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.geometry(), where);
    EXPECT_TRUE(view.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(view.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(view.windowFlags().testFlag(Qt::X11BypassWindowManagerHint));

    where = QRect(240, 0, 22, 22);
    // The one-pixel move is just the trigger: the window goes to x 101, yet the view must ask the
    // callback again and land at x 240.
    tray->move(tray->pos() + QPoint(1, 0));
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.geometry() == where; }));

    tray->hide();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !view.isVisible(); }));
}

TEST_F(StatusDropViewTest, AClickActsAsAClickOnTheIcon)
{
    int clicks = 0;
    StatusDropView view(makeTrayWindow(), {}, [&] { ++clicks; }, {});
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(3, 3));
    EXPECT_EQ(clicks, 1);
}

TEST_F(StatusDropViewTest, HoveringShowsTheIconsCurrentToolTip)
{
    FakeQSystemTrayIconSys* tray = makeTrayWindow();
    StatusDropView view(tray, {}, {}, {});
    // Both texts are set after the view is built, so the view has to read the window's tooltip at
    // each hover.
    for (const QString& text : {QStringLiteral("Quandrel – Up to date"), QStringLiteral("Quandrel – Syncing 3")}) {
        tray->setToolTip(text);
        QHelpEvent hover(QEvent::ToolTip, QPoint(4, 4), view.mapToGlobal(QPoint(4, 4)));
        QCoreApplication::sendEvent(&view, &hover);
        // Visibility alone would not do, as the first round's tip may still be showing in the
        // second.
        EXPECT_TRUE(QTest::qWaitFor([&] { return QToolTip::isVisible() && QToolTip::text() == text; }))
            << text.toStdString();
    }
    // The tooltip is shared by the whole application, so it is hidden before other tests run.
    QToolTip::hideText();
}

TEST_F(StatusDropViewTest, AttachingTwiceKeepsOneViewPerTrayWindowWithTheFirstHandler)
{
    FakeQSystemTrayIconSys* tray = makeTrayWindow();
    // An ordinary visible window that must get no view; it joins the list just to be deleted at
    // teardown.
    auto* other = new QWidget;
    other->show();
    trayWindows.append(other);

    QStringList calls;
    StatusDropView::attachToTrayWindows([&](const QList<QUrl>&) { calls << QStringLiteral("first"); }, {}, {});
    StatusDropView::attachToTrayWindows([&](const QList<QUrl>&) { calls << QStringLiteral("second"); }, {}, {});

    const QList<StatusDropView*> views = tray->findChildren<StatusDropView*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(views.size(), 1);
    EXPECT_TRUE(other->findChildren<StatusDropView*>().isEmpty());

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.pdf"))});
    EXPECT_TRUE(drop(*views.front(), data));
    // The second attach neither adds a view nor replaces the handler, so one drop records "first"
    // alone.
    EXPECT_EQ(calls, QStringList{QStringLiteral("first")});
}

TEST_F(StatusDropViewTest, TheServiceAttachesAfterItsDelayAndNotWhereTransparencyCannotBeShown)
{
    FakeQSystemTrayIconSys* tray = makeTrayWindow();
    TrayDropTarget withoutCompositor({}, {}, [] { return false; });
    withoutCompositor.install([](const QList<QUrl>&) {});
    // Waits past the delay, so that finding no view means it was withheld and not merely still to
    // come.
    QTest::qWait(TrayDropTarget::attachDelayMs + 100);
    EXPECT_TRUE(tray->findChildren<StatusDropView*>().isEmpty());

    TrayDropTarget target({}, {}, [] { return true; });
    target.install([](const QList<QUrl>&) {});
    target.install([](const QList<QUrl>&) {});
    EXPECT_TRUE(tray->findChildren<StatusDropView*>().isEmpty()); // not before the delay
    EXPECT_TRUE(QTest::qWaitFor([&] { return tray->findChildren<StatusDropView*>().size() == 1; }));
    // Gives the second install time to add another view before the count is checked again.
    QTest::qWait(100);
    EXPECT_EQ(tray->findChildren<StatusDropView*>().size(), 1);
}

} // namespace
} // namespace quandrel

#include "StatusDropViewTest.moc"
