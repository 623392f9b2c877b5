#pragma once

// The global screenshot shortcut. The key and modifiers are kept in the stored preferences in the macOS hot-key
// service's form (a key code of the US keyboard and a Carbon modifier mask) and grabbed on the X11 root window,
// also with Num Lock and Caps Lock held. A combination another program already holds is not available: that
// failure is silent, and the label keeps showing the stored shortcut. Without X11 nothing is grabbed.

#include "Quandrel/sync/controller/ControllerPlatform.h"

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

class QSettings;

namespace quandrel {

class ScreenshotHotkey : public QObject, public ScreenshotShortcutService, private QAbstractNativeEventFilter {
    Q_OBJECT
public:
    static constexpr const char* keyCodeKey = "quandrel.screenshotKeyCode";
    static constexpr const char* modifiersKey = "quandrel.screenshotModifiers";
    static constexpr std::uint32_t defaultKeyCode = 21;      // the "4" key
    static constexpr std::uint32_t defaultModifiers = 0x1200; // Control and Shift

    explicit ScreenshotHotkey(QObject* parent = nullptr);
    ~ScreenshotHotkey() override;

    // ScreenshotShortcutService
    void registerShortcut(std::function<void()> handler) override;
    void resetStored() override;
    QString storedLabel() const override;

    // Registers the stored shortcut again, keeping the handler.
    void registerShortcut();
    // Stores both preferences, then registers.
    void setShortcut(std::uint32_t keyCode, std::uint32_t modifiers);
    std::uint32_t storedKeyCode() const;
    std::uint32_t storedModifiers() const;
    // Whether the stored shortcut is grabbed now.
    bool isRegistered() const;

    static QString label(std::uint32_t keyCode, std::uint32_t modifiers);
    static QString keyName(std::uint32_t keyCode);

private:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;
    void unregister();
    std::uint32_t storedValue(const char* key, std::uint32_t fallback) const;

    std::function<void()> m_onFire;
    bool m_filterInstalled = false;
    std::uint16_t m_modifiers = 0;
    std::vector<std::uint8_t> m_keycodes; // grabbed, each with the lock variants
};

} // namespace quandrel
