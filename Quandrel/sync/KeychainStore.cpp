#include "Quandrel/sync/KeychainStore.h"

#include "Quandrel/sync/GErrorPtr.h"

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

std::optional<CredentialMap> load(std::chrono::milliseconds timeout) {
    try {
        auto data = std::make_shared<std::optional<std::string>>();
        const bool finished = runBounded(timeout, [data](GCancellable* cancellable) {
            GError* error = nullptr;
            gchar* password = secret_password_lookup_sync(schema(), cancellable, &error, "service", kService, "account",
                                                          kAccount, nullptr);
            GErrorPtr owned(error);
            if (password != nullptr) {
                *data = std::string(password);
                secret_password_free(password); // wipes the copy that libsecret held
            }
        });
        if (!finished || !*data) {
            return std::nullopt;
        }
        return decode(**data);
    } catch (const std::exception&) {
        return std::nullopt; // a store that cannot be asked reads as no item
    }
}

bool hasPairedCredentials(std::chrono::milliseconds timeout) {
    const std::optional<CredentialMap> credentials = load(timeout);
    if (!credentials) {
        return false;
    }
    const auto nonEmpty = [&](const char* key) {
        const auto found = credentials->find(key);
        return found != credentials->end() && !found->second.empty();
    };
    return nonEmpty("QUANDREL_ACCESS_KEY") && nonEmpty("QUANDREL_DEVICE_ID");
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
