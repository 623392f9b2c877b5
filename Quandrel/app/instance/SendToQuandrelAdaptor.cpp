/*
 * Passes the D-Bus call straight to the delegate, which is also the parent and so owns the
 * adaptor.
 */
#include "Quandrel/app/instance/SendToQuandrelAdaptor.h"

#include "Quandrel/app/instance/AppDelegate.h"

namespace quandrel {

SendToQuandrelAdaptor::SendToQuandrelAdaptor(AppDelegate* delegate) : QDBusAbstractAdaptor(delegate), m_delegate(delegate)
{
}

void SendToQuandrelAdaptor::SendToQuandrel(const QStringList& texts)
{
    m_delegate->sendToQuandrel(texts);
}

} // namespace quandrel
