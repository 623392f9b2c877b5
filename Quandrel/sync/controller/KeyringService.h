#pragma once

// The desktop's secret store as the controller uses it. The controller calls every member on the main thread, and
// none blocks it: the system's keyring runs each KeychainStore call on a thread of its own that nobody waits for,
// so that a keyring that does not answer holds up neither the windows nor a quit. The controller's tests supply
// fakes.

#include "Quandrel/sync/desktop/KeychainStore.h"
#include "Quandrel/sync/controller/WorkerHandOff.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace quandrel {

class KeyringService {
public:
    virtual ~KeyringService() = default;
    virtual QCoro::Task<KeychainStore::Lookup> lookup(KeychainStore::UnlockPrompt prompt) = 0;
    // How the save ended: what KeychainStore::save threw, or none.
    virtual QCoro::Task<WorkerOutcome> save(KeychainStore::CredentialMap credentials) = 0;
};

// KeychainStore, each call bounded by `timeout`.
std::shared_ptr<KeyringService> systemKeyring(std::chrono::milliseconds timeout);

} // namespace quandrel
