// A menu row: the whole rectangle is the button, the hover highlight follows the pointer at once, and only a row
// with a key answers a key.

#include "app/AppTestSupport.h"

#include "Quandrel/app/menu/MenuRow.h"

#include <QEnterEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace quandrel {
namespace {

class MenuRowTest : public ::testing::Test {
protected:
    // A 300-pixel window holding `row`, shown and active.
    void host(MenuRow* row)
    {
        row->setParent(&m_window);
        row->setGeometry(0, 0, 300, row->sizeHint().height());
        m_window.resize(300, row->sizeHint().height());
        m_window.move(400, 300); // away from the pointer, which starts at the screen's corner
        m_window.show();
        m_window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&m_window));
    }

    QApplication& m_application = test::application(); // before any widget
    QWidget m_window;
};

TEST_F(MenuRowTest, AClickAnywhereOnTheRowRunsItsAction)
{
    int runs = 0;
    auto* row = new MenuRow(QStringLiteral("Quit Quandrel"), QStringLiteral("Ctrl+Q"), std::nullopt,
                            MenuRow::Role::normal, [&] { ++runs; });
    host(row);
    // The title's start, the empty middle between title and shortcut text, the shortcut text and the very edge.
    for (const int x : {20, 150, 280, 299}) {
        QTest::mouseClick(row, Qt::LeftButton, Qt::NoModifier, QPoint(x, row->height() / 2));
    }
    EXPECT_EQ(runs, 4);
}

TEST_F(MenuRowTest, HoverFollowsThePointerAtOnce)
{
    auto* row = new MenuRow(QStringLiteral("Sync Now"), [] {});
    host(row);
    EXPECT_FALSE(row->isHovering());
    QEnterEvent enter(QPointF(10, 5), QPointF(10, 5), QPointF(10, 5));
    QCoreApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->isHovering());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->isHovering());

    // A row hidden under the pointer (the menu closing) does not come back highlighted.
    QCoreApplication::sendEvent(row, &enter);
    ASSERT_TRUE(row->isHovering());
    row->hide();
    EXPECT_FALSE(row->isHovering());
}

TEST_F(MenuRowTest, OnlyARowWithAKeyAnswersIt)
{
    int keyed = 0;
    int labelled = 0;
    auto* quit = MenuRow::withKey(QStringLiteral("Quit Quandrel"), QKeySequence::Quit,
                                  QKeySequence(Qt::CTRL | Qt::Key_Q), [&] { ++keyed; });
    auto* screenshot = new MenuRow(QStringLiteral("Screenshot to Bot"), QStringLiteral("Ctrl+Shift+4"), std::nullopt,
                                   MenuRow::Role::normal, [&] { ++labelled; });
    host(quit);
    screenshot->setParent(&m_window);
    screenshot->show();
    EXPECT_EQ(quit->shortcutText(), QStringLiteral("Ctrl+Q"));

    QTest::keyClick(&m_window, Qt::Key_Q, Qt::ControlModifier);
    QTest::keyClick(&m_window, Qt::Key_4, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(keyed, 1);
    EXPECT_EQ(labelled, 0);
}

} // namespace
} // namespace quandrel
