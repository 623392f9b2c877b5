#pragma once

// The floating window of the screenshot note: frameless, a tool window that stays above the others and takes
// the keyboard. It has no close button; a close through the window manager ends the question like Escape.

#include <QWidget>

namespace quandrel {

class KeyNotePanel : public QWidget {
    Q_OBJECT
public:
    explicit KeyNotePanel(QWidget* content);

Q_SIGNALS:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
};

} // namespace quandrel
