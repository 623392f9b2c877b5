// The review-delete confirmation: the alert's texts, keys and place, its answers and the log trail.

#include "app/AlertAnswer.h"
#include "app/windows/WindowFixture.h"

#include "Quandrel/app/menu/MenuConfirm.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gmock/gmock.h>

#include <regex>

namespace quandrel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::MatchesRegex;

// Puts the delete confirmation on screen as a QMessageBox and checks two records of it: what the
// box showed and the lines it left in the log. An answer is prepared first, then the request is
// made, and the event loop runs until the log holds the finished line for that name. Only then are
// the confirmations counted and the trail compared line by line. Requests within a test write to
// the same log, so the tests that loop over several requests delete it before each round.
class MenuConfirmTest : public WindowTest {
protected:
    // The review-delete lines of the log, without their time stamps (which must be ISO 8601 UTC to the second).
    std::vector<std::string> trail() const {
        // The pattern has to cover the whole line, and its one group drops the stamp and the
        // prefix: a stamped "review-delete scheduled name=late.pdf" yields "scheduled
        // name=late.pdf".
        static const std::regex line(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] review-delete (.*)$)");
        std::vector<std::string> texts;
        std::istringstream in(logText());
        for (std::string text; std::getline(in, text);) {
            std::smatch match;
            if (std::regex_match(text, match, line)) {
                texts.push_back(match[1]);
            } else {
                // A foreign or badly stamped line fails the test without ending the loop, so the
                // lines after it are still collected.
                ADD_FAILURE() << "not a review-delete line: " << text;
            }
        }
        return texts;
    }

    bool finished(const std::string& name) const {
        // The closing " confirmed=" marks the end of the name, so waiting for "a" is not satisfied
        // by a line about "a.pdf". The whole log is searched, so a line left by an earlier request
        // for the same name counts too.
        return logText().find("finished name=" + name + " confirmed=") != std::string::npos;
    }

    // Asks about `name`, answers with `answer` and returns how often the confirmation ran.
    int confirmAndAnswer(const QString& name, std::function<void(QMessageBox&)> answer) {
        int confirmations = 0;
        // Set up before the request, so that the answer is in place when the alert appears.
        answerNextAlert(std::move(answer));
        MenuConfirm::confirmReviewDelete(name, [&confirmations] { ++confirmations; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return finished(name.toStdString()); }, 10000)) << "no answer";
        // The event loop runs a little past the finished line, so a confirmation that comes late
        // or twice still enters the count.
        QTest::qWait(20);
        return confirmations;
    }
};

// In this pattern and the next, the true-or-false values may go either way, while policy, level,
// default button and keys are fixed. MatchesRegex compares the whole text, so extra words at
// either end fail.
const char* const beforeModal = "before-modal policy=0 active=(true|false)";
const char* const orderedFront = "ordered-front key=(true|false) main=(true|false) active=(true|false) level=8 "
                                 "default=Cancel cancelKey=escape deleteKey=none";

TEST_F(MenuConfirmTest, TheAlertAsksWithTheItemsNameUnchangedAndCancelAsDefault) {
    // Names that careless handling would alter: quotes like those the message adds, a double
    // space, right-to-left letters, and markup with a %1 that QString::arg would take for a place
    // marker.
    const QStringList names = {
        QStringLiteral("report.pdf"),
        QStringLiteral("my \"quoted\" \u201Cfile\u201D name  with spaces .txt"),
        QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD.pdf"),
        QStringLiteral("<b>not bold</b> %1 & more.txt"),
    };
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        std::filesystem::remove(logFile());
        // Filled while the alert is up and compared after it has closed, because the box is only
        // at hand inside the answer.
        QString message;
        QString informative;
        QStringList buttons;
        QString defaultButton;
        bool escapeIsDefault = false;
        QMessageBox::ButtonRole confirmRole = QMessageBox::InvalidRole;
        Qt::TextFormat format = Qt::AutoText;
        QRect frame;
        QRect screen;
        const int confirmations = confirmAndAnswer(name, [&](QMessageBox& box) {
            message = box.text();
            informative = box.informativeText();
            format = box.textFormat();
            for (QAbstractButton* button : box.buttons()) {
                buttons.append(button->text());
            }
            defaultButton = box.defaultButton() ? box.defaultButton()->text() : QString();
            // Two missing buttons would compare equal as well; the check of the default button's
            // text below rules that out.
            escapeIsDefault = box.escapeButton() == box.defaultButton();
            confirmRole = box.buttonRole(alertButton(box, QStringLiteral("Delete")));
            frame = box.frameGeometry();
            screen = box.screen()->availableGeometry();
            alertButton(box, QStringLiteral("Cancel"))->click();
        });

        // Joined with + rather than QString::arg, so the %1 in the last name stays as it is in the
        // expected text too.
        EXPECT_EQ(message, QStringLiteral("Delete \u201C") + name + QStringLiteral("\u201D from review?"));
        EXPECT_EQ(format, Qt::PlainText);
        EXPECT_EQ(informative,
                  QStringLiteral("Removes it from quarantine. A copy in your inbox with this name goes to the Trash."));
        EXPECT_EQ(buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Delete")}));
        EXPECT_EQ(defaultButton, QStringLiteral("Cancel"));
        EXPECT_TRUE(escapeIsDefault);
        EXPECT_EQ(confirmRole, QMessageBox::DestructiveRole);
        // QRect::center rounds to whole pixels, so the two centres may differ slightly even when
        // the alert is centred.
        EXPECT_LE((frame.center() - screen.center()).manhattanLength(), 2) << "centred on the pointer's screen";
        EXPECT_EQ(confirmations, 0);

        const std::string n = name.toStdString();
        // Lines that carry the name are compared with Eq, since its dots and other signs would act
        // as a pattern in MatchesRegex.
        EXPECT_THAT(trail(), ElementsAre(Eq("scheduled name=" + n), MatchesRegex(beforeModal),
                                         MatchesRegex(orderedFront), MatchesRegex("runModal raw=1000 elapsed=[0-9]+\\.[0-9]{3}s"),
                                         Eq("finished name=" + n + " confirmed=false")));
    }
}

