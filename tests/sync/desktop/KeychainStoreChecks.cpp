// Checks of the credential store against a real D-Bus session. Run through the scripts beside this file, which
// start the session with or without a keyring daemon; each suite expects its own kind of session.

#include "Quandrel/sync/desktop/KeychainStore.h"

#include "support/SecretServiceWatch.h"
#include "sync/Fixtures.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using KeychainStore::CredentialMap;

// The attributes under which the store keeps its item; read back here through libsecret itself.
const SecretSchema* storeSchema() {
    static const SecretSchema* const schema =
        secret_schema_new("app.quandrel.mac", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return schema;
}

// Writes raw data into the store's item, as another program or an older version might have.
void storeRaw(const std::string& data) {
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(storeSchema(), SECRET_COLLECTION_DEFAULT, "raw", data.c_str(), nullptr, &error,
                                   "service", "app.quandrel.mac", "account", "credentials", nullptr);
    ASSERT_TRUE(stored) << (error ? error->message : "");
}

void clearItem() {
    secret_password_clear_sync(storeSchema(), nullptr, nullptr, "service", "app.quandrel.mac", "account", "credentials",
                               nullptr);
}

GVariant* callSecretService(const char* method, GVariant* arguments, const GVariantType* replyType) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr) << (error ? error->message : "");
    if (bus == nullptr) {
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", method, arguments, replyType,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    EXPECT_NE(reply, nullptr) << (error ? error->message : "");
    return reply;
}

// Items with the store's attributes, locked or not, counted by the service itself.
std::size_t itemCount() {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", "app.quandrel.mac");
    g_variant_builder_add(&attributes, "{ss}", "account", "credentials");
    GVariant* reply = callSecretService("SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"));
    if (reply == nullptr) {
        return 0;
    }
    GVariant* unlocked = g_variant_get_child_value(reply, 0);
    GVariant* locked = g_variant_get_child_value(reply, 1);
    const std::size_t count = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return count;
}

const CredentialMap kPaired{
    {"QUANDREL_ACCESS_KEY", "AKIAEXAMPLE"},
    {"QUANDREL_SECRET_KEY", "s3cr\"et\\/é✓"},
    {"QUANDREL_DEVICE_ID", "mac-1"},
    {"QUANDREL_ENDPOINT", "https://s3.example.com"},
    {"QUANDREL_EMPTY", ""},
};

class KeychainStoreWithKeyring : public ::testing::Test {
protected:
    void SetUp() override { clearItem(); }
};

TEST_F(KeychainStoreWithKeyring, SavedMapLoadsBackEqual) {
    EXPECT_EQ(KeychainStore::load(), std::nullopt);
    KeychainStore::save(kPaired);
    EXPECT_EQ(KeychainStore::load(), kPaired);
    EXPECT_TRUE(KeychainStore::hasPairedCredentials());

    KeychainStore::save({});
    EXPECT_EQ(KeychainStore::load(), CredentialMap{});
}

TEST_F(KeychainStoreWithKeyring, SavingAgainReplacesTheOneItem) {
    KeychainStore::save(kPaired);
    CredentialMap second = kPaired;
    second["QUANDREL_ENCRYPTION"] = "on";
    second.erase("QUANDREL_ENDPOINT");
    KeychainStore::save(second);

    EXPECT_EQ(itemCount(), 1u);
    EXPECT_EQ(KeychainStore::load(), second);
}

TEST_F(KeychainStoreWithKeyring, PairedNeedsAccessKeyAndDeviceId) {
    struct Case {
        CredentialMap map;
        bool paired;
    };
    const std::vector<Case> cases{
        {{{"QUANDREL_ACCESS_KEY", "AK"}, {"QUANDREL_DEVICE_ID", "D"}}, true},
        {{{"QUANDREL_ACCESS_KEY", "AK"}, {"QUANDREL_DEVICE_ID", ""}}, false},
        {{{"QUANDREL_ACCESS_KEY", ""}, {"QUANDREL_DEVICE_ID", "D"}}, false},
        {{{"QUANDREL_ACCESS_KEY", "AK"}}, false},
        {{{"QUANDREL_DEVICE_ID", "D"}, {"QUANDREL_SECRET_KEY", "S"}, {"QUANDREL_BUCKET", "B"}}, false},
    };
    for (const Case& c : cases) {
        KeychainStore::save(c.map);
        EXPECT_EQ(KeychainStore::hasPairedCredentials(), c.paired) << KeychainStore::encode(c.map);
    }
    clearItem();
    EXPECT_FALSE(KeychainStore::hasPairedCredentials());
}

TEST_F(KeychainStoreWithKeyring, DataThatIsNotAnObjectOfStringsLoadsAsNothing) {
    for (const std::string data :
         {R"({"QUANDREL_ACCESS_KEY":"AK","QUANDREL_DEVICE_ID":1})", "[\"a\"]", "{", "not json"}) {
        storeRaw(data);
        EXPECT_EQ(KeychainStore::load(), std::nullopt) << data;
        EXPECT_FALSE(KeychainStore::hasPairedCredentials()) << data;
    }
    // Any standard escaping and member order reads.
    storeRaw(R"( { "QUANDREL_DEVICE_ID" : "d\u00e9", "QUANDREL_ACCESS_KEY":"A\/K" } )");
    EXPECT_EQ(KeychainStore::load(),
              (CredentialMap{{"QUANDREL_ACCESS_KEY", "A/K"}, {"QUANDREL_DEVICE_ID", "d\xc3\xa9"}}));
}

