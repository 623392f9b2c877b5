/*
 * Shows the program log with the controller's last error above it. Showing the window or pressing
 * Refresh starts refresh(), which reads the file and prepares a document on a worker thread, then
 * hands both to showLoaded() on the window's thread. A generation number shared by these two
 * methods discards results that a later read has overtaken. The error line takes its own path,
 * through the controller's changed signal to updateError().
 */
#include "Quandrel/app/windows/LogWindow.h"

#include "Quandrel/app/menu/MenuStyle.h"

#include "Quandrel/core/util/ProgramLog.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTextDocument>
#include <QThread>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace quandrel {

LogWindow::LogWindow(SyncController& controller, QWidget* parent) : QWidget(parent), m_controller(&controller) {
    setWindowTitle(QStringLiteral("Quandrel Log"));
    setMinimumSize(520, 360);
    resize(560, 400);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(10);

    auto* title = new QLabel(QStringLiteral("Quandrel details"), this);
    QFont titleFont = title->font();
    titleFont.setPixelSize(13);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    column->addWidget(title);

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("error"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont errorFont = m_error->font();
    errorFont.setPixelSize(11);
    m_error->setFont(errorFont);
    // A palette role instead of a fixed colour lets the line follow theme changes.
    m_error->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(m_error);

    m_view = new QPlainTextEdit(this);
    m_view->setObjectName(QStringLiteral("log"));
    m_view->setReadOnly(true);
    m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_view->setFont(MenuStyle::monospaceFont(11));
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setStyleSheet(QStringLiteral("QPlainTextEdit { border-radius: 6px; background: palette(base); "
                                         "padding: 4px; }"));
    column->addWidget(m_view, 1);

    auto* buttons = new QHBoxLayout;
    auto* open = new QPushButton(QStringLiteral("Open log file"), this);
    auto* copyButton = new QPushButton(QStringLiteral("Copy"), this);
    auto* refreshButton = new QPushButton(QStringLiteral("Refresh"), this);
    open->setObjectName(QStringLiteral("open"));
    copyButton->setObjectName(QStringLiteral("copy"));
    refreshButton->setObjectName(QStringLiteral("refresh"));
    open->setAutoDefault(false);
    copyButton->setAutoDefault(false);
    refreshButton->setAutoDefault(false);
    buttons->addWidget(open);
    buttons->addWidget(copyButton);
    buttons->addStretch(1);
    buttons->addWidget(refreshButton);
    column->addLayout(buttons);

    connect(open, &QPushButton::clicked, this, &LogWindow::openLogFile);
    connect(copyButton, &QPushButton::clicked, this, &LogWindow::copy);
    connect(refreshButton, &QPushButton::clicked, this, &LogWindow::refresh);
    connect(&controller, &SyncController::changed, this, &LogWindow::updateError);
    // The signal reports only later changes, so an error that already exists is picked up here.
    updateError();
}

void LogWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; only a show made by the program reloads the log.
    if (!event->spontaneous()) {
        refresh();
    }
}

void LogWindow::refresh() {
    // Only the newest read is shown: a slow read that ends after a later one must not replace its text.
    const std::uint64_t generation = ++m_generation;
    QPointer<LogWindow> self(this);
    // The thread and the font are captured as values, so the worker never touches the window or
    // its widgets.
    QThread* const mainThread = thread();
    const QFont font = m_view->font();
    // The file is read and its text document built off the main thread: for a large log, building the document
    // is what takes long, and the window must stay responsive meanwhile.
    auto read = QtConcurrent::run([mainThread, font] {
        LoadedLog log;
        log.text = QString::fromStdString(readLogFile());
        auto* document = new QTextDocument;
        // QPlainTextEdit accepts only documents with this kind of layout.
        document->setDocumentLayout(new QPlainTextDocumentLayout(document));
        document->setDefaultFont(font);
        document->setPlainText(log.text);
        // An object can only be pushed to another thread from the one it lives in, so the worker
        // does this itself, after its last change to the document.
        document->moveToThread(mainThread);
        // Released on the main thread, whether or not the window still wants it.
        log.document.reset(document, [](QTextDocument* unused) { unused->deleteLater(); });
        return log;
    });
    // With this as context the continuation runs on the window's thread, where widgets may be
    // used.
    read.then(this, [self, generation](const LoadedLog& log) {
        if (self) {
            self->showLoaded(generation, log);
        }
    });
}

void LogWindow::showLoaded(std::uint64_t generation, const LoadedLog& log) {
    // If reads 4 and 5 are under way and 5 ends first, 4 arrives when m_generation is 5 and is
    // dropped.
    if (generation != m_generation) {
        return;
    }
    m_text = log.text;
    m_view->setDocument(log.document.get());
    // The view does not own a document set on it, so this member keeps it alive. It is replaced
    // only after the view has switched, so the previous document is not released while still
    // displayed.
    m_document = log.document;
    Q_EMIT loaded();
}

void LogWindow::copy() {
    // Copies the whole text of the last finished load, whatever is selected in the view; a read
    // still running is not waited for.
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(m_text);
}

void LogWindow::openLogFile() {
    if (m_controller) {
        m_controller->openLogFile();
    }
}

void LogWindow::updateError() {
    // A controller that is gone counts as having no error. The label is then hidden, not just
    // emptied, so that it takes no room in the column.
    const std::optional<QString> error = m_controller ? m_controller->lastError() : std::nullopt;
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

} // namespace quandrel
