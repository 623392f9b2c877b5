#pragma once

// The "Quandrel Log" window: the program log with the last error summary, and "Open log file", "Copy" and
// "Refresh". The log is read again each time the window is shown and on "Refresh"; the file is read and its text
// laid out off the main thread, so a large file never stalls the window. "Copy" copies the text as last loaded.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTextDocument;

namespace quandrel {

class SyncController;

class LogWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* windowId = "log";

    explicit LogWindow(SyncController& controller, QWidget* parent = nullptr);

    // The text as last loaded (empty before the first load ends).
    const QString& text() const { return m_text; }

    void refresh();
    void copy();
    void openLogFile();

Q_SIGNALS:
    // A load finished and its text is shown.
    void loaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct LoadedLog {
        QString text;
        std::shared_ptr<QTextDocument> document;
    };

    void updateError();
    void showLoaded(std::uint64_t generation, const LoadedLog& log);

    QPointer<SyncController> m_controller;
    QString m_text;
    std::uint64_t m_generation = 0;
    QLabel* m_error = nullptr;
    QPlainTextEdit* m_view = nullptr;
    // The document the view shows; the view does not own it.
    std::shared_ptr<QTextDocument> m_document;
};

} // namespace quandrel
