// The note card on the offscreen platform: sending, cancelling, the counter and the 1500-character limit.

#include "Quandrel/screenshot/KeyNotePanel.h"
#include "Quandrel/screenshot/NoteEditor.h"
#include "Quandrel/screenshot/ScreenshotNotePanel.h"
#include "Quandrel/screenshot/ScreenshotNoteView.h"
#include "ScreenshotTestSupport.h"

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <optional>

namespace quandrel {
namespace {

namespace fs = std::filesystem;

// Tests the note card without a display server. The fixture starts a question in a coroutine, and
// the test then types into the editor, closes the window or calls finish(), and reads the answer
// that the coroutine stored. Results are checked right after the key press, without running the
// event loop, so the answer has to be delivered synchronously. The closing test calls the view's
// static cleaning and counting functions directly.
QString repeated(const QString& piece, int times) {
    QString text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

class NotePanel : public ::testing::Test {
protected:
    NotePanel() { testing::qtApplication(); }

    // Starts a question and keeps its answer once it arrives.
    void startAsking() {
        // The lambda captures nothing and takes references as parameters, because the closure is
        // destroyed at the end of the statement while the suspended coroutine lives on. A QCoro
        // task starts at once and runs to its first suspension, so the panel is already there when
        // the call returns.
        [](ScreenshotNotePanel& panel, std::optional<std::optional<QString>>& answer) -> QCoro::Task<> {
            // No file exists at this path; the card must open all the same.
            answer = co_await panel.ask("/nonexistent/capture.png");
        }(notes, answer);
        ASSERT_NE(notes.panel(), nullptr);
        ASSERT_TRUE(notes.panel()->isVisible());
    }

    // Valid only while a question is open, since panel() is null afterwards.
    ScreenshotNoteView* view() const { return notes.panel()->findChild<ScreenshotNoteView*>(); }
    NoteEditor* editor() const { return view()->editor(); }

    ScreenshotNotePanel notes;
    // An empty outer value means the question is still open, and an empty inner one means it was
    // cancelled. An empty string inside is a note that was sent without text.
    std::optional<std::optional<QString>> answer; // outer: answered at all
};

TEST_F(NotePanel, ReturnSendsTheNoteAndClosesThePanel) {
    startAsking();
    QTest::keyClicks(editor(), QStringLiteral("look here"));
    QTest::keyClick(editor(), Qt::Key_Return);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::optional<QString>(QStringLiteral("look here")));
    EXPECT_EQ(notes.panel(), nullptr);
}

TEST_F(NotePanel, ReturnWithAnEmptyNoteSendsEmptyText) {
    startAsking();
    QTest::keyClick(editor(), Qt::Key_Return);
    ASSERT_TRUE(answer.has_value());
    // Sending nothing is an answer, unlike cancelling, which would leave the inner value empty.
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE((*answer)->isEmpty());
}

TEST_F(NotePanel, EscapeWhileTypingCancels) {
    startAsking();
    QTest::keyClicks(editor(), QStringLiteral("half a thought"));
    QTest::keyClick(editor(), Qt::Key_Escape);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_EQ(notes.panel(), nullptr);
}

TEST_F(NotePanel, ClosingTheWindowCancelsInsteadOfLeavingTheQuestionOpen) {
    startAsking();
    // If closing did not answer, the coroutine would stay suspended and the flow awaiting it would
    // never end.
    notes.panel()->close();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
}

TEST_F(NotePanel, ShiftReturnStartsANewLine) {
    startAsking();
    QTest::keyClicks(editor(), QStringLiteral("one"));
    QTest::keyClick(editor(), Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(editor(), QStringLiteral("two"));
    EXPECT_FALSE(answer.has_value());
    // Enter on the keypad sends just as Return does, although it arrives as another key with the
    // keypad modifier.
    QTest::keyClick(editor(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::optional<QString>(QStringLiteral("one\ntwo")));
}

TEST_F(NotePanel, ASecondQuestionIsAnsweredAtOnceWithNothingAndShowsNoSecondPanel) {
    startAsking();
    KeyNotePanel* first = notes.panel();
    std::optional<std::optional<QString>> second;
    [](ScreenshotNotePanel& panel, std::optional<std::optional<QString>>& out) -> QCoro::Task<> {
        out = co_await panel.ask("/nonexistent/other.png");
    }(notes, second);
    // Answered before the call returned, so the second question never waited for the first.
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, std::nullopt);
    EXPECT_EQ(notes.panel(), first);
    EXPECT_FALSE(answer.has_value());
    notes.finish(QStringLiteral("first"));
    EXPECT_EQ(*answer, std::optional<QString>(QStringLiteral("first")));
    notes.finish(QStringLiteral("again")); // a second finish changes nothing
    EXPECT_EQ(*answer, std::optional<QString>(QStringLiteral("first")));
}

TEST_F(NotePanel, TheCardIsAFloatingToolWindowCentredOnTheScreen) {
    startAsking();
    KeyNotePanel* panel = notes.panel();
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
    // The window type is compared under the mask because Qt::Tool shares bits with other types; a
    // plain bit test would accept those too.
    EXPECT_EQ((panel->windowFlags() & Qt::WindowType_Mask), Qt::Tool);
    EXPECT_GE(panel->width(), 420);
    EXPECT_GE(panel->height(), 160);
    const QRect area = activeScreen()->availableGeometry();
    // One pixel of tolerance absorbs integer rounding when the sizes are odd or even.
    EXPECT_LE(std::abs(panel->geometry().center().x() - area.center().x()), 1);
    EXPECT_LE(std::abs(panel->geometry().center().y() - area.center().y()), 1);
    QCoreApplication::processEvents(); // the focus moves on the next turn of the event loop
    EXPECT_EQ(QApplication::focusWidget(), editor());
    // Ends the question so that none is open when the fixture is destroyed.
    notes.finish(std::nullopt);
}

TEST_F(NotePanel, ALongPasteIsCutTo1500CharactersAndTheCounterSaysSo) {
    startAsking();
    editor()->insertPlainText(repeated(QStringLiteral("x"), 2000));
    EXPECT_EQ(editor()->toPlainText().size(), 1500);
    EXPECT_EQ(view()->counterText(), QStringLiteral("1500/1500"));
    // The text is cut back to the limit, so the counter reaches 1500 without passing it.
    EXPECT_FALSE(view()->counterOverLimit());
    QTest::keyClick(editor(), Qt::Key_Return);
    EXPECT_EQ((*answer)->size(), 1500);
}

TEST_F(NotePanel, TheCounterCountsUserPerceivedCharacters) {
    startAsking();
    // A thumbs-up with its skin tone, a family joined by zero-width joiners, Hebrew and an e with a combining acute.
    editor()->insertPlainText(QStringLiteral("👍🏽👨‍👩‍👧שלוםé"));
    // The thumbs-up and its skin tone count as 1, the joined family as 1, the Hebrew word as 4 and
    // the accented e as 1, which makes 7. The number of UTF-16 units in the string is much higher.
    EXPECT_EQ(view()->counterText(), QStringLiteral("7/1500"));
    QTest::keyClick(editor(), Qt::Key_Return);
    EXPECT_EQ(*answer, std::optional<QString>(QStringLiteral("👍🏽👨‍👩‍👧שלוםé")));
}

TEST(NoteCleaning, CrLfBecomesLfAndTheCutCountsCharacters) {
    // 750 pairs of "a" and CR LF: 1500 characters, kept whole with line feeds alone.
    const QString pairs = repeated(QStringLiteral("a\r\n"), 750);
    // The input has 2250 UTF-16 units, but CR LF counts as one character, so the 750 pairs are
    // exactly 1500 characters and nothing may be cut.
    const QString cleaned = ScreenshotNoteView::cleanedNote(pairs);
    EXPECT_EQ(cleaned, repeated(QStringLiteral("a\n"), 750));
    EXPECT_EQ(ScreenshotNoteView::characterCount(pairs), 1500u);
    EXPECT_EQ(ScreenshotNoteView::characterCount(cleaned), 1500u);
    // Emoji beyond the limit are cut whole, never inside a surrogate pair or a joined sequence.
    const QString emoji = repeated(QStringLiteral("👨‍👩‍👧"), 1501);
    // Each family takes 8 UTF-16 units, three surrogate pairs and two joiners. Cutting one of 1501
    // therefore removes 8 units, and a limit counted in units would have kept far fewer.
    EXPECT_EQ(ScreenshotNoteView::cleanedNote(emoji), repeated(QStringLiteral("👨‍👩‍👧"), 1500));
    EXPECT_EQ(ScreenshotNoteView::cleanedNote(QString()), QString());
}

} // namespace
} // namespace quandrel
