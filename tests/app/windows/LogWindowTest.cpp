// The log window: the program log with the error summary, and its three buttons.

#include "app/windows/WindowFixture.h"

#include "Quandrel/app/windows/LogWindow.h"

#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <sys/stat.h>

#include <stdexcept>

namespace quandrel::testing {
namespace {

// Holds the window under test in m_window. The helpers look up its widgets by object name, so
// shownWindow() has to run before them.
class LogWindowTest : public WindowTest {
protected:
    // Shows the window and waits for its first load.
    LogWindow& shownWindow() {
        m_window = std::make_unique<LogWindow>(controller());
        // The counter is cleared and connected before show(), so the load that showing starts
        // cannot be missed.
        loadsSeen = 0;
        QObject::connect(m_window.get(), &LogWindow::loaded, [this] { ++loadsSeen; });
        m_window->show();
        // An EXPECT, because GoogleTest's ASSERT macros return without a value and this function
        // returns a reference.
        EXPECT_TRUE(QTest::qWaitFor([this] { return loadsSeen > 0; }, 10000)) << "the log was not loaded";
        return *m_window;
    }

    void click(const char* button) {
        auto* found = m_window->findChild<QPushButton*>(QString::fromLatin1(button));
        // A failed ASSERT leaves this helper but not the calling test, which goes on to its own
        // checks.
        ASSERT_NE(found, nullptr) << button;
        found->click();
    }

    QString shownText() const { return m_window->findChild<QPlainTextEdit*>(QStringLiteral("log"))->toPlainText(); }
    QLabel* errorLabel() const { return m_window->findChild<QLabel*>(QStringLiteral("error")); }

    int loadsSeen = 0;
    std::unique_ptr<LogWindow> m_window;
};

TEST_F(LogWindowTest, AMissingOrUnreadableLogShowsNoLogYetAndCopiesThat) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> prepare;
    };
    // The second case holds byte 0xE9 followed by a newline; in UTF-8 that byte must be followed
    // by continuation bytes, so the text cannot be decoded.
    const std::vector<Case> cases = {
        {"missing", [](const std::filesystem::path&) {}},
        {"not UTF-8", [](const std::filesystem::path& log) { writeFile(log, "caf\xE9\n"); }},
        {"a folder in its place", [](const std::filesystem::path& log) { std::filesystem::create_directories(log); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left: the folder of the last case cannot be created while
        // a file has its name.
        std::filesystem::remove_all(logFile());
        c.prepare(logFile());
        // A known text on the clipboard shows that the later match comes from the click and not
        // from an earlier case.
        QApplication::clipboard()->setText(QStringLiteral("before"));

        shownWindow();
        click("copy");

        EXPECT_EQ(shownText(), QStringLiteral("No log yet."));
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("No log yet."));
        m_window.reset();
    }
}

TEST_F(LogWindowTest, ShowsTheLogAsLoadedUntilRefreshAndCopiesWhatIsShown) {
    writeFile(logFile(), "first line\n");
    shownWindow();
    EXPECT_EQ(shownText(), QStringLiteral("first line\n"));

    appendToLogFile("second line \xE2\x80\x93 later\n");
    // Gives an unwanted reload time to show itself before the text is compared.
    QTest::qWait(50);
    EXPECT_EQ(shownText(), QStringLiteral("first line\n")) << "the text is not reloaded on its own";
    click("copy");
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("first line\n")) << "Copy takes the text as loaded";

    // The first showing already counted a load; without the reset the wait would end at once,
    // before the refreshed text is in.
    loadsSeen = 0;
    click("refresh");
    ASSERT_TRUE(QTest::qWaitFor([this] { return loadsSeen > 0; }, 10000));
    EXPECT_EQ(shownText(), QStringLiteral("first line\nsecond line \u2013 later\n"));
    click("copy");
    EXPECT_EQ(QApplication::clipboard()->text(), shownText());

    // Showing the window again reads the file again.
    appendToLogFile("third\n");
    // Showing a visible widget again does nothing in Qt, so the window is hidden first to make
    // this a new showing.
    m_window->hide();
    loadsSeen = 0;
    m_window->show();
    ASSERT_TRUE(QTest::qWaitFor([this] { return loadsSeen > 0; }, 10000));
    EXPECT_TRUE(shownText().endsWith(QStringLiteral("third\n")));
}

TEST_F(LogWindowTest, OpenAsksTheControllerToOpenTheLogFileWhenThereIsOne) {
    shownWindow();
    click("open");
    EXPECT_TRUE(opener->opened.empty()) << "a missing log opens nothing";

    appendToLogFile("something\n");
    // No refresh comes between creating the file and this click, so a log that appears after the
    // window has loaded must still be opened.
    click("open");
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened.front(), logFile());
}

TEST_F(LogWindowTest, TheErrorSummaryFollowsTheController) {
    // The window has to be on screen first: isVisible() is false for a child of a hidden window,
    // whatever the label's own state.
    shownWindow();
    EXPECT_FALSE(errorLabel()->isVisible());

    controller().report(std::make_exception_ptr(std::runtime_error("The bucket said no")));
    ASSERT_TRUE(controller().lastError().has_value());
    EXPECT_TRUE(errorLabel()->isVisible());
    EXPECT_EQ(errorLabel()->text(), *controller().lastError());
}

TEST_F(LogWindowTest, ALargeLogLoadsAndReloadsWhole) {
    std::string big;
    // Adds whole lines until the text reaches 1,048,576 bytes. The lines are plain ASCII, so the
    // byte count equals the number of QString characters and the sizes below can be compared
    // directly.
    for (int line = 0; big.size() < 1024 * 1024; ++line) {
        big += "[2026-03-01T09:05:07Z] review-delete scheduled name=file-" + std::to_string(line) + ".pdf\n";
    }
    writeFile(logFile(), big);

    shownWindow();
    EXPECT_EQ(m_window->text().size(), static_cast<qsizetype>(big.size()));
    EXPECT_EQ(shownText().size(), static_cast<qsizetype>(big.size()));

    loadsSeen = 0;
    click("refresh");
    ASSERT_TRUE(QTest::qWaitFor([this] { return loadsSeen > 0; }, 10000));
    EXPECT_EQ(shownText().size(), static_cast<qsizetype>(big.size()));
}

} // namespace
} // namespace quandrel::testing
