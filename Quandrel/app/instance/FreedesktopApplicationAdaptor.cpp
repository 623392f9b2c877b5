#include "Quandrel/app/instance/FreedesktopApplicationAdaptor.h"

#include "Quandrel/app/instance/AppDelegate.h"

namespace quandrel {

FreedesktopApplicationAdaptor::FreedesktopApplicationAdaptor(AppDelegate* delegate)
    : QDBusAbstractAdaptor(delegate), m_delegate(delegate)
{
}

// The platform data (startup notification id and the like) has nothing this application uses.
void FreedesktopApplicationAdaptor::Activate(const QVariantMap&)
{
    m_delegate->activate();
}

void FreedesktopApplicationAdaptor::Open(const QStringList& uris, const QVariantMap&)
{
    m_delegate->open(uris);
}

void FreedesktopApplicationAdaptor::ActivateAction(const QString& actionName, const QVariantList& parameter,
                                                   const QVariantMap&)
{
    m_delegate->activateAction(actionName, parameter);
}

} // namespace quandrel
