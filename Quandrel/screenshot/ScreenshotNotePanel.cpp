/*
 * Puts up the note card and turns its outcome into the result of a coroutine. Asking marks a
 * question as pending, shows the card and suspends; sending, cancelling and closing the card all
 * lead to finish(), which takes the card down, stores the answer and resumes the asker. The
 * pending flag, the waiting handle and the answer slot carry that exchange, so their order of
 * change in finish() matters.
 */
#include "Quandrel/screenshot/ScreenshotNotePanel.h"

#include "Quandrel/screenshot/KeyNotePanel.h"
#include "Quandrel/screenshot/NoteEditor.h"
#include "Quandrel/screenshot/ScreenshotNoteView.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <utility>

namespace quandrel {

QScreen* activeScreen() {
    if (QScreen* under = QGuiApplication::screenAt(QCursor::pos())) {
        return under;
    }
    if (const QWidget* active = QApplication::activeWindow(); active != nullptr && active->screen() != nullptr) {
        return active->screen();
    }
    if (QScreen* primary = QGuiApplication::primaryScreen()) {
        return primary;
    }
    const QList<QScreen*> screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

// Suspends the asking coroutine until finish() hands over the answer.
struct ScreenshotNotePanel::Answer {
    ScreenshotNotePanel& notes;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) noexcept { notes.m_waiting = waiting; }
    // Emptying the slot keeps this answer from being seen by the next question.
    std::optional<QString> await_resume() { return std::exchange(notes.m_answer, std::nullopt); }
};

ScreenshotNotePanel::ScreenshotNotePanel(QObject* parent) : QObject(parent) {}

ScreenshotNotePanel::~ScreenshotNotePanel() {
    // At quit the asker (the controller's flow) is being torn down too; resuming it now would run it against a
    // half-destroyed owner. The question is left unanswered and only the panel goes.
    m_waiting = nullptr;
    finish(std::nullopt);
}

QCoro::Task<std::optional<QString>> ScreenshotNotePanel::ask(std::filesystem::path capture) {
    if (m_pending) {
        co_return std::nullopt;
    }
    m_pending = true;
    show(capture);
    std::optional<QString> note = co_await Answer{*this};
    co_return note;
}

void ScreenshotNotePanel::show(const std::filesystem::path& capture) {
    // The panel is not a child of this object and may outlive it, so the callbacks go through a
    // guarded pointer.
    QPointer<ScreenshotNotePanel> self(this);
    auto* view = new ScreenshotNoteView(
        capture,
        [self](const QString& note) {
            if (self) {
                self->finish(note);
            }
        },
        [self] {
            if (self) {
                self->finish(std::nullopt);
            }
        });
    auto* panel = new KeyNotePanel(view);
    connect(panel, &KeyNotePanel::closed, this, [self] {
        if (self) {
            self->finish(std::nullopt);
        }
    });
    panel->adjustSize();
    const QSize fitting = panel->sizeHint();
    if (fitting.width() > 0 && fitting.height() > 0) {
        // The size hint has a floor: a hint of 420 by 130 gives a panel of 420 by 160.
        panel->resize(std::max(fitting.width(), 420), std::max(fitting.height(), 160));
    }
    if (QScreen* screen = activeScreen()) {
        const QRect area = screen->availableGeometry();
        panel->move(area.center().x() - panel->width() / 2, area.center().y() - panel->height() / 2);
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
    QPointer<NoteEditor> editor(view->editor());
    // The focus waits for the event loop, after the show and activation requests above. The panel
    // as context drops the timer if it is destroyed first.
    QTimer::singleShot(0, panel, [editor] {
        if (editor) {
            editor->setFocus(Qt::ActiveWindowFocusReason);
        }
    });
    if (m_panel) {
        m_panel->deleteLater();
    }
    m_panel = panel;
}

KeyNotePanel* ScreenshotNotePanel::panel() const {
    return m_panel;
}

void ScreenshotNotePanel::finish(const std::optional<QString>& note) {
    // The state is cleared before the panel hides: should hiding report a close, the nested call
    // finds no pending question and no panel, and does nothing.
    const bool pending = m_pending;
    m_pending = false;
    if (KeyNotePanel* panel = m_panel) {
        m_panel = nullptr;
        panel->hide();
        panel->deleteLater();
    }
    if (pending) {
        m_answer = note;
        // The answer is stored first because resume() reads it at once. The handle is cleared
        // first too, so a resumed asker can put a new question without its handle being wiped
        // afterwards.
        if (const std::coroutine_handle<> waiting = std::exchange(m_waiting, nullptr)) {
            waiting.resume();
        }
    }
}

} // namespace quandrel
