#pragma once

// The interface app.quandrel.mac on the running instance: SendToQuandrel, the file manager's "Send to Quandrel",
// taking a list of texts (all file URLs, else file paths).

#include <QDBusAbstractAdaptor>
#include <QStringList>

namespace quandrel {

class AppDelegate;

class SendToQuandrelAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "app.quandrel.mac")
public:
    explicit SendToQuandrelAdaptor(AppDelegate* delegate);

public Q_SLOTS:
    void SendToQuandrel(const QStringList& texts);

private:
    AppDelegate* m_delegate;
};

} // namespace quandrel
