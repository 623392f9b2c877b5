/*
 * Passes the texts of a D-Bus call on unchanged to the delegate, which is also the adaptor's
 * QObject parent.
 */
#include "Quandrel/app/SendToQuandrelAdaptor.h"

#include "Quandrel/app/AppDelegate.h"

namespace quandrel {

SendToQuandrelAdaptor::SendToQuandrelAdaptor(AppDelegate* delegate) : QDBusAbstractAdaptor(delegate), m_delegate(delegate)
{
}

void SendToQuandrelAdaptor::SendToQuandrel(const QStringList& texts)
{
    m_delegate->sendToQuandrel(texts);
}

} // namespace quandrel
