#pragma once

// The note card: the capture's thumbnail, the title, the note editor and its counter. The note holds at most
// 1500 user-perceived characters; a longer paste is cut as soon as it arrives and again when sent.

#include <QString>
#include <QWidget>

#include <cstddef>
#include <filesystem>
#include <functional>

class QLabel;

namespace quandrel {

class NoteEditor;

class ScreenshotNoteView : public QWidget {
    Q_OBJECT
public:
    static constexpr std::size_t noteLimit = 1500;

    ScreenshotNoteView(const std::filesystem::path& imageFile, std::function<void(const QString&)> onSend,
                       std::function<void()> onCancel, QWidget* parent = nullptr);

    NoteEditor* editor() const { return m_editor; }
    QString counterText() const;
    bool counterOverLimit() const;

    // The note as it is sent: line feeds for carriage return plus line feed, cut to the limit.
    static QString cleanedNote(const QString& note);
    static std::size_t characterCount(const QString& note);

    void send();
    void cancel();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void noteChanged();

    std::function<void(const QString&)> m_onSend;
    std::function<void()> m_onCancel;
    NoteEditor* m_editor = nullptr;
    QLabel* m_counter = nullptr;
    bool m_overLimit = false;
};

} // namespace quandrel
