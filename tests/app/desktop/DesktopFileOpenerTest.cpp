// Opening a file through the desktop: xdg-open (a stand-in here) gets the file's URL; when nothing on the machine
// opens it, the program log gets one line and the terminal nothing.

#include "app/desktop/StandInXdgOpen.h"
#include "app/windows/WindowFixture.h"

#include "Quandrel/app/desktop/DesktopFileOpener.h"

#include <QUrl>

#include <sstream>

namespace quandrel::testing {
namespace {

class DesktopFileOpenerTest : public WindowTest {
protected:
    // The program log's lines that mention `text`.
    std::vector<std::string> logLinesWith(const std::string& text) const {
        std::vector<std::string> lines;
        std::istringstream log(logText());
        for (std::string line; std::getline(log, line);) {
            if (line.find(text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    const std::filesystem::path file = root() / "outbox" / "result 1.txt";
};

TEST_F(DesktopFileOpenerTest, XdgOpenGetsTheFilesUrlPresentOrNot) {
    // Whether a missing file is opened is the caller's choice (the acknowledgements' fallback is, the log is not).
    for (const bool present : {true, false}) {
        SCOPED_TRACE(present ? "present" : "missing");
        std::filesystem::remove(file);
        if (present) {
            writeFile(file, "result");
        }
        StandInXdgOpen xdgOpen(0);
        DesktopFileOpener().open(file);
        ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(xdgOpen.opened()); }, 20000));
        EXPECT_EQ(readFile(xdgOpen.opened()),
                  QUrl::fromLocalFile(QString::fromStdString(file.string())).toEncoded().toStdString() + "\n");
    }
}

TEST_F(DesktopFileOpenerTest, WhenNothingOpensTheFileTheLogSaysSoOnceAndTheTerminalNothing) {
    writeFile(file, "result");
    struct Case {
        const char* what;
        std::optional<int> exitStatus;
        const char* says;
    };
    for (const Case& c : {Case{"no application for the type", 3, "xdg-open exited with status 3"},
                          Case{"the application failed", 4, "xdg-open exited with status 4"},
                          Case{"no xdg-open at all", std::nullopt, "xdg-open could not be started"}}) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(logFile());
        StandInXdgOpen xdgOpen(c.exitStatus);
        const CapturedStderr terminal;
        DesktopFileOpener().open(file);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !logLinesWith("Could not open").empty(); }, 20000));
        const auto lines = logLinesWith("Could not open");
        ASSERT_EQ(lines.size(), 1u) << logText();
        EXPECT_TRUE(lines[0].starts_with("Could not open " + file.string() + ": ")) << lines[0];
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
        EXPECT_EQ(terminal.text(), "");
    }
}

} // namespace
} // namespace quandrel::testing
