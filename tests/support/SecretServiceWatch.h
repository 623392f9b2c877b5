#pragma once

// What a program under test asks the session's keyring, counted on the bus itself, and the keyring locked and
// unlocked as its user would. For the checks that run inside a session of their own with a real keyring daemon
// (tests/sync/desktop/keychain-with-keyring.sh, which unlocks it with `password`). Needs gio-2.0.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>

namespace quandrel::testing {

class SecretServiceWatch {
public:
    // The password keychain-with-keyring.sh gives the keyring daemon.
    static constexpr const char* password = "quandrel-test-password";
    static constexpr const char* loginCollection = "/org/freedesktop/secrets/collection/login";

    // A connection to the session bus of the caller's own, apart from the process's shared one; none (and a
    // failure) when there is no bus.
    static GDBusConnection* ownConnection() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* connection = nullptr;
        if (address != nullptr) {
            connection = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (connection == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
        return connection;
    }

    // Becomes a monitor of the session bus on a connection of its own; GLib's worker thread counts, so the
    // counts move without an event loop.
    SecretServiceWatch() {
        m_connection = ownConnection();
        if (m_connection == nullptr)
            return;
        GError* error = nullptr;
        // The filter owns a share of the counts: GLib may still run it while the connection closes.
        g_dbus_connection_add_filter(m_connection, &countCall, new std::shared_ptr<Counts>(m_counts),
                                     [](gpointer share) { delete static_cast<std::shared_ptr<Counts>*>(share); });
        const char* const rules[] = {
            "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'",
            "type='method_call',interface='org.freedesktop.Secret.Service',member='SearchItems'",
            nullptr,
        };
        GVariant* reply = g_dbus_connection_call_sync(
            m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
            "BecomeMonitor", g_variant_new("(^asu)", rules, 0U), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << "could not watch the bus: " << error->message;
            g_error_free(error);
            return;
        }
        g_variant_unref(reply);
    }

    ~SecretServiceWatch() {
        if (m_connection != nullptr) {
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            g_object_unref(m_connection);
        }
    }

    SecretServiceWatch(const SecretServiceWatch&) = delete;
    SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

    // Unlock prompts opened: each is one the user would have seen.
    int prompts() const { return m_counts->prompts; }
    // Searches for items: every look at the keyring makes one.
    int searches() const { return m_counts->searches; }

    // Locks the login collection, as the desktop does after a while or on the user's request; asks nothing.
    static void lock() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus, nullptr);
        const char* const collections[] = {loginCollection, nullptr};
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
            g_variant_new("(^ao)", collections), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        g_object_unref(bus);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    }

    // Unlocks it with its password, the way the keyring's manager application does: no prompt.
    static void unlock() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus, nullptr);
        // The secret travels in a plain session, opened on the same connection as the unlock.
        GError* error = nullptr;
        GVariant* opened = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE,
            -1, nullptr, &error);
        ASSERT_NE(opened, nullptr) << error->message;
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* secret = g_variant_new(
            "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                                      "UnlockWithMasterPassword",
                                                      g_variant_new("(o@(oayays))", loginCollection, secret), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        g_variant_unref(output);
        g_variant_unref(opened);
        g_object_unref(bus);
        ASSERT_NE(reply, nullptr) << error->message;
        g_variant_unref(reply);
    }

    // The login collection locked while it lives, and unlocked again for the checks that follow.
    class LockedKeyring {
    public:
        LockedKeyring() { lock(); }
        ~LockedKeyring() { unlock(); }
        LockedKeyring(const LockedKeyring&) = delete;
        LockedKeyring& operator=(const LockedKeyring&) = delete;
    };

private:
    struct Counts {
        std::atomic<int> prompts{0};
        std::atomic<int> searches{0};
    };

    // Counts the watched calls and keeps every incoming call from GLib, which would otherwise answer it (and a
    // monitor that sends anything is thrown off the bus).
    static GDBusMessage* countCall(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
        Counts& counts = **static_cast<std::shared_ptr<Counts>*>(data);
        const char* member = g_dbus_message_get_member(message);
        if (member != nullptr && std::strcmp(member, "Prompt") == 0)
            ++counts.prompts;
        else if (member != nullptr && std::strcmp(member, "SearchItems") == 0)
            ++counts.searches;
        g_object_unref(message);
        return nullptr;
    }

    std::shared_ptr<Counts> m_counts = std::make_shared<Counts>();
    GDBusConnection* m_connection = nullptr;
};

} // namespace quandrel::testing
