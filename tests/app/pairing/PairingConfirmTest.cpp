// The question before a link replaces this computer's pairing: what it names, and that only "Pair" goes on.

#include "app/AlertAnswer.h"
#include "app/windows/WindowFixture.h"

#include "Quandrel/app/pairing/PairingConfirm.h"

#include <QCoro/QCoroTask>
#include <QTest>

#include <gtest/gtest.h>

namespace quandrel::testing {
namespace {

// Puts the pairing question to a message box four times and answers it by button or key. Only a
// click on "Pair" may yield true; Return must refuse just as Escape does, so a stray key press
// cannot accept. Every round also compares the whole text shown, with host and bucket filled in.
class PairingConfirmTest : public WindowTest {};

TEST_F(PairingConfirmTest, OnlyPairGoesOnAndTheQuestionNamesTheHostAndBucket)
{
    struct Case {
        const char* label;
        std::function<void(QMessageBox&)> answer;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"Pair", [](QMessageBox& box) { alertButton(box, QStringLiteral("Pair"))->click(); }, true},
        {"Cancel", [](QMessageBox& box) { alertButton(box, QStringLiteral("Cancel"))->click(); }, false},
        {"Escape", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Escape); }, false},
        {"Return", [](QMessageBox& box) { QTest::keyClick(&box, Qt::Key_Return); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        QString shown;
        // Arranged before the question is asked, because waitFor below does not return until the
        // box has been answered. The text is copied first, while the box is still there to read.
        answerNextAlert([&shown, answer = c.answer](QMessageBox& box) {
            shown = box.text();
            answer(box);
        });
        PairingConfirm confirm;
        auto asked = confirm.confirmNewPairing(QStringLiteral("s3.example.net"), QStringLiteral("quandrel-box"));
        EXPECT_EQ(QCoro::waitFor(asked), c.expected);
        EXPECT_EQ(shown, QStringLiteral("Pair this computer with the bucket \u201Cquandrel-box\u201D on s3.example.net?"));
    }
}

} // namespace
} // namespace quandrel::testing
