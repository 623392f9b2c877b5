#include "Quandrel/app/desktop/PortalAppearance.h"

#include <QDBusMessage>

namespace quandrel {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
// A portal that has to be started first answers within this; a hung one must not freeze the menu.
constexpr int readTimeoutMs = 1000;

} // namespace

PortalAppearance::PortalAppearance(QDBusConnection bus, QObject* parent) : AppearanceSource(parent), m_bus(bus)
{
    if (m_bus.isConnected()) {
        // QtDBus finds the slot's parameter types by name, which QDBusVariant has only once it is registered.
        qRegisterMetaType<QDBusVariant>();
        m_bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(settingChanged(QString, QString, QDBusVariant)));
    }
}

bool PortalAppearance::isDark()
{
    if (m_dark)
        return *m_dark;
    if (!m_bus.isConnected())
        return false;
    QDBusMessage read = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface,
                                                       QStringLiteral("Read"));
    read << appearanceNamespace << colorSchemeKey;
    const QDBusMessage reply = m_bus.call(read, QDBus::Block, readTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false; // no portal (ServiceUnknown, Disconnected) or no such setting: light, asked again next time
    m_dark = isDarkScheme(reply.arguments().constFirst());
    return *m_dark;
}

bool PortalAppearance::isDarkScheme(const QVariant& value)
{
    // Read answers a variant holding the value's variant; SettingChanged carries one level less.
    QVariant inner = value;
    while (inner.canConvert<QDBusVariant>() && inner.userType() == qMetaTypeId<QDBusVariant>())
        inner = inner.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = inner.toUInt(&ok);
    return ok && scheme == 1;
}

void PortalAppearance::settingChanged(const QString& settingsNamespace, const QString& key, const QDBusVariant& value)
{
    if (settingsNamespace != appearanceNamespace || key != colorSchemeKey)
        return;
    m_dark = isDarkScheme(value.variant());
    Q_EMIT changed();
}

} // namespace quandrel
