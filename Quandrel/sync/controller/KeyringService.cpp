#include "Quandrel/sync/controller/KeyringService.h"

#include <utility>

namespace quandrel {

namespace {

// Each call keeps in its own frame what it needs after its first suspension: a call may outlive the controller,
// and this object with it, while the keyring makes up its mind.
class SystemKeyring : public KeyringService {
public:
    explicit SystemKeyring(std::chrono::milliseconds timeout) : m_timeout(timeout) {}

    QCoro::Task<KeychainStore::Lookup> lookup(KeychainStore::UnlockPrompt prompt) override
    {
        auto answer = std::make_shared<KeychainStore::Lookup>();
        auto ask = runDetached(
            [answer, timeout = m_timeout, prompt] { *answer = KeychainStore::lookup(timeout, prompt); });
        co_await ask;
        co_return *answer;
    }

    QCoro::Task<WorkerOutcome> save(KeychainStore::CredentialMap credentials) override
    {
        auto store = runDetached([credentials = std::move(credentials), timeout = m_timeout] {
            KeychainStore::save(credentials, timeout);
        });
        const WorkerOutcome outcome = co_await store;
        co_return outcome;
    }

private:
    const std::chrono::milliseconds m_timeout;
};

} // namespace

std::shared_ptr<KeyringService> systemKeyring(std::chrono::milliseconds timeout)
{
    return std::make_shared<SystemKeyring>(timeout);
}

} // namespace quandrel
