/*
 * A frameless text field that wraps at its width and treats Return, Tab and Escape as commands
 * rather than text.
 */
#include "Quandrel/screenshot/NoteEditor.h"

#include <QFont>
#include <QKeyEvent>

namespace quandrel {

NoteEditor::NoteEditor(QWidget* parent) : QPlainTextEdit(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setTabChangesFocus(true);
    QFont body = font();
    body.setPixelSize(13);
    setFont(body);
    document()->setDocumentMargin(4);
    setViewportMargins(0, 2, 0, 2);
}

void NoteEditor::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        // An ignored key event travels on to the parent widget, which accepting it would prevent.
        event->ignore(); // the card's cancel
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Only the Shift bit is tested, so keypad Enter, which carries its own modifier flag,
        // submits as well.
        if (event->modifiers() & Qt::ShiftModifier) {
            insertPlainText(QStringLiteral("\n"));
        } else {
            Q_EMIT submitted();
        }
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

} // namespace quandrel
