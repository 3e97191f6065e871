/*
 * Offers reading, writing and deleting of stored secrets as coroutines, each in a typed form and a
 * form for calls with JSON arguments. The JSON form extracts the arguments, awaits the typed one
 * and turns its result into JSON. The typed form first checks the key, then opens a store under
 * the application's identifier and runs the operation on a blocking thread. Errors travel back
 * unchanged as the unexpected value at every stage.
 */
#include "packages/desktop/src/secure_storage/commands.hpp"

#include "packages/desktop/src/secure_storage/engine.hpp"
#include "packages/desktop/src/secure_storage/keyring_store.hpp"

namespace secure_storage {

// Each blocking work is a named lambda moved into on_blocking_thread: GCC 12
// mis-moves a capturing lambda temporary made inside a coroutine (its strings
// then point into the old frame).

runtime::Task<base::Result<std::optional<std::string>>> secure_storage_read(framework::AppHandle app, std::string key) {
    // Checked before the store is made, so a refused key never reaches the keyring.
    if (auto allowed = require_webview_key(key); !allowed) co_return std::unexpected(std::move(allowed.error()));
    KeyringStore store(app.config().identifier);
    // The lambda owns the store and the key, so the work on the other thread does not refer to
    // this coroutine's variables. It is mutable so that the store is passed on as non-const.
    auto work = [store = std::move(store), key = std::move(key)]() mutable { return read(store, key); };
    co_return co_await on_blocking_thread(app.runtime(), std::move(work));
}

runtime::Task<base::Result<void>> secure_storage_write(framework::AppHandle app, std::string key, std::string value) {
    if (auto allowed = require_webview_key(key); !allowed) co_return std::unexpected(std::move(allowed.error()));
    KeyringStore store(app.config().identifier);
    auto work = [store = std::move(store), key = std::move(key), value = std::move(value)]() mutable {
        // The byte view is formed when the work runs, after the last move of the string; one taken
        // earlier could point at the old place of a short string. The explicit length keeps any
        // zero bytes in the value.
        return write(store, key, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
    };
    co_return co_await on_blocking_thread(app.runtime(), std::move(work));
}

runtime::Task<base::Result<void>> secure_storage_delete(framework::AppHandle app, std::string key) {
    if (auto allowed = require_webview_key(key); !allowed) co_return std::unexpected(std::move(allowed.error()));
    KeyringStore store(app.config().identifier);
    auto work = [store = std::move(store), key = std::move(key)]() mutable { return remove(store, key); };
    co_return co_await on_blocking_thread(app.runtime(), std::move(work));
}

runtime::Task<base::Result<framework::Json>> read_invocation(framework::AppHandle app, framework::Invocation inv) {
    auto key = framework::arg<std::string>(inv, "key");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto value = co_await secure_storage_read(std::move(app), std::move(*key));
    if (!value) co_return std::unexpected(std::move(value.error()));
    // A missing entry becomes JSON null, while a stored empty string stays "", so the caller can
    // tell the two apart.
    co_return *value ? framework::Json(std::move(**value)) : framework::Json(nullptr);
}

runtime::Task<base::Result<framework::Json>> write_invocation(framework::AppHandle app, framework::Invocation inv) {
    auto key = framework::arg<std::string>(inv, "key");
    if (!key) co_return std::unexpected(std::move(key.error()));
    // Both arguments are extracted before anything is written, so a call without a usable value
    // changes nothing. If both are bad, the key's error is the one reported.
    auto value = framework::arg<std::string>(inv, "value");
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto written = co_await secure_storage_write(std::move(app), std::move(*key), std::move(*value));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return framework::Json(nullptr);
}

runtime::Task<base::Result<framework::Json>> delete_invocation(framework::AppHandle app, framework::Invocation inv) {
    auto key = framework::arg<std::string>(inv, "key");
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto deleted = co_await secure_storage_delete(std::move(app), std::move(*key));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    // Success has no value of its own and is answered with null, as for a write.
    co_return framework::Json(nullptr);
}

}  // namespace secure_storage
