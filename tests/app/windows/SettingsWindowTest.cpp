// The settings window on the real controller: the allowlist as fetched at each showing (and its fallbacks), the
// encryption and open-at-login switches, About and the acknowledgements sheet.

#include "app/windows/WindowFixture.h"

#include "Quandrel/app/windows/AcknowledgementsSheet.h"
#include "Quandrel/app/windows/SettingsWindow.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>

#include <gmock/gmock.h>

#include <atomic>
#include <future>

namespace quandrel::testing {
namespace {

using ::testing::ElementsAre;
using Row = SettingsWindow::DeviceRow;

// Builds a version 1 allowlist from the parts a test cares about. The defaults are a limit of
// 25,000,000 bytes, shown as 25 MB, and no devices.
Allowlist allowlistWith(std::vector<std::string> extensions, std::int64_t maxSize = 25'000'000,
                        std::vector<AllowedDevice> devices = {}) {
    Allowlist allowlist;
    allowlist.version = 1;
    allowlist.allowedExtensions = std::move(extensions);
    allowlist.maxSizeBytes = maxSize;
    allowlist.allowedDevices = std::move(devices);
    return allowlist;
}

// No allowlist and an allowlist without types are different: the first reads as loading, the
// second as empty. Full stops go from both ends but not from the middle, so "..tar.gz." becomes
// "tar.gz", and "." becomes an empty entry that keeps its place between the commas. Eight types
// are listed in full; a ninth is replaced by an ellipsis.
TEST(SettingsText, TypesSummaryStripsFullStopsAndShowsAtMostEight) {
    const struct {
        std::optional<std::vector<std::string>> extensions;
        const char* summary;
    } cases[] = {
        {std::nullopt, "Loading…"},
        {std::vector<std::string>{}, ""},
        {std::vector<std::string>{".pdf", ".png", "*"}, "pdf, png, *"},
        {std::vector<std::string>{"..tar.gz.", ".", "txt"}, "tar.gz, , txt"},
        {std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}, "a, b, c, d, e, f, g, h"},
        {std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}, "a, b, c, d, e, f, g, h…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.summary);
        const std::optional<Allowlist> allowlist =
            c.extensions ? std::optional(allowlistWith(*c.extensions)) : std::nullopt;
        EXPECT_EQ(SettingsWindow::typesSummary(allowlist), QString::fromUtf8(c.summary));
    }
}

// Units step by 1000, not 1024: 26,214,400 bytes is 25 times 1024 times 1024, yet reads 26.2 MB.
// Kilobytes are rounded to whole numbers, so 1,500 gives 2 kB, while megabytes show up to one
// decimal and gigabytes up to two, without trailing zeros.
TEST(SettingsText, MaximumSizeIsInDecimalUnits) {
    // Fixes the decimal separator whatever the machine's locale is. The default locale belongs to
    // the process, so it stays set for tests that run later.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const struct {
        std::int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},          {999, "999 bytes"},       {1'500, "2 kB"},
        {25'000'000, "25 MB"},   {26'214'400, "26.2 MB"},  {1'000'000'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SettingsWindow::maximumSizeText(allowlistWith({}, c.bytes)), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(SettingsWindow::maximumSizeText(std::nullopt), QStringLiteral("—"));
}

TEST(SettingsText, DeviceRowsNameThisMachineAndTheOthersByKind) {
    const std::vector<AllowedDevice> devices = {{"mac-1", "Work Mac", DeviceKind::macApp, ""},
                                                {"bot", "Helper", DeviceKind::botHelper, ""},
                                                {"cli", "Setup", DeviceKind::setupCli, ""},
                                                {"mac-2", "Home Mac", DeviceKind::macApp, ""},
                                                {"mac-3", "Odd one", DeviceKind::botHelper, ""}};
    // The machine's own id outranks the kind: mac-3 is a bot helper but reads as this computer,
    // and it keeps its label from the allowlist instead of the name "Desk" passed in. Rows stay in
    // the allowlist's order.
    EXPECT_THAT(SettingsWindow::deviceRows(allowlistWith({}, 1, devices), "mac-3", "Desk"),
                ElementsAre(Row{"Work Mac", "Mac"}, Row{"Helper", "Bot"}, Row{"Setup", "CLI"},
                            Row{"Home Mac", "Mac"}, Row{"Odd one", "This computer"}));
    // When the allowlist has no devices, or there is no allowlist at all, one row stands for this
    // machine under the name passed in.
    EXPECT_THAT(SettingsWindow::deviceRows(allowlistWith({}, 1, {}), "mac-1", "Desk"),
                ElementsAre(Row{"Desk", "This computer"}));
    EXPECT_THAT(SettingsWindow::deviceRows(std::nullopt, "mac-1", "Desk"), ElementsAre(Row{"Desk", "This computer"}));
    // An empty id means the machine is not paired; the name passed in is then not used.
    EXPECT_THAT(SettingsWindow::deviceRows(std::nullopt, "", "This Mac"), ElementsAre(Row{"This computer", "Not paired"}));
}

// Tests prepare the bucket, files and controller first, because the window is built on the first
// call of window() and kept from then on. The lookup helpers use m_window directly and need that
// call to have been made.
class SettingsWindowTest : public WindowTest {
protected:
    ~SettingsWindowTest() override {
        // Lets go a fetch that is still held when a test ends early. The window is then destroyed
        // here, before the base fixture it takes its controller from. A promise can be set once,
        // so a test that sets it must put a fresh one in its place.
        release.set_value();
        m_window.reset();
    }

    // The section factory counts only in the call that builds the window; while one exists, the
    // argument is ignored.
    SettingsWindow& window(SettingsWindow::SectionFactory shortcutSection = {}) {
        if (!m_window) {
            m_window = std::make_unique<SettingsWindow>(controller(), std::move(shortcutSection));
        }
        return *m_window;
    }

    // Shows the window and waits until the fetch it starts has ended.
    void showAndWaitForFetch() {
        const std::size_t before = allowlistRequests();
        window().show();
        // An idle driver alone would not do, as it may be idle before the fetch has begun; a new
        // request for the allowlist has to be seen as well. Where no request is made, as on an
        // unpaired machine, this would run into its timeout, and waitForDriver() is the one to
        // use.
        ASSERT_TRUE(QTest::qWaitFor([&] { return allowlistRequests() > before && !controller().driverBusy(); }, 20000));
        // Runs the event loop a little longer, so that updates still queued reach the labels.
        QTest::qWait(20);
    }

    std::size_t allowlistRequests() const {
        std::size_t count = 0;
        for (const auto& request : bucket->requests()) {
            count += request.key == ".quandrel/allowlist.json" ? 1 : 0;
        }
        return count;
    }

    QString label(const char* name) const { return m_window->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
    QCheckBox* checkBox(const char* name) const { return m_window->findChild<QCheckBox*>(QString::fromLatin1(name)); }

    // Pairs titles and values by their position among the window's children, stopping at the
    // shorter list.
    std::vector<Row> shownDevices() const {
        std::vector<Row> rows;
        const auto titles = m_window->findChildren<QLabel*>(QStringLiteral("deviceTitle"));
        const auto values = m_window->findChildren<QLabel*>(QStringLiteral("deviceValue"));
        for (qsizetype i = 0; i < titles.size() && i < values.size(); ++i) {
            rows.push_back({titles[i]->text(), values[i]->text()});
        }
        return rows;
    }

    void waitForDriver() {
        ASSERT_TRUE(QTest::qWaitFor([this] { return !controller().driverBusy(); }, 20000));
        QTest::qWait(20);
    }

    // Holds back the allowlist request in the hanging fetch test until it is set.
    std::promise<void> release;
    std::unique_ptr<SettingsWindow> m_window;
};

TEST_F(SettingsWindowTest, OpensTallEnoughForItsLastRowButNoTallerThanTheScreen) {
    // A stand-in for the shortcut section: short enough for the screen, or far too tall for it.
    for (const int sectionHeight : {60, 3000}) {
        SCOPED_TRACE(sectionHeight);
        // Without the reset, window() would return the window of the previous round and ignore the
        // new section.
        m_window.reset();
        window([sectionHeight](QWidget* parent) {
            auto* section = new QWidget(parent);
            section->setFixedHeight(sectionHeight);
            return section;
        });
        EXPECT_EQ(window().windowTitle(), QStringLiteral("Quandrel Settings"));
        EXPECT_EQ(window().minimumSize(), QSize(420, 520));
        EXPECT_EQ(window().width(), 440);
        window().show();
        const int available = window().screen()->availableGeometry().height();
        auto* scroll = m_window->findChild<QScrollArea*>();
        const QWidget* last = m_window->findChild<QPushButton*>(QStringLiteral("acknowledgements"));
        // The button's rectangle in the viewport's coordinates: if the viewport contains it, the
        // last row can be seen without scrolling.
        const QRect lastShown(last->mapTo(scroll->viewport(), QPoint(0, 0)), last->size());
        // With the 60 pixel section the window must fit its content; with 3000 pixels on an
        // ordinary screen it must stop at the height that panels and docks leave free.
        if (sectionHeight < available) {
            EXPECT_TRUE(scroll->viewport()->rect().contains(lastShown))
                << "last row at " << lastShown.y() << ".." << lastShown.bottom() << " of " << window().height();
        } else {
            EXPECT_EQ(window().height(), available);
        }
        // With QUANDREL_VIEW_DIR set, a picture of the window is saved there for looking at; the
        // test's result does not depend on it.
        if (const char* folder = std::getenv("QUANDREL_VIEW_DIR"); folder && sectionHeight < available) {
            window().grab().save(QString::fromUtf8(folder) + QStringLiteral("/settings-window.png"));
        }
    }
}

TEST_F(SettingsWindowTest, EachShowingFetchesTheAllowlistAgain) {
    bucket->putObject(".quandrel/allowlist.json",
                      allowlistWith({".pdf", ".png", "*"}, 25'000'000,
                                    {{"mac-1", "Work Mac", DeviceKind::macApp, ""},
                                     {"bot", "Helper", DeviceKind::botHelper, ""}})
                          .toJson()
                          .dump());
    // Built but not shown yet, so nothing has been fetched and the labels hold their first texts.
    window();
    EXPECT_EQ(label("types"), QStringLiteral("Loading…"));
    EXPECT_EQ(label("maximumSize"), QStringLiteral("—"));

    showAndWaitForFetch();
    EXPECT_EQ(label("types"), QStringLiteral("pdf, png, *"));
    EXPECT_EQ(label("maximumSize"), QStringLiteral("25 MB"));
    // The row for mac-1 reads as this computer, so that is the id the controller has here; the bot
    // is named by its kind.
    EXPECT_THAT(shownDevices(), ElementsAre(Row{"Work Mac", "This computer"}, Row{"Helper", "Bot"}));

    window().hide();
    bucket->putObject(".quandrel/allowlist.json", allowlistWith({"txt"}, 1'000'000'000).toJson().dump());
    showAndWaitForFetch();
    EXPECT_EQ(label("types"), QStringLiteral("txt"));
    EXPECT_EQ(label("maximumSize"), QStringLiteral("1 GB"));
    // The second document lists no devices, so the rows of the first must go and the machine's own
    // row takes their place.
    EXPECT_THAT(shownDevices(), ElementsAre(Row{"This computer", "This computer"}));
}

TEST_F(SettingsWindowTest, AnAllowlistThatCannotBeHadShowsTheFallbacks) {
    const struct {
        const char* name;
        std::function<void(InMemoryS3&)> prepare;
    } cases[] = {
        {"no document", [](InMemoryS3&) {}},
        {"not JSON", [](InMemoryS3& s3) { s3.putObject(".quandrel/allowlist.json", "{not json"); }},
        {"wrong shape",
         [](InMemoryS3& s3) {
             // Valid JSON with the wrong types: the version is a string and the device list a
             // number.
             s3.putObject(".quandrel/allowlist.json", R"({"version": "1", "allowedDevices": 7})");
         }},
        {"unknown device kind",
         [](InMemoryS3& s3) {
             // Starts from a good document and replaces just the devices, so the kind "phone" is
             // what makes it unacceptable.
             auto json = allowlistWith({"pdf"}).toJson();
             json["allowedDevices"] = nlohmann::json::array(
                 {{{"id", "x"}, {"label", "X"}, {"kind", "phone"}, {"createdAt", ""}}});
             s3.putObject(".quandrel/allowlist.json", json.dump());
         }},
        {"fetch fails",
         [](InMemoryS3& s3) {
             // Fails the allowlist request alone; other requests are answered as usual.
             s3.setFaultHook([](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
                 if (request.key == ".quandrel/allowlist.json") {
                     return InMemoryS3::Fault::withStatus(500);
                 }
                 return std::nullopt;
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good allowlist first: a failed fetch must not leave it standing.
        bucket->clear();
        // Removes the hook a failing case sets, so the good fetch below works in whatever order
        // the cases stand.
        bucket->setFaultHook({});
        bucket->putObject(".quandrel/allowlist.json", allowlistWith({"pdf"}).toJson().dump());
        showAndWaitForFetch();
        // Proves the good values were on screen; otherwise the fallbacks checked below could
        // simply be the window's first texts.
        ASSERT_EQ(label("types"), QStringLiteral("pdf"));
        window().hide();

        bucket->clear();
        c.prepare(*bucket);
        showAndWaitForFetch();
        EXPECT_EQ(label("types"), QStringLiteral("Loading…"));
        EXPECT_EQ(label("maximumSize"), QStringLiteral("—"));
        EXPECT_THAT(shownDevices(), ElementsAre(Row{"This computer", "This computer"}));
        window().hide();
    }
}

TEST_F(SettingsWindowTest, AnUnpairedMachineShowsNotPaired) {
    // Asks for the unpaired controller before window() is called, since the window is built on
    // whatever controller() gives.
    controller(false);
    window().show();
    // Without credentials the fetch gives up without asking the bucket.
    waitForDriver();
    EXPECT_EQ(allowlistRequests(), 0u);
    EXPECT_EQ(label("types"), QStringLiteral("Loading…"));
    EXPECT_THAT(shownDevices(), ElementsAre(Row{"This computer", "Not paired"}));
}

TEST_F(SettingsWindowTest, AHangingFetchLeavesTheWindowUsable) {
    // The hook keeps its own copy of the shared future, so it can wait more than once and stays
    // valid when the promise is replaced further down.
    std::shared_future<void> released = release.get_future().share();
    // Atomic, because the hook sets it on the thread that fetches while the test reads it on the
    // GUI thread.
    std::atomic<bool> hanging = false;
    bucket->setFaultHook([released, &hanging](const InMemoryS3::Request& request) -> std::optional<InMemoryS3::Fault> {
        if (request.key == ".quandrel/allowlist.json") {
            hanging = true;
            released.wait();
        }
        return std::nullopt;
    });
    bucket->putObject(".quandrel/allowlist.json", allowlistWith({"pdf"}).toJson().dump());

    window().show();
    // From here the request is known to be stuck inside the hook, so the click below really
    // happens during a fetch.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hanging.load(); }, 10000));
    EXPECT_EQ(label("types"), QStringLiteral("Loading…"));
    checkBox("launchAtLogin")->click();
    EXPECT_TRUE(checkBox("launchAtLogin")->isChecked());
    EXPECT_TRUE(std::filesystem::exists(autostartFolder() / "app.quandrel.mac.desktop"));

    release.set_value();
    // The destructor sets release again, and setting the same promise twice throws, so it gets a
    // new one.
    release = std::promise<void>();
    EXPECT_TRUE(QTest::qWaitFor([&] { return label("types") == QStringLiteral("pdf"); }, 20000));
    // The hook refers to the local variable hanging and must not outlive this test.
    bucket->setFaultHook({});
}

TEST_F(SettingsWindowTest, OpenAtLoginWritesTheAutostartEntryAndShowsWhatItReadsBack) {
    const std::filesystem::path entry = autostartFolder() / "app.quandrel.mac.desktop";
    showAndWaitForFetch();
    QCheckBox* box = checkBox("launchAtLogin");
    EXPECT_EQ(box->text(), QStringLiteral("Open at login"));
    EXPECT_FALSE(box->isChecked());

    box->click();
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(controller().launchAtLogin());
    // The line breaks on both sides make this match the whole Exec line and not a part of a longer
    // one.
    EXPECT_NE(readFile(entry).find("\nExec=/usr/bin/quandrel\n"), std::string::npos);

    box->click();
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(std::filesystem::exists(entry));

    // An entry that the desktop marked hidden reads as off at the next showing.
    writeFile(entry, "[Desktop Entry]\nType=Application\nExec=quandrel\nHidden=true\n");
    window().hide();
    showAndWaitForFetch();
    // The entry exists this time, so the box has to go by its content and not by the file being
    // there.
    EXPECT_FALSE(box->isChecked());
}

TEST_F(SettingsWindowTest, OpenAtLoginThatCannotBeWrittenSpringsBackAndIsLogged) {
    // A plain file under the folder's name keeps the folder from being created, and with it the
    // entry.
    writeFile(autostartFolder(), "a file where the folder should be");
    showAndWaitForFetch();
    QCheckBox* box = checkBox("launchAtLogin");

    box->click();

    // The box shows the state read back after the attempt, not the one clicked.
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(controller().launchAtLogin());
    EXPECT_NE(logText().find("Launch at login: "), std::string::npos) << logText();
    // The failure goes to the log and does not become the controller's last error.
    EXPECT_FALSE(controller().lastError().has_value());
}

// Two flags are compared: the controller's, which the box shows, and the driver's, which takes
// effect. The window carries a change from the first to the second, but only while it is shown.
// The driver takes it up in the background, so waitForDriver() comes before its flag is read.
TEST_F(SettingsWindowTest, TheEncryptionSwitchAppliesEveryChangeWhileShownButNotTheFirstValue) {
    QCheckBox* box = nullptr;
    // A driver flag that differs from the published one shows whether the first value was applied.
    controller().driver().setEncryptionEnabled(true);
    showAndWaitForFetch();
    box = checkBox("encryption");
    EXPECT_EQ(box->text(), QStringLiteral("Encrypt files on this computer"));
    // The box follows the controller, which is off, although the driver was switched on above.
    EXPECT_FALSE(box->isChecked());
    waitForDriver();
    EXPECT_TRUE(controller().driver().encryptionEnabled()) << "the value shown first applies nothing";

    box->click();
    waitForDriver();
    EXPECT_TRUE(controller().encryptionEnabled());
    EXPECT_TRUE(controller().driver().encryptionEnabled());
    box->click();
    waitForDriver();
    EXPECT_FALSE(controller().driver().encryptionEnabled());

    // A change the controller makes is shown and applied too.
    controller().setEncryptionEnabled(true);
    waitForDriver();
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(controller().driver().encryptionEnabled());

    // Not while the window is hidden.
    window().hide();
    controller().setEncryptionEnabled(false);
    waitForDriver();
    // The controller is off now but the driver keeps the last value it was given while the window
    // was visible.
    EXPECT_TRUE(controller().driver().encryptionEnabled());
}

TEST_F(SettingsWindowTest, AboutShowsTheVersionAndTheAcknowledgements) {
    acknowledgementsFile = m_home.path() / "Acknowledgements.txt";
    // The escapes are the UTF-8 bytes of an em dash, which the sheet must show as the single
    // character U+2014.
    writeFile(*acknowledgementsFile, "Qt \xE2\x80\x94 LGPL\nOpenSSL \xE2\x80\x94 Apache-2.0\n");
    showAndWaitForFetch();
    // The application's version wins when it is set; 1.0.0 stands in for an empty one.
    EXPECT_EQ(label("version"), QCoreApplication::applicationVersion().isEmpty()
                                    ? QStringLiteral("1.0.0")
                                    : QCoreApplication::applicationVersion());
    QCoreApplication::setApplicationVersion(QStringLiteral("2.3.4"));
    EXPECT_EQ(SettingsWindow::versionText(), QStringLiteral("2.3.4"));
    // Tries the fallback and also leaves no made-up version behind for later tests.
    QCoreApplication::setApplicationVersion(QString());
    EXPECT_EQ(SettingsWindow::versionText(), QStringLiteral("1.0.0"));

    m_window->findChild<QPushButton*>(QStringLiteral("acknowledgements"))->click();
    AcknowledgementsSheet* sheet = m_window->acknowledgements();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->size(), QSize(460, 360));
    EXPECT_EQ(sheet->findChild<QPlainTextEdit*>(QStringLiteral("text"))->toPlainText(),
              QStringLiteral("Qt \u2014 LGPL\nOpenSSL \u2014 Apache-2.0\n"));

    sheet->findChild<QPushButton*>(QStringLiteral("openFile"))->click();
    // Exactly one path, so showing the sheet must not have opened the file by itself.
    EXPECT_THAT(opener->opened, ElementsAre(*acknowledgementsFile));

    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible()) << "Return is Done";
}

TEST_F(SettingsWindowTest, TheShortcutSectionIsEmbeddedWhenTheApplicationHasOne) {
    QWidget* made = nullptr;
    window([&made](QWidget* parent) {
        made = new QLabel(QStringLiteral("Screenshot to Bot"), parent);
        return made;
    });
    // The factory has to run while the window is being built, so the pointer is already set when
    // window() returns.
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(m_window->isAncestorOf(made));

    // A second window without a factory, to show that the section comes from the factory and is
    // not built in.
    SettingsWindow without(controller());
    for (const QLabel* shown : without.findChildren<QLabel*>()) {
        EXPECT_NE(shown->text(), QStringLiteral("Screenshot to Bot"));
    }
}

} // namespace
} // namespace quandrel::testing
