// Keychain items as Secret Service items of the default collection, with the
// attributes service and account under a schema of our own.
//
// The trap: libsecret answers "nothing found" alike for a missing item, a locked
// default collection and no default collection at all. So when a lookup or a
// clear finds nothing, one cheap check of the default collection decides whether
// that was really a missing item. The check is made once a batch (one command):
// the user can lock the keyring between any two commands, and a locked keyring
// makes every call of a batch fail or find nothing alike.

#include "platform/keychain/keychain.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace keychain {
namespace {

constexpr std::string_view kEmptyReason = "cannot be empty";
constexpr std::string_view kNotUtf8Reason = "must be valid UTF-8";
constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
constexpr std::string_view kLockedText = "the default collection is locked";
constexpr std::string_view kNoCollectionText = "there is no default collection";
constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kDefaultAliasPath = "/org/freedesktop/secrets/aliases/default";

const SecretSchema& schema() {
    static const SecretSchema value = [] {
        SecretSchema s{};  // every field, the reserved ones included, starts zeroed
        s.name = "com.vantorell.quorvane.desktop.Keychain";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return value;
}

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// The attribute table points into `entry`; it lives no longer than one call.
std::unique_ptr<GHashTable, HashTableUnref> attributes_of(const Entry& entry) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    return std::unique_ptr<GHashTable, HashTableUnref>(table);
}

bool is_access_failure(const GError* e) {
    if (e->domain == SECRET_ERROR) return e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT;
    if (e->domain == G_IO_ERROR) return e->code != G_IO_ERROR_CANCELLED && e->code != G_IO_ERROR_PERMISSION_DENIED;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_IO_ERROR:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_NO_NETWORK:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
            case G_DBUS_ERROR_UNKNOWN_METHOD:  // the keyring daemon's answer for a collection that does not exist
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
                return true;
            default:
                return false;
        }
    }
    return false;
}

Error access_error(std::string_view message) {
    return Error{ErrorKind::access, std::string(kAccessPrefix).append(message)};
}

Error error_of(GError* e) {
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    const std::string_view message = e->message ? e->message : "";
    if (is_access_failure(e)) return access_error(message);
    return Error{ErrorKind::failure, std::string(kFailurePrefix).append(message)};
}

// A daemon restarted under us leaves the shared service connection pointing at
// a session that no longer exists. Dropping the connection and trying once more
// fixes that; a failure of the keychain's own (locked, missing object) would
// only repeat, so those are not retried.
template <class Call>
auto with_retry(Call call) {
    GError* raw = nullptr;
    auto result = call(&raw);
    if (raw && raw->domain != SECRET_ERROR) {
        g_clear_error(&raw);
        secret_service_disconnect();
        result = call(&raw);
    }
    return std::pair{std::move(result), ErrorPtr(raw)};
}

// The daemon's answers for a path with no collection behind it.
bool names_no_object(const GError* e) {
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_UNKNOWN_METHOD:  // gnome-keyring's "Object does not exist at path …"
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        case G_DBUS_ERROR_UNKNOWN_PROPERTY:
            return true;
        default:
            return false;
    }
}

// Tells "no such item" from "the default collection is absent or locked": one
// round trip, the Locked property of the collection under the alias path that
// the Secret Service defines, over libsecret's shared service connection.
Result<void> check_default_collection() {
    GError* raw = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service) return std::unexpected(error ? error_of(error.get()) : access_error(kNoCollectionText));

    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get()));
    raw = nullptr;
    std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
        connection, kSecretsBusName, kDefaultAliasPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
    error.reset(raw);
    if (error) {
        // No collection under the alias, or an alias that names a collection
        // the daemon does not have.
        if (names_no_object(error.get())) return std::unexpected(access_error(kNoCollectionText));
        return std::unexpected(error_of(error.get()));
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    std::unique_ptr<GVariant, VariantUnref> locked(boxed);
    if (!g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(locked.get()))
        return std::unexpected(access_error(kLockedText));
    return {};
}

