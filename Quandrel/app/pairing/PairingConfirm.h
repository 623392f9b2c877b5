#pragma once

// The question before a link opened with the application replaces this computer's pairing: the menu's modal
// alert, naming the host and the bucket the link leads to.

#include "Quandrel/sync/controller/ControllerPlatform.h"

namespace quandrel {

class PairingConfirm : public ConfirmationService {
public:
    QCoro::Task<bool> confirmNewPairing(QString host, QString bucket) override;

    // The alert's texts, for its tests.
    static QString message(const QString& host, const QString& bucket);
    static QString informative();
    static QString confirmTitle();
};

} // namespace quandrel
