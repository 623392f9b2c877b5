#pragma once

// The credential map kept in the user's secret store (the desktop's Secret Service), so that a paired machine
// stays paired across restarts: one item with the attributes service "app.quandrel.mac" and account
// "credentials", whose secret is the map as one compact JSON object of strings. The store gives no meaning to
// the keys except the two that mark a paired machine. Every call gives up after `timeout`, so a locked keyring
// or an unanswered prompt never blocks the caller.

#include "Quandrel/core/wording/DesktopWords.h"

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quandrel::KeychainStore {

using CredentialMap = std::map<std::string, std::string>;

inline constexpr std::chrono::milliseconds defaultTimeout{10'000};

// The message the user sees for a failed save.
inline std::string saveErrorMessage() {
    return "Could not save Quandrel secrets to " + std::string(DesktopWords::secretStore) + ".";
}

// A save that did not reach the store; `status()` is the secret service's error code.
class SaveError : public std::runtime_error {
public:
    explicit SaveError(int status) : std::runtime_error(saveErrorMessage()), m_status(status) {}

    int status() const noexcept { return m_status; }

private:
    int m_status;
};

// What a lookup learnt. A keyring that gives no answer in time, or whose item stays locked, says nothing about
// whether the machine is paired: its caller asks again later instead of taking it for "no credentials".
struct Lookup {
    enum class Outcome {
        answered,   // the store answered: `credentials` is the map, or none (no item, or data that does not decode)
        noService,  // no secret service on this session: no item will ever be found
        unanswered, // no answer in time, or the item is locked
    };
    Outcome outcome = Outcome::unanswered;
    std::optional<CredentialMap> credentials;
};

// Whether a lookup that finds the item locked asks the keyring to unlock it, which shows the desktop's unlock
// prompt. A look the user caused may; one of the application's own (a retry) never does, so that a user who
// dismissed the prompt is not asked again and again.
enum class UnlockPrompt { allowed, never };

Lookup lookup(std::chrono::milliseconds timeout = defaultTimeout, UnlockPrompt prompt = UnlockPrompt::allowed);

// The stored map; none when there is no item, the store cannot be reached in time, or the data is not a JSON
// object of strings.
std::optional<CredentialMap> load(std::chrono::milliseconds timeout = defaultTimeout);

// True when the map holds non-empty "QUANDREL_ACCESS_KEY" and "QUANDREL_DEVICE_ID".
bool isPaired(const CredentialMap& credentials);

// True when the stored map holds non-empty "QUANDREL_ACCESS_KEY" and "QUANDREL_DEVICE_ID".
bool hasPairedCredentials(std::chrono::milliseconds timeout = defaultTimeout);

// Stores the map, replacing the item in place: a save that fails leaves the previous item as it was. Throws
// nlohmann::json's error for text that is not UTF-8 (before the store is touched), and SaveError.
void save(const CredentialMap& credentials, std::chrono::milliseconds timeout = defaultTimeout);

// The stored form, and its reading (none for anything but a JSON object whose members are all strings).
std::string encode(const CredentialMap& credentials);
std::optional<CredentialMap> decode(std::string_view data);

} // namespace quandrel::KeychainStore
