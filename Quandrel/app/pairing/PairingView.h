#pragma once

// What the menu window shows while the application is not paired: where the one-time link comes from, a field
// for the pasted link or token, the controller's last error, and the rows "Pair", "Use mac.env (dev)" and
// "Quit Quandrel".

#include "Quandrel/app/menu/MenuHooks.h"
#include "Quandrel/sync/controller/SyncController.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QUrl>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace quandrel {

class MenuRow;

class PairingView : public QWidget {
    Q_OBJECT
public:
    PairingView(SyncController& controller, MenuHooks hooks, QWidget* parent = nullptr);

    // The form's one action (Return in the field, the "Pair" row, an opened link): starts the controller's
    // pairing with the field's text, unless the field is empty or a pairing started here still runs.
    void pair();
    // A link the desktop opened while the form is shown: it replaces the field's text, then pairs.
    void openLink(const QUrl& link);
    // What the controller offers each opened link (SyncController::open): while the form is in place the link goes
    // to openLink; a form that is gone, or hidden because this computer is paired, leaves it to the controller.
    static SyncController::LinkTaker linkTaker(QPointer<PairingView> form);
    // Whether the menu shows the form: not paired, and the keyring has answered (until then, the start-up's look
    // included, this computer may well be paired).
    static bool shownFor(const SyncController& controller);

    bool isBusy() const { return m_busy; }
    QLineEdit* field() const { return m_field; }
    MenuRow* pairRow() const { return m_pairRow; }
    MenuRow* macEnvRow() const { return m_macEnvRow; }
    MenuRow* quitRow() const { return m_quitRow; }
    QLabel* errorLine() const { return m_errorLine; }

private:
    static QCoro::Task<> runPairing(QPointer<PairingView> view, SyncController* controller, QString text);
    void setBusy(bool busy);
    void refresh();

    SyncController& m_controller;
    MenuHooks m_hooks;
    QLineEdit* m_field = nullptr;
    QLabel* m_errorLine = nullptr;
    MenuRow* m_pairRow = nullptr;
    MenuRow* m_macEnvRow = nullptr;
    MenuRow* m_quitRow = nullptr;
    bool m_busy = false;
};

} // namespace quandrel
