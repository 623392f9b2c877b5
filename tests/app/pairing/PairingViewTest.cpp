// The pairing form against the real controller: what starts a pairing (opened links among them), that nothing
// starts a second one while it runs, and that a failure leaves the form ready to retry with the text still in the
// field.

#include "app/menu/MenuTestSupport.h"

#include "Quandrel/app/menu/MenuRow.h"
#include "Quandrel/app/pairing/PairingView.h"

#include <QLabel>
#include <QLineEdit>

#include <fstream>
#include <sstream>

namespace quandrel::testing {
namespace {

// Nothing listens on the HTTPS port of the loopback address, so the fetch fails after running off the main thread.
const QString unreachableLink = QStringLiteral("quandrel://pair?h=127.0.0.1&i=device&c=ABCD-1234");

class PairingViewTest : public ControllerTest {
protected:
    PairingView& form()
    {
        if (!m_form) {
            MenuHooks hooks;
            hooks.quit = [this] { ++quitRequested; };
            m_form = std::make_unique<PairingView>(controller(), std::move(hooks));
            m_form->setFixedWidth(300);
            m_form->show();
        }
        return *m_form;
    }

    void type(const QString& text) { form().field()->setText(text); }
    void pressReturn() { QTest::keyClick(form().field(), Qt::Key_Return); }

    // The failures the controller has written to the program log, one a line.
    int loggedFailures()
    {
        std::ifstream log(home() / ".quandrel" / "quandrel.log");
        int lines = 0;
        for (std::string line; std::getline(log, line);)
            lines += line.empty() ? 0 : 1;
        return lines;
    }

    void waitUntilIdle() { ASSERT_TRUE(QTest::qWaitFor([this] { return !form().isBusy(); }, 30000)); }
    // Starts the controller as the application does and waits for its look at the keyring (there is none here),
    // which links wait for.
    void startAndCheckCredentials()
    {
        controller().start();
        ASSERT_TRUE(QTest::qWaitFor([this] { return controller().credentialsChecked(); }, 10000));
    }

    int quitRequested = 0;

private:
    std::unique_ptr<PairingView> m_form;
};

TEST_F(PairingViewTest, AnEmptyFieldStartsNothing)
{
    form();
    pressReturn();
    form().pairRow()->click();
    EXPECT_FALSE(form().isBusy());
    EXPECT_EQ(form().pairRow()->title(), QStringLiteral("Pair"));
    QTest::qWait(50);
    EXPECT_FALSE(controller().lastError().has_value());
    EXPECT_TRUE(form().errorLine()->isHidden());
}

TEST_F(PairingViewTest, ReturnAndPairStartOnePairingWhileItRuns)
{
    type(unreachableLink);
    pressReturn();
    EXPECT_TRUE(form().isBusy());
    EXPECT_EQ(form().pairRow()->title(), QStringLiteral("Pairing…"));
    pressReturn();
    form().pairRow()->click();
    // A link opened meanwhile replaces the text but starts nothing either.
    form().openLink(QUrl(QStringLiteral("quandrel://pair?h=127.0.0.2&i=other&c=XYZ")));
    EXPECT_EQ(form().field()->text(), QStringLiteral("quandrel://pair?h=127.0.0.2&i=other&c=XYZ"));

    waitUntilIdle();
    EXPECT_EQ(loggedFailures(), 1);
    EXPECT_FALSE(controller().paired());
}

// Links the desktop opens while the form is in place pair through it, as the application hands them over.
TEST_F(PairingViewTest, AnOpenedLinkPairsThroughTheFieldAndOneOpenedMeanwhileStartsNothing)
{
    const QString second = QStringLiteral("quandrel://pair?h=127.0.0.2&i=other&c=XYZ");
    startAndCheckCredentials();
    controller().open({QUrl(unreachableLink)}, PairingView::linkTaker(&form()));
    EXPECT_EQ(form().field()->text(), unreachableLink);
    EXPECT_EQ(form().field()->cursorPosition(), 0);
    EXPECT_TRUE(form().isBusy());
    EXPECT_EQ(form().pairRow()->title(), QStringLiteral("Pairing…"));

    controller().open({QUrl(second)}, PairingView::linkTaker(&form()));
    EXPECT_EQ(form().field()->text(), second);
    waitUntilIdle();
    EXPECT_EQ(loggedFailures(), 1);
    EXPECT_EQ(form().field()->text(), second);
}

// Paired, the form is hidden and the controller pairs with the link itself (asking first, which nobody can here);
// a form that is gone leaves every link to the controller.
TEST_F(PairingViewTest, WhilePairedALinkIsLeftToTheController)
{
    startAndCheckCredentials();
    writeMacEnv();
    form().macEnvRow()->click();
    ASSERT_TRUE(controller().paired());
    settle();
    ASSERT_FALSE(controller().lastError().has_value());
    controller().open({QUrl(unreachableLink)}, PairingView::linkTaker(&form()));
    EXPECT_TRUE(form().field()->text().isEmpty());
    EXPECT_FALSE(form().isBusy());
    EXPECT_TRUE(QTest::qWaitFor([this] { return controller().lastError().has_value(); }, 30000));
    EXPECT_FALSE(PairingView::linkTaker(nullptr)(unreachableLink));
    settle();
}

TEST_F(PairingViewTest, AFailureLeavesTheTextAndAllowsARetry)
{
    // Spaces alone are text: the core trims them and reports bad input.
    for (const QString& input : {QStringLiteral("   "), unreachableLink}) {
        SCOPED_TRACE(input.toStdString());
        type(input);
        const int before = loggedFailures();
        form().pairRow()->click();
        waitUntilIdle();
        EXPECT_EQ(loggedFailures(), before + 1);
        EXPECT_EQ(form().pairRow()->title(), QStringLiteral("Pair"));
        EXPECT_EQ(form().field()->text(), input);
        ASSERT_FALSE(form().errorLine()->isHidden());
        EXPECT_EQ(form().errorLine()->text(), QStringLiteral("Couldn't sync. See Details…"));
        EXPECT_EQ(form().errorLine()->text(), controller().lastError());
    }
    // The retry starts again.
    pressReturn();
    EXPECT_TRUE(form().isBusy());
    waitUntilIdle();
}

TEST_F(PairingViewTest, UseMacEnvPairsWithoutTheField)
{
    writeMacEnv();
    form().macEnvRow()->click();
    EXPECT_TRUE(controller().paired());
    EXPECT_FALSE(controller().lastError().has_value());
    settle();
}

TEST_F(PairingViewTest, QuitAnswersItsKey)
{
    form().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form()));
    EXPECT_EQ(form().quitRow()->shortcutText(), QStringLiteral("Ctrl+Q"));
    QTest::keyClick(&form(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quitRequested, 1);
}

} // namespace
} // namespace quandrel::testing
