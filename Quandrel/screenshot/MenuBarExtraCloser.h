#pragma once

// Hides the tray's menu window before a capture starts and waits until it is gone, so it never shows in the
// picture. The window is recognised by its class name; the note panel and the settings and log windows are left
// alone. X11 has no window levels, so the status-level rule of the menu test never applies here.

#include <QCoro/QCoroTask>
#include <QRect>
#include <QString>

#include <optional>

class QWidget;

namespace quandrel::MenuBarExtraCloser {

// What the window test looks at.
struct WindowFacts {
    QString className;
    QString title;
    QRect frame;                  // in global coordinates, y growing downwards
    std::optional<QRect> screen;  // the window's screen, else the primary one
    bool notePanel = false;
};

bool isMenuBarExtraWindow(const WindowFacts& window);
bool isMenuBarExtraWindow(const QWidget* window);
// Hides every top-level window that passes the test; main thread.
void hideMenuBarExtraWindows();
// Hides the menu window and waits, without blocking the main thread, until none is visible (at most 0.75 s).
QCoro::Task<> dismissMenuBarExtraAndWait();

} // namespace quandrel::MenuBarExtraCloser
