/*
 * Turns the shortcut kept in QSettings into X11 key grabs on the root window and queues a handler
 * when it is pressed. registerShortcut() reads the stored values, maps them through the current
 * keyboard and grabs every resulting keycode, all or nothing. m_keycodes and m_modifiers describe
 * the grabs in place: unregister() releases by them, nativeEventFilter() matches by them, and
 * empty keycodes mean that nothing is registered. The handler outlives a re-registration, so
 * setShortcut() needs no new one.
 */
#include "Quandrel/screenshot/ScreenshotHotkey.h"

#include "Quandrel/core/wording/DesktopWords.h"
#include "Quandrel/screenshot/CarbonKeys.h"
#include "Quandrel/screenshot/X11Keyboard.h"
#include "Quandrel/screenshot/X11Queries.h"

#include <QCoreApplication>
#include <QSettings>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

namespace quandrel {

namespace {

// The lock modifiers that must not change whether the shortcut fires.
constexpr std::array<std::uint16_t, 4> lockVariants{0, CarbonKeys::xLock, CarbonKeys::xMod2,
                                                    CarbonKeys::xLock | CarbonKeys::xMod2};
// The modifiers that must match exactly, 0x4d together. Caps Lock and Num Lock are left out, so
// their state is masked away before the comparison.
constexpr std::uint16_t relevantModifiers =
    CarbonKeys::xShift | CarbonKeys::xControl | CarbonKeys::xMod1 | CarbonKeys::xMod4;

QSettings settings() {
    return QSettings(QStringLiteral("Quandrel"), QStringLiteral("Quandrel"));
}

} // namespace

ScreenshotHotkey::ScreenshotHotkey(QObject* parent) : QObject(parent) {}

ScreenshotHotkey::~ScreenshotHotkey() {
    unregister();
    // The filter must not outlive this object, but the application object may already be gone by
    // now.
    if (m_filterInstalled && QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

void ScreenshotHotkey::registerShortcut(std::function<void()> handler) {
    m_onFire = std::move(handler);
    registerShortcut();
}

void ScreenshotHotkey::registerShortcut() {
    // The old grabs go first, while the members still hold the keycodes and modifiers they were
    // made with.
    unregister();
    xcb_connection_t* connection = X11Queries::connection();
    if (connection == nullptr) {
        return; // no X11: no global shortcut
    }
    // Installed once and kept across unregister(); only the destructor removes it.
    if (!m_filterInstalled) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_filterInstalled = true;
    }
    const std::optional<X11Keyboard> keyboard = X11Keyboard::read(connection);
    if (!keyboard) {
        return;
    }
    const std::vector<std::uint8_t> keycodes = keyboard->keycodesForCarbon(storedKeyCode());
    const std::uint16_t modifiers = CarbonKeys::xModifiers(storedModifiers());
    const xcb_window_t root = X11Keyboard::rootWindow(connection);

    // All grabs are sent before any reply is awaited, which saves a round trip for each. Two
    // keycodes make 2 × 4 = 8 requests.
    std::vector<xcb_void_cookie_t> cookies;
    for (const std::uint8_t keycode : keycodes) {
        for (const std::uint16_t lock : lockVariants) {
            cookies.push_back(xcb_grab_key_checked(connection, 1, root, modifiers | lock, keycode,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        }
    }
    bool refused = false;
    for (const xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
            refused = true; // BadAccess: another program holds the combination
            std::free(error);
        }
    }
    // Set before the check below, because unregister() releases only what these members name.
    m_modifiers = modifiers;
    m_keycodes = keycodes;
    // A partly grabbed shortcut would fire only in some lock states; the registration fails as a whole, silently.
    if (refused || keycodes.empty()) {
        unregister();
    }
}

void ScreenshotHotkey::unregister() {
    if (m_keycodes.empty()) {
        return;
    }
    if (xcb_connection_t* connection = X11Queries::connection()) {
        const xcb_window_t root = X11Keyboard::rootWindow(connection);
        for (const std::uint8_t keycode : m_keycodes) {
            for (const std::uint16_t lock : lockVariants) {
                xcb_ungrab_key(connection, keycode, root, m_modifiers | lock);
            }
        }
        // Ungrab requests are merely buffered; without the flush, other programs could find the
        // combination taken until something else is sent.
        xcb_flush(connection);
    }
    m_keycodes.clear();
}

bool ScreenshotHotkey::isRegistered() const {
    return !m_keycodes.empty();
}

// Leaves the current grabs alone; the defaults take effect at the next registerShortcut().
void ScreenshotHotkey::resetStored() {
    QSettings stored = settings();
    stored.remove(QLatin1String(keyCodeKey));
    stored.remove(QLatin1String(modifiersKey));
    stored.sync();
}

void ScreenshotHotkey::setShortcut(std::uint32_t keyCode, std::uint32_t modifiers) {
    {
        // The inner scope closes this settings object before registerShortcut() reads the values
        // back through a new one.
        QSettings stored = settings();
        stored.setValue(QLatin1String(keyCodeKey), static_cast<qlonglong>(keyCode));
        stored.setValue(QLatin1String(modifiersKey), static_cast<qlonglong>(modifiers));
        stored.sync();
    }
    registerShortcut();
}

// Anything but a whole number from 0 to 4294967295 counts as not stored: "49" gives 49, while
// "-1", "abc" and "4294967296" give the fallback.
std::uint32_t ScreenshotHotkey::storedValue(const char* key, std::uint32_t fallback) const {
    const QVariant value = settings().value(QLatin1String(key));
    if (!value.isValid()) {
        return fallback;
    }
    // The ini format gives back text; a number stored by this program reads back as its decimal digits.
    bool isInteger = false;
    const qlonglong number = value.toString().trimmed().toLongLong(&isInteger);
    if (!isInteger || number < 0 || number > static_cast<qlonglong>(std::numeric_limits<std::uint32_t>::max())) {
        return fallback;
    }
    return static_cast<std::uint32_t>(number);
}

std::uint32_t ScreenshotHotkey::storedKeyCode() const {
    return storedValue(keyCodeKey, defaultKeyCode);
}

std::uint32_t ScreenshotHotkey::storedModifiers() const {
    return storedValue(modifiersKey, defaultModifiers);
}

QString ScreenshotHotkey::storedLabel() const {
    return label(storedKeyCode(), storedModifiers());
}

QString ScreenshotHotkey::label(std::uint32_t keyCode, std::uint32_t modifiers) {
    return QString::fromStdString(DesktopWords::shortcut(
        (modifiers & CarbonKeys::control) != 0, (modifiers & CarbonKeys::option) != 0,
        (modifiers & CarbonKeys::shift) != 0, (modifiers & CarbonKeys::command) != 0, keyName(keyCode).toStdString()));
}

QString ScreenshotHotkey::keyName(std::uint32_t keyCode) {
    if (keyCode == 49) {
        return QStringLiteral("Space");
    }
    // The label names the printed character of the ANSI keys only; every other key goes by its code.
    if (keyCode <= 50 && keyCode != 10 && keyCode != 36 && keyCode != 48) {
        if (const std::optional<std::uint32_t> sym = CarbonKeys::keysym(keyCode)) {
            return QString(QChar(static_cast<char16_t>(*sym))).toUpper();
        }
    }
    return QStringLiteral("Key %1").arg(keyCode);
}

bool ScreenshotHotkey::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // The filter sees the application's native events even while no shortcut is registered, so the
    // cheap tests come first.
    if (m_keycodes.empty() || eventType != "xcb_generic_event_t") {
        return false;
    }
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks events made by SendEvent; without it the event type remains.
    if ((event->response_type & 0x7f) != XCB_KEY_PRESS) {
        return false;
    }
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(event);
    // Control plus Shift with Num Lock on arrives as 0x15; masked with 0x4d it is 0x05, the value
    // stored at registration. An additional Alt would leave 0x0d and not match.
    if ((press->state & relevantModifiers) != m_modifiers ||
        std::find(m_keycodes.begin(), m_keycodes.end(), press->detail) == m_keycodes.end()) {
        return false;
    }
    // Never from inside the event dispatch: queued on the main thread, and dropped once this object is gone.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_onFire) {
                m_onFire();
            }
        },
        Qt::QueuedConnection);
    // Returning true keeps Qt from handling this key press any further.
    return true;
}

} // namespace quandrel
