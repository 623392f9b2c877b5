#include "Quandrel/app/pairing/PairingConfirm.h"

#include "Quandrel/app/menu/MenuConfirm.h"

namespace quandrel {

QString PairingConfirm::message(const QString& host, const QString& bucket)
{
    return QStringLiteral("Pair this computer with the bucket \u201C%1\u201D on %2?").arg(bucket, host);
}

QString PairingConfirm::informative()
{
    return QStringLiteral("A link asks to replace this computer's pairing. Pair only if you opened it yourself.");
}

QString PairingConfirm::confirmTitle()
{
    return QStringLiteral("Pair");
}

QCoro::Task<bool> PairingConfirm::confirmNewPairing(QString host, QString bucket)
{
    // Cancel is the default and the Escape answer, as for every question of the menu.
    co_return MenuConfirm::runConfirmAlert(message(host, bucket), informative(), confirmTitle());
}

} // namespace quandrel