TEST_F(MenuConfirmTest, EachAnswerLeavesItsTrailAndOnlyDeleteConfirms) {
    struct Case {
        const char* name;
        std::function<void(QMessageBox&)> answer;
        int raw;
        bool confirmed;
    };
    // Return presses the default button, which is Cancel, and closing the window counts as the
    // escape button. Four of the five answers therefore end with 1000 and no confirmation.
    const std::vector<Case> cases = {
        {"Delete clicked", [](QMessageBox& box) { alertButton(box, QStringLiteral("Delete"))->click(); }, 1001, true},
        {"Cancel clicked", [](QMessageBox& box) { alertButton(box, QStringLiteral("Cancel"))->click(); }, 1000, false},
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, 1000, false},
        {"Return", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, 1000, false},
        {"window closed", [](QMessageBox& box) { box.close(); }, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every round uses the same name, so an old finished line would end the next wait before
        // its alert had been answered.
        std::filesystem::remove(logFile());

        const int confirmations = confirmAndAnswer(QStringLiteral("scan.pdf"), c.answer);

        EXPECT_EQ(confirmations, c.confirmed ? 1 : 0);
        EXPECT_FALSE(MenuConfirm::alertIsUp());
        const std::string confirmed = c.confirmed ? "true" : "false";
        EXPECT_THAT(trail(), ElementsAre(Eq("scheduled name=scan.pdf"), MatchesRegex(beforeModal),
                                         MatchesRegex(orderedFront),
                                         MatchesRegex("runModal raw=" + std::to_string(c.raw) +
                                                      " elapsed=[0-9]+\\.[0-9]{3}s"),
                                         Eq("finished name=scan.pdf confirmed=" + confirmed)));
    }
}

TEST_F(MenuConfirmTest, TheAlertComesAfterTheDelayAndMeasuresHowLongItWasUp) {
    QElapsedTimer sinceRequest;
    // Stays at -1 if no alert comes, which then fails the lower bound of 400 below.
    qint64 shownAfter = -1;
    bool upAtOnce = true;
    answerNextAlert([&](QMessageBox& box) {
        shownAfter = sinceRequest.elapsed();
        // Up for a measurable while before the user answers.
        QTimer::singleShot(300, &box, [&box] { alertButton(box, QStringLiteral("Cancel"))->click(); });
    });
    sinceRequest.start();
    MenuConfirm::confirmReviewDelete(QStringLiteral("late.pdf"), [] {});
    // Read before the event loop runs again: at this point the request may only have logged its
    // scheduled line.
    upAtOnce = QApplication::activeModalWidget() != nullptr;
    const std::vector<std::string> atOnce = trail();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished("late.pdf"); }, 10000));

    EXPECT_FALSE(upAtOnce);
    EXPECT_THAT(atOnce, ElementsAre("scheduled name=late.pdf"));
    EXPECT_GE(shownAfter, 400);
    const std::vector<std::string> lines = trail();
    // Checked with ASSERT because the fourth line is read by index next.
    ASSERT_EQ(lines.size(), 5u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[3], match, std::regex(R"(runModal raw=1000 elapsed=([0-9]+\.[0-9]{3})s)")));
    // The alert stays up for at least the 300 ms timer, so 0.3 s is a lower bound; a busy machine
    // may take longer.
    EXPECT_GE(std::stod(match[1]), 0.3);
}

TEST_F(MenuConfirmTest, ASecondRequestWhileAnAlertIsUpIsSkippedAndConfirmsNothing) {
    int firstConfirmations = 0;
    int secondConfirmations = 0;
    answerNextAlert([&](QMessageBox& box) {
        EXPECT_TRUE(MenuConfirm::alertIsUp());
        MenuConfirm::confirmReviewDelete(QStringLiteral("second.pdf"), [&] { ++secondConfirmations; });
        // Still up while the second request comes due; answered once the second one has given up.
        QPointer<QMessageBox> first(&box);
        // A child of the box, so the polling ends with the alert at the latest.
        auto* wait = new QTimer(&box);
        wait->setInterval(10);
        QObject::connect(wait, &QTimer::timeout, [this, first, wait] {
            if (finished("second.pdf") && first) {
                // Stopped before the click, so that no later tick presses Delete a second time.
                wait->stop();
                alertButton(*first, QStringLiteral("Delete"))->click();
            }
        });
        wait->start();
    });
    MenuConfirm::confirmReviewDelete(QStringLiteral("first.pdf"), [&] { ++firstConfirmations; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished("first.pdf"); }, 10000));
    QTest::qWait(20);

    EXPECT_EQ(firstConfirmations, 1);
    EXPECT_EQ(secondConfirmations, 0);
    // The second request has no before-modal or ordered-front line, as it gives up before showing
    // anything. Its finished line comes before the first one's runModal line, since the first
    // alert is answered only afterwards.
    EXPECT_THAT(trail(),
                ElementsAre(Eq("scheduled name=first.pdf"), MatchesRegex(beforeModal), MatchesRegex(orderedFront),
                            Eq("scheduled name=second.pdf"), Eq("skipped; another alert is already up"),
                            Eq("finished name=second.pdf confirmed=false"),
                            MatchesRegex("runModal raw=1001 elapsed=[0-9]+\\.[0-9]{3}s"),
                            Eq("finished name=first.pdf confirmed=true")));
}

} // namespace
} // namespace quandrel::testing
