/*
 * Sits in the application's event stream and turns one key press into a stored-form shortcut.
 * While inactive it passes events through; while active it swallows key events until Escape or a
 * usable combination arrives, then switches itself off and emits a signal. Other events, the mouse
 * included, pass in both states.
 */
#include "Quandrel/screenshot/ShortcutCatcher.h"

#include "Quandrel/screenshot/CarbonKeys.h"
#include "Quandrel/screenshot/X11Keyboard.h"
#include "Quandrel/screenshot/X11Queries.h"

#include <QCoreApplication>
#include <QKeyEvent>

namespace quandrel {

namespace {

// Needed besides the mask test: pressing Alt while Control is held has a valid mask but names no
// key yet.
bool isModifierKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

} // namespace

ShortcutCatcher::ShortcutCatcher(QObject* parent) : QObject(parent) {
    QCoreApplication::instance()->installEventFilter(this);
}

ShortcutCatcher::~ShortcutCatcher() {
    // The application object may already be gone at shutdown.
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

void ShortcutCatcher::setActive(bool active) {
    m_active = active;
}

std::optional<std::uint32_t> ShortcutCatcher::carbonKeyCode(const QKeyEvent& event) {
    const std::uint32_t keycode = event.nativeScanCode();
    if (xcb_connection_t* connection = X11Queries::connection()) {
        // The map is read anew for each candidate press, so a changed layout takes effect at once.
        if (const std::optional<X11Keyboard> keyboard = X11Keyboard::read(connection)) {
            return keyboard->carbonForKeycode(keycode);
        }
    }
    return X11Keyboard::carbonForKeycodeWithoutMap(keycode);
}

bool ShortcutCatcher::eventFilter(QObject* watched, QEvent* event) {
    if (!m_active) {
        return QObject::eventFilter(watched, event);
    }
    // Shortcut overrides and key releases are swallowed too, so no control or menu shortcut acts meanwhile.
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyRelease) {
        event->accept();
        return true;
    }
    if (event->type() != QEvent::KeyPress) {
        return QObject::eventFilter(watched, event);
    }
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape) {
        // Cleared before the signal, so a slot that starts recording again is not overruled.
        m_active = false;
        Q_EMIT cancelled();
        return true;
    }
    const std::uint32_t mask = CarbonKeys::fromQtModifiers(key->modifiers());
    // Control and Shift give 0x1200, which leaves 0x1000 without the Shift bit and passes; Shift
    // alone leaves 0 and is swallowed.
    if ((mask & ~CarbonKeys::shift) != 0 && !isModifierKey(key->key())) {
        if (const std::optional<std::uint32_t> code = carbonKeyCode(*key)) {
            m_active = false;
            Q_EMIT captured(*code, mask);
        }
    }
    return true;
}

} // namespace quandrel
