#pragma once

// One running Quandrel per session: the first start owns the D-Bus name app.quandrel.mac and serves
// /app/quandrel/mac; a later start hands its request over to it and ends.

#include "Quandrel/app/instance/LaunchRequest.h"

#include <QDBusConnection>
#include <QString>

namespace quandrel {

class AppDelegate;

namespace InstanceBus {

inline const QString serviceName = QStringLiteral("app.quandrel.mac");
inline const QString objectPath = QStringLiteral("/app/quandrel/mac");
inline const QString applicationInterface = QStringLiteral("org.freedesktop.Application");
inline const QString sendInterface = QStringLiteral("app.quandrel.mac");

enum class Role {
    primary,   // this process serves the name
    secondary, // another process does; forward to it
    noBus,     // no session bus: run alone
};

// Exports the delegate's interfaces at the object path and claims the name.
Role claim(QDBusConnection bus, AppDelegate& delegate);

// Hands `request` to the running instance: SendToQuandrel for `--send`, Open with links and files, Activate
// when there are none. Returns an empty text on success, else why it failed.
QString forward(QDBusConnection bus, const LaunchRequest& request);

} // namespace InstanceBus
} // namespace quandrel