TEST_F(KeychainStoreWithKeyring, UnencodableTextFailsBeforeTheStoreIsTouched) {
    KeychainStore::save(kPaired);
    EXPECT_THROW(KeychainStore::save({{"QUANDREL_ACCESS_KEY", "\xff"}}), nlohmann::json::exception);
    EXPECT_EQ(KeychainStore::load(), kPaired);
}

TEST_F(KeychainStoreWithKeyring, ALookupTellsNoItemFromAnItem) {
    using Outcome = KeychainStore::Lookup::Outcome;
    const KeychainStore::Lookup none = KeychainStore::lookup();
    EXPECT_EQ(none.outcome, Outcome::answered);
    EXPECT_EQ(none.credentials, std::nullopt);

    KeychainStore::save(kPaired);
    const KeychainStore::Lookup found = KeychainStore::lookup();
    EXPECT_EQ(found.outcome, Outcome::answered);
    EXPECT_EQ(found.credentials, kPaired);
}

// Unlocking a locked item is what shows the keyring's prompt; only a look that allows it asks.
TEST_F(KeychainStoreWithKeyring, OnlyALookThatMayPromptAsksToUnlockALockedItem) {
    using Outcome = KeychainStore::Lookup::Outcome;
    using KeychainStore::UnlockPrompt;
    KeychainStore::save(kPaired);
    const testing::SecretServiceWatch watch;
    // Each look searches once. The bus hands the watch one connection's calls in their order, so once a look's
    // search has arrived, so has every prompt before it.
    const auto searchesSeen = [&watch](int count) {
        const Clock::time_point deadline = Clock::now() + 10s;
        while (watch.searches() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        return watch.searches() >= count;
    };

    {
        const testing::SecretServiceWatch::LockedKeyring locked;
        EXPECT_EQ(KeychainStore::lookup(3s, UnlockPrompt::never).outcome, Outcome::unanswered);
        // Nothing here can show the prompt, so it ends at once as dismissed and the item stays locked.
        EXPECT_EQ(KeychainStore::lookup(3s, UnlockPrompt::allowed).outcome, Outcome::unanswered);
        EXPECT_EQ(KeychainStore::lookup(3s, UnlockPrompt::never).outcome, Outcome::unanswered);
        ASSERT_TRUE(searchesSeen(3));
        EXPECT_EQ(watch.prompts(), 1);
    }

    // Unlocked elsewhere, a look that may not prompt reads it.
    const KeychainStore::Lookup found = KeychainStore::lookup(3s, UnlockPrompt::never);
    EXPECT_EQ(found.outcome, Outcome::answered);
    EXPECT_EQ(found.credentials, kPaired);
    ASSERT_TRUE(searchesSeen(4));
    EXPECT_EQ(watch.prompts(), 1);
}

TEST_F(KeychainStoreWithKeyring, ALockedKeyringFailsTheSaveWithoutHangingAndKeepsTheItem) {
    KeychainStore::save(kPaired);
    // Locking asks for nothing; unlocking again would.
    testing::SecretServiceWatch::lock();

    // Unlocking would need a prompt, and there is no display to show one.
    const Clock::time_point start = Clock::now();
    EXPECT_THROW(KeychainStore::save({{"QUANDREL_ACCESS_KEY", "other"}}, 3s), KeychainStore::SaveError);
    EXPECT_EQ(KeychainStore::load(3s), std::nullopt);
    // Locked is not "no item": whoever asked must ask again later.
    EXPECT_EQ(KeychainStore::lookup(3s).outcome, KeychainStore::Lookup::Outcome::unanswered);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(itemCount(), 1u);
}

// Without any secret service: every call fails by itself, well before its timeout.
class KeychainStoreWithoutService : public ::testing::Test {};

TEST_F(KeychainStoreWithoutService, LoadGivesNothingAndSaveTheUserError) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(KeychainStore::load(), std::nullopt);
    EXPECT_EQ(KeychainStore::lookup().outcome, KeychainStore::Lookup::Outcome::noService);
    EXPECT_FALSE(KeychainStore::hasPairedCredentials());
    try {
        KeychainStore::save(kPaired);
        ADD_FAILURE() << "save succeeded without a store";
    } catch (const KeychainStore::SaveError& error) {
        EXPECT_STREQ(error.what(), "Could not save Quandrel secrets to the keyring.");
        EXPECT_NE(error.status(), 0);
    }
    EXPECT_LT(Clock::now() - start, KeychainStore::defaultTimeout);
}

// A service that owns the secret-service name but never answers, like a keyring stuck behind a prompt.
class KeychainStoreHangingService : public ::testing::Test {
protected:
    void SetUp() override {
        m_connection = testing::SecretServiceWatch::ownConnection();
        ASSERT_NE(m_connection, nullptr);
        g_dbus_connection_add_filter(m_connection, &swallowCalls, nullptr, nullptr);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        ASSERT_NE(reply, nullptr) << (error ? error->message : "");
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        ASSERT_EQ(result, 1u) << "could not own org.freedesktop.secrets";
    }

    void TearDown() override {
        if (m_connection != nullptr) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
    }

    static GDBusMessage* swallowCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
        }
        return message;
    }

    GDBusConnection* m_connection = nullptr;
};

TEST_F(KeychainStoreHangingService, CallsGiveUpAfterTheirTimeout) {
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(KeychainStore::lookup(2s).outcome, KeychainStore::Lookup::Outcome::unanswered);
    EXPECT_FALSE(KeychainStore::hasPairedCredentials(2s));
    EXPECT_THROW(KeychainStore::save(kPaired, 2s), KeychainStore::SaveError);
    // Three calls of two seconds each, plus their wind-down; far below the bus's own 25-second call timeout.
    EXPECT_LT(Clock::now() - start, 20s);
}

} // namespace
} // namespace quandrel
