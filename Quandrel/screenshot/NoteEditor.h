#pragma once

// The note's plain-text editor: Return sends, Shift-Return starts a new line, Escape is left to the card.

#include <QPlainTextEdit>

namespace quandrel {

class NoteEditor : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit NoteEditor(QWidget* parent = nullptr);

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace quandrel