Error no_entry_or_collection_failure(Batch& batch) {
    if (!batch.collection_unlocked) {
        if (auto checked = check_default_collection(); !checked) return std::move(checked.error());
        batch.collection_unlocked = true;
    }
    return Error{ErrorKind::no_entry, std::string(kNoEntryText)};
}

// Any failure to reach the keychain: the next miss is checked again.
template <class T>
Result<T> noted(Result<T> result, Batch& batch) {
    if (!result && result.error().kind == ErrorKind::access) batch.collection_unlocked = false;
    return result;
}

base::Error invalid_attribute(std::string_view attribute, std::string_view reason) {
    return base::Error{std::string("Attribute ").append(attribute).append(" is invalid: ").append(reason)};
}

Result<Bytes> lookup(const Entry& entry, Batch& batch) {
    auto attributes = attributes_of(entry);
    auto [raw_value, error] = with_retry([&](GError** e) {
        return std::unique_ptr<SecretValue, ValueUnref>(
            secret_password_lookupv_binary_sync(&schema(), attributes.get(), nullptr, e));
    });
    if (error) return std::unexpected(error_of(error.get()));
    if (!raw_value) return std::unexpected(no_entry_or_collection_failure(batch));
    gsize length = 0;
    const gchar* data = secret_value_get(raw_value.get(), &length);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    return Bytes(bytes, bytes + length);
}

Result<void> store(const Entry& entry, std::span<const std::uint8_t> bytes) {
    auto attributes = attributes_of(entry);
    const std::string label = entry.service + ": " + entry.account;
    // secret_value_new copies the bytes; a zero length is a valid, empty secret.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()), kContentType));
    auto [stored, error] = with_retry([&](GError** e) {
        return secret_password_storev_binary_sync(&schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value.get(), nullptr, e);
    });
    if (error) return std::unexpected(error_of(error.get()));
    if (!stored) return std::unexpected(Error{ErrorKind::failure, std::string(kFailurePrefix).append("the item was not stored")});
    return {};
}

Result<void> clear(const Entry& entry, Batch& batch) {
    auto attributes = attributes_of(entry);
    auto [deleted, error] = with_retry([&](GError** e) {
        return secret_password_clearv_sync(&schema(), attributes.get(), nullptr, e);
    });
    if (error) return std::unexpected(error_of(error.get()));
    if (!deleted) return std::unexpected(no_entry_or_collection_failure(batch));
    return {};
}

}  // namespace

base::Result<Entry> make_entry(std::string_view service, std::string_view account) {
    if (service.empty()) return std::unexpected(invalid_attribute("service", kEmptyReason));
    if (account.empty()) return std::unexpected(invalid_attribute("user", kEmptyReason));
    // libsecret refuses non-UTF-8 attribute values with a critical warning and no
    // error, so they are refused here, before any call.
    if (!g_utf8_validate(service.data(), static_cast<gssize>(service.size()), nullptr))
        return std::unexpected(invalid_attribute("service", kNotUtf8Reason));
    if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
        return std::unexpected(invalid_attribute("user", kNotUtf8Reason));
    return Entry{std::string(service), std::string(account)};
}

Result<Bytes> get_secret(const Entry& entry, Batch& batch) { return noted(lookup(entry, batch), batch); }

Result<void> set_secret(const Entry& entry, std::span<const std::uint8_t> bytes, Batch& batch) {
    return noted(store(entry, bytes), batch);
}

Result<void> delete_credential(const Entry& entry, Batch& batch) { return noted(clear(entry, batch), batch); }

Result<Bytes> get_secret(const Entry& entry) {
    Batch batch;
    return get_secret(entry, batch);
}

Result<void> set_secret(const Entry& entry, std::span<const std::uint8_t> bytes) {
    Batch batch;
    return set_secret(entry, bytes, batch);
}

Result<void> delete_credential(const Entry& entry) {
    Batch batch;
    return delete_credential(entry, batch);
}

}  // namespace keychain
