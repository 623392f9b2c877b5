#pragma once

// Asks for the optional note of a capture in a floating card on the screen under the pointer. One question at a
// time: a second one while the card is up is answered with no note at once.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <coroutine>
#include <filesystem>
#include <optional>

class QScreen;

namespace quandrel {

class KeyNotePanel;

// The screen for floating windows: the one under the pointer, else the active window's, else the primary, else
// the first; none when there is no screen.
QScreen* activeScreen();

class ScreenshotNotePanel : public QObject {
    Q_OBJECT
public:
    explicit ScreenshotNotePanel(QObject* parent = nullptr);
    ~ScreenshotNotePanel() override;

    // The note; none when the user cancelled or a question is already pending. An empty note is a note.
    QCoro::Task<std::optional<QString>> ask(std::filesystem::path capture);
    void show(const std::filesystem::path& capture);
    // Answers the pending question, if any, and closes the panel. Later calls do nothing.
    void finish(const std::optional<QString>& note);

    KeyNotePanel* panel() const;

private:
    struct Answer;

    QPointer<KeyNotePanel> m_panel;
    bool m_pending = false;
    std::coroutine_handle<> m_waiting; // the asking coroutine, resumed once by finish()
    std::optional<QString> m_answer;
};

} // namespace quandrel
