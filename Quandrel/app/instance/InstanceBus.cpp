/*
 * Decides which process serves the session's D-Bus name, and sends a later start's request to that
 * process. claim comes first; when it answers Role::secondary, forward has a peer to call. Those
 * calls arrive at the adaptors that claim attached to the delegate in the primary process.
 */
#include "Quandrel/app/instance/InstanceBus.h"

#include "Quandrel/app/instance/AppDelegate.h"
#include "Quandrel/app/instance/FreedesktopApplicationAdaptor.h"
#include "Quandrel/app/instance/SendToQuandrelAdaptor.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QVariantMap>

namespace quandrel::InstanceBus {

namespace {

// A running instance answers at once; one that does not within this time is stuck.
constexpr int callTimeoutMs = 10'000;

} // namespace

Role claim(QDBusConnection bus, AppDelegate& delegate)
{
    if (!bus.isConnected() || !bus.interface())
        return Role::noBus;
    // The adaptors are children of the delegate, which owns them; the lookup keeps a second claim
    // from adding another pair.
    if (!delegate.findChild<FreedesktopApplicationAdaptor*>(QString(), Qt::FindDirectChildrenOnly))
        new FreedesktopApplicationAdaptor(&delegate);
    if (!delegate.findChild<SendToQuandrelAdaptor*>(QString(), Qt::FindDirectChildrenOnly))
        new SendToQuandrelAdaptor(&delegate);
    // The object goes up before the name, so a caller that sees the name finds the object.
    if (!bus.registerObject(objectPath, &delegate, QDBusConnection::ExportAdaptors))
        return bus.interface()->isServiceRegistered(serviceName) ? Role::secondary : Role::noBus;
    // Without queueing, a start that loses gets its answer at once and does not inherit the name
    // when the owner ends.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        serviceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return Role::primary;
    bus.unregisterObject(objectPath);
    return reply.isValid() ? Role::secondary : Role::noBus;
}

QString forward(QDBusConnection bus, const LaunchRequest& request)
{
    if (!bus.isConnected())
        return QStringLiteral("no D-Bus session bus");
    QDBusMessage call;
    // The send flag is tested first, so --send calls SendToQuandrel even with an empty list.
    if (request.send) {
        call = QDBusMessage::createMethodCall(serviceName, objectPath, sendInterface, QStringLiteral("SendToQuandrel"));
        call << request.uris;
    } else if (!request.uris.isEmpty()) {
        call = QDBusMessage::createMethodCall(serviceName, objectPath, applicationInterface, QStringLiteral("Open"));
        call << request.uris << QVariantMap();
    } else {
        call = QDBusMessage::createMethodCall(serviceName, objectPath, applicationInterface, QStringLiteral("Activate"));
        call << QVariantMap();
    }
    const QDBusMessage reply = bus.call(call, QDBus::Block, callTimeoutMs);
    // An empty text means success to the caller, so an error without a message is reported by its
    // name. A timeout also arrives here, as an error reply.
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
    return {};
}

} // namespace quandrel::InstanceBus
