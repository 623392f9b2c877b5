#pragma once

// The desktop appearance from the XDG settings portal: "color-scheme" of "org.freedesktop.appearance" (1 is dark)
// and its SettingChanged signal. Without a portal the appearance is light.

#include "Quandrel/app/desktop/AppearanceSource.h"

#include <QDBusConnection>
#include <QDBusVariant>

#include <optional>

namespace quandrel {

class PortalAppearance : public AppearanceSource {
    Q_OBJECT
public:
    explicit PortalAppearance(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    bool isDark() override;

    // The portal's "color-scheme" value, unwrapped from its variants: 1 prefers dark.
    static bool isDarkScheme(const QVariant& value);

private Q_SLOTS:
    void settingChanged(const QString& settingsNamespace, const QString& key, const QDBusVariant& value);

private:
    QDBusConnection m_bus;
    std::optional<bool> m_dark; // last value read or signalled
};

} // namespace quandrel
