#pragma once

// org.freedesktop.Application on the running instance: what a second start forwards (Open with its links and
// files, Activate without arguments) and the desktop entry's action (ActivateAction).

#include <QDBusAbstractAdaptor>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace quandrel {

class AppDelegate;

class FreedesktopApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit FreedesktopApplicationAdaptor(AppDelegate* delegate);

public Q_SLOTS:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

private:
    AppDelegate* m_delegate;
};

} // namespace quandrel
