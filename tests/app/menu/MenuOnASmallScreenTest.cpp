// The menu window on an 800-pixel screen with far more entries than fit: it stays on the screen, its growing
// sections scroll, and the header, the Trash confirmation rows and the commands stay in view.
// QUANDREL_VIEW_DIR, when set, receives a picture of the window.

#include "app/menu/MenuTestSupport.h"

#include "Quandrel/app/menu/MenuBarExtraWindow.h"
#include "Quandrel/app/menu/MenuBarView.h"
#include "Quandrel/app/menu/MenuRow.h"
#include "Quandrel/app/menu/MenuScroller.h"
#include "Quandrel/app/menu/ReviewSection.h"

#include <QScreen>
#include <QScrollBar>

#include <cstdlib>
#include <string>

namespace quandrel::testing {
namespace {

// The offscreen platform's one screen, 1280 by 800 pixels, for the whole process: set before the application
// starts.
const bool smallScreen = [] {
    const char* data = std::getenv("QUANDREL_TEST_DATA");
    const std::string folder = data ? data : "tests/data";
    ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + folder + "/offscreen-1280x800.json").c_str(), 1);
    return true;
}();

class MenuOnASmallScreen : public ControllerTest {};

TEST_F(MenuOnASmallScreen, TwoHundredEntriesScrollWhileTheRowsAroundThemStayInView)
{
    ASSERT_TRUE(smallScreen);
    ASSERT_EQ(QGuiApplication::primaryScreen()->availableGeometry().height(), 800);
    std::vector<std::string> pending;
    for (int index = 0; index < 200; ++index) {
        const std::string name = "file-" + std::to_string(1000 + index) + ".pdf";
        bucket->putObject("quarantine/" + name, "held");
        pending.push_back("outbox/" + name);
    }
    MenuHooks hooks;
    hooks.makeReviewSection = [this](QWidget* parent) { return new ReviewSection(controller(), {}, parent); };
    MenuBarExtraWindow window(controller(), std::move(hooks));
    window.toggleAt(QRect(1200, 0, 24, 24));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    pairAndSettle();
    ASSERT_EQ(controller().reviewItems().size(), 200U);
    controller().driver().pendingTrash() = pending;
    controller().publishDriverState();
    MenuBarView& view = *window.view();
    const auto scrollers = view.findChildren<MenuScroller*>();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::count_if(scrollers.begin(), scrollers.end(), [](MenuScroller* scroller) {
                   return scroller->isVisible() && scroller->verticalScrollBar()->maximum() > 0;
               }) == 2;
    })) << "the pending Trash and the review list scroll";

    // The two lists share the room evenly: neither is squeezed to its last few lines for the other.
    std::vector<int> heights;
    const auto shownHeights = [&] {
        heights.clear();
        for (MenuScroller* scroller : scrollers) {
            if (scroller->isVisible())
                heights.push_back(scroller->height());
        }
        return heights;
    };
    EXPECT_TRUE(QTest::qWaitFor([&] {
        shownHeights();
        return heights.size() == 2 && std::abs(heights[0] - heights[1]) <= view.fontMetrics().height();
    })) << heights.size() << " sections: " << (heights.empty() ? 0 : heights.front()) << " and "
        << (heights.size() < 2 ? 0 : heights[1]);
    ASSERT_EQ(heights.size(), 2U);

    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(window.height(), screen.height());
    EXPECT_TRUE(screen.contains(window.geometry())) << window.geometry().y() << "+" << window.height();

    // Each of these is whole inside the window and outside every scrolling section.
    QList<QWidget*> alwaysShown{view.column()->findChild<QWidget*>(QStringLiteral("header"))};
    for (const QString& title : {QStringLiteral("Move to Trash"), QStringLiteral("Keep files"),
                                 QStringLiteral("Open Quandrel Folder"), QStringLiteral("Screenshot to Bot"),
                                 QStringLiteral("Sync Now"), QStringLiteral("Settings…"),
                                 QStringLiteral("Quit Quandrel")}) {
        const auto rows = view.column()->findChildren<MenuRow*>();
        const auto found = std::find_if(rows.begin(), rows.end(), [&](MenuRow* row) { return row->title() == title; });
        ASSERT_NE(found, rows.end()) << title.toStdString();
        alwaysShown << *found;
    }
    for (QWidget* element : alwaysShown) {
        const auto* row = qobject_cast<MenuRow*>(element);
        SCOPED_TRACE(row ? row->title().toStdString() : element->objectName().toStdString());
        ASSERT_TRUE(element->isVisible());
        const QRect inWindow(element->mapTo(&window, QPoint(0, 0)), element->size());
        EXPECT_TRUE(window.rect().contains(inWindow)) << inWindow.y() << "+" << inWindow.height();
        EXPECT_EQ(element->height(), element->sizeHint().height()) << "not squeezed";
        for (QWidget* parent = element->parentWidget(); parent; parent = parent->parentWidget())
            EXPECT_EQ(qobject_cast<MenuScroller*>(parent), nullptr);
    }

    if (const char* folder = std::getenv("QUANDREL_VIEW_DIR"))
        window.grab().save(QString::fromUtf8(folder) + QStringLiteral("/menu-200-entries.png"));

    // Once the pending Trash is settled, the review list takes the room it leaves.
    const int shareBefore = *std::max_element(heights.begin(), heights.end());
    controller().driver().pendingTrash().clear();
    controller().publishDriverState();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::count_if(scrollers.begin(), scrollers.end(), [&](MenuScroller* scroller) {
                   return scroller->isVisible() && scroller->height() > shareBefore + 100;
               }) == 1;
    })) << "the review list grows into the pending Trash's room";
    EXPECT_LE(window.height(), screen.height());
}

} // namespace
} // namespace quandrel::testing
