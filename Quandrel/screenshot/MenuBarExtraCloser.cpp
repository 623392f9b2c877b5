/*
 * Finds the tray's menu window among the application's top-level windows, hides it and waits for
 * it to go. Both the hiding and the waiting use the same test, which works on a plain WindowFacts
 * value; the QWidget overload only fills that in.
 */
#include "Quandrel/screenshot/MenuBarExtraCloser.h"

#include "Quandrel/screenshot/KeyNotePanel.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <chrono>

namespace quandrel::MenuBarExtraCloser {

namespace {

using namespace std::chrono_literals;

bool atLeast(const QRect& frame, int width, int height) {
    return frame.width() >= width && frame.height() >= height;
}

bool anyMenuWindowShowing() {
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (isMenuBarExtraWindow(window) && window->isVisible() && window->windowOpacity() > 0.05) {
            return true;
        }
    }
    return false;
}

} // namespace

// The exclusions come first because the later rules go by class name, or by position and size
// alone, which a note, settings or log window could also meet.
bool isMenuBarExtraWindow(const WindowFacts& window) {
    if (window.notePanel) {
        return false;
    }
    for (const char* excluded : {"Settings", "Log", "Screenshot"}) {
        if (window.title.contains(QLatin1String(excluded))) {
            return false;
        }
    }
    if (window.className.contains(QLatin1String("MenuBarExtra"))) {
        return true;
    }
    if (window.className.contains(QLatin1String("StatusBar")) && atLeast(window.frame, 200, 60)) {
        return true;
    }
    if (!window.screen) {
        return false;
    }
    // Its top lies at most 28 points below the screen's top edge.
    return window.frame.top() <= window.screen->top() + 28 && atLeast(window.frame, 250, 80);
}

bool isMenuBarExtraWindow(const QWidget* window) {
    WindowFacts facts;
    facts.className = QString::fromLatin1(window->metaObject()->className());
    facts.title = window->windowTitle();
    facts.frame = window->frameGeometry();
    facts.notePanel = qobject_cast<const KeyNotePanel*>(window) != nullptr;
    if (const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
        facts.screen = screen->geometry();
    }
    return isMenuBarExtraWindow(facts);
}

void hideMenuBarExtraWindows() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isWindow() && isMenuBarExtraWindow(window)) {
            window->hide();
            // Opacity outlasts hiding, so it is restored here; otherwise a faded window would
            // still be faded when next shown.
            window->setWindowOpacity(1.0);
        }
    }
}

QCoro::Task<> dismissMenuBarExtraAndWait() {
    hideMenuBarExtraWindows();
    const auto deadline = std::chrono::steady_clock::now() + 750ms;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!anyMenuWindowShowing()) {
            // isVisible() turns false as soon as hide() is called, while the window may still be
            // on the screen. The pause gives the display time to redraw.
            co_await QCoro::sleepFor(120ms);
            co_return;
        }
        co_await QCoro::sleepFor(16ms);
    }
    // Reached only when a menu window still counted as showing at the deadline; it is hidden once
    // more, and the wait ends either way.
    hideMenuBarExtraWindows();
    co_await QCoro::sleepFor(80ms);
}

} // namespace quandrel::MenuBarExtraCloser
