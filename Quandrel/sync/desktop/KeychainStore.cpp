#include "Quandrel/sync/desktop/KeychainStore.h"

#include "Quandrel/sync/desktop/GErrorPtr.h"
#include "Quandrel/sync/desktop/GObjectPtr.h"

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quandrel::KeychainStore {

namespace {

constexpr const char* kService = "app.quandrel.mac";
constexpr const char* kAccount = "credentials";
constexpr const char* kLabel = "Quandrel credentials";

// How long a cancelled call may take to wind down before the caller stops waiting for it.
constexpr std::chrono::seconds kCancelGrace{1};

const SecretSchema* schema() {
    static const SecretSchema* const instance =
        secret_schema_new(kService, SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return instance;
}

// Runs one blocking secret-service call on a worker thread and waits at most `timeout` for it. On timeout the
// call is cancelled; should it still not return, the worker is left to finish on its own, holding everything
// it uses, so that the caller is never held up. Returns whether the call finished (in time or on cancel).
bool runBounded(std::chrono::milliseconds timeout, std::function<void(GCancellable*)> call) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable finishedChanged;
        bool finished = false;
        GCancellable* cancellable = g_cancellable_new();
        Shared() = default;
        ~Shared() { g_object_unref(cancellable); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
    };
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, call = std::move(call)] {
        call(shared->cancellable);
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->finishedChanged.notify_all();
    });

    std::unique_lock lock(shared->mutex);
    if (!shared->finishedChanged.wait_for(lock, timeout, [&] { return shared->finished; })) {
        g_cancellable_cancel(shared->cancellable);
        if (!shared->finishedChanged.wait_for(lock, kCancelGrace, [&] { return shared->finished; })) {
            lock.unlock();
            worker.detach();
            return false;
        }
    }
    lock.unlock();
    worker.join();
    return true;
}

} // namespace

std::string encode(const CredentialMap& credentials) {
    return nlohmann::json(credentials).dump();
}

std::optional<CredentialMap> decode(std::string_view data) {
    const nlohmann::json json = nlohmann::json::parse(data, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    CredentialMap credentials;
    for (const auto& [key, value] : json.items()) {
        if (!value.is_string()) {
            return std::nullopt;
        }
        credentials.emplace(key, value.get<std::string>());
    }
    return credentials;
}

namespace {

// Errors that mean the keyring is there but did not answer: a time-out (ours cancels the call), or a locked
// collection that could not be unlocked without the user.
bool isUnanswered(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        return error->code == G_IO_ERROR_CANCELLED || error->code == G_IO_ERROR_TIMED_OUT;
    }
    if (error->domain == G_DBUS_ERROR) {
        return error->code == G_DBUS_ERROR_NO_REPLY || error->code == G_DBUS_ERROR_TIMEOUT ||
               error->code == G_DBUS_ERROR_TIMED_OUT;
    }
    return error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
}

// What one look at the store found: the item's data, or why there is none.
struct Found {
    std::optional<std::string> data;
    Lookup::Outcome outcome = Lookup::Outcome::unanswered;
};

// The store's item (an unlocked one before a locked one), its secret read when it is unlocked. The secret service
// shows its unlock prompt only when asked to unlock an item, which `prompt` allows or not; the search and the
// reading of secrets never prompt.
Found find(UnlockPrompt prompt, GCancellable* cancellable) {
    GError* error = nullptr;
    GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error));
    GErrorPtr serviceError(error);
    if (!service) {
        return {std::nullopt, serviceError && isUnanswered(serviceError.get()) ? Lookup::Outcome::unanswered
                                                                               : Lookup::Outcome::noService};
    }

    GHashTable* attributes = secret_attributes_build(schema(), "service", kService, "account", kAccount, nullptr);
    GList* items = secret_service_search_sync(service.get(), schema(), attributes, SECRET_SEARCH_LOAD_SECRETS,
                                              cancellable, &error);
    g_hash_table_unref(attributes);
    GErrorPtr searchError(error);
    if (searchError) {
        return {std::nullopt,
                isUnanswered(searchError.get()) ? Lookup::Outcome::unanswered : Lookup::Outcome::noService};
    }
    if (items == nullptr) {
        return {std::nullopt,
                g_cancellable_is_cancelled(cancellable) ? Lookup::Outcome::unanswered : Lookup::Outcome::answered};
    }

    SecretItem* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item) && prompt == UnlockPrompt::allowed) {
        GList one{item, nullptr, nullptr};
        // Failures (dismissed, no prompter, cancelled) leave the item locked, which the read below then tells.
        secret_service_unlock_sync(service.get(), &one, cancellable, nullptr, nullptr);
        secret_item_load_secret_sync(item, cancellable, nullptr);
    }
    Found found;
    if (SecretValue* value = secret_item_get_secret(item)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        found.data = std::string(bytes, length);
        found.outcome = Lookup::Outcome::answered;
        secret_value_unref(value); // wipes the copy that libsecret held
    }
    g_list_free_full(items, g_object_unref);
    return found; // no secret: the item stayed locked, or the read was cut short
}

} // namespace

Lookup lookup(std::chrono::milliseconds timeout, UnlockPrompt prompt) {
    try {
        auto found = std::make_shared<Found>();
        const bool finished =
            runBounded(timeout, [found, prompt](GCancellable* cancellable) { *found = find(prompt, cancellable); });
        if (!finished) {
            return {};
        }
        Lookup result{found->outcome, std::nullopt};
        if (found->data) {
            result.credentials = decode(*found->data);
        }
        return result;
    } catch (const std::exception&) {
        return {Lookup::Outcome::noService, std::nullopt}; // a store that cannot be asked reads as no store
    }
}

std::optional<CredentialMap> load(std::chrono::milliseconds timeout) {
    return lookup(timeout).credentials;
}

bool isPaired(const CredentialMap& credentials) {
    const auto nonEmpty = [&](const char* key) {
        const auto found = credentials.find(key);
        return found != credentials.end() && !found->second.empty();
    };
    return nonEmpty("QUANDREL_ACCESS_KEY") && nonEmpty("QUANDREL_DEVICE_ID");
}

bool hasPairedCredentials(std::chrono::milliseconds timeout) {
    const std::optional<CredentialMap> credentials = load(timeout);
    return credentials && isPaired(*credentials);
}

void save(const CredentialMap& credentials, std::chrono::milliseconds timeout) {
    struct Outcome {
        std::string json;
        bool stored = false;
        int status = G_IO_ERROR_TIMED_OUT;
    };
    auto outcome = std::make_shared<Outcome>();
    outcome->json = encode(credentials);

    // Storing an item with the same attributes replaces it in one step, so the old item survives a failure.
    const bool finished = runBounded(timeout, [outcome](GCancellable* cancellable) {
        GError* error = nullptr;
        outcome->stored =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, outcome->json.c_str(), cancellable,
                                       &error, "service", kService, "account", kAccount, nullptr) != FALSE;
        GErrorPtr owned(error);
        if (!outcome->stored) {
            outcome->status = owned ? owned->code : -1;
        }
    });
    if (!finished) {
        throw SaveError(G_IO_ERROR_TIMED_OUT);
    }
    if (!outcome->stored) {
        throw SaveError(outcome->status);
    }
}

} // namespace quandrel::KeychainStore
