/*
 * Sorts keychain outcomes into the store's three kinds of answer: a value, an absence, or a
 * failure. A missing entry is an empty optional for a read and success for a delete, which makes
 * deleting repeatable. For other failures of the keychain calls only the text is passed on, so
 * callers cannot branch on the error kind.
 */
#include "packages/desktop/src/secure_storage/keyring_store.hpp"

namespace secure_storage {

base::Result<keychain::Entry> KeyringStore::entry(std::string_view account) const {
    return keychain::make_entry(service_, account);
}

base::Result<std::optional<Bytes>> KeyringStore::get(std::string_view account) {
    QV_ASSIGN_OR_RETURN(const keychain::Entry e, entry(account));
    auto bytes = keychain::get_secret(e, batch_);
    if (bytes) return std::optional<Bytes>(std::move(*bytes));
    // An item stored with zero bytes has already returned above as a filled optional, so empty and
    // absent stay distinct.
    if (bytes.error().kind == keychain::ErrorKind::no_entry) return std::optional<Bytes>();
    return base::fail(std::move(bytes.error().text));
}

base::Result<void> KeyringStore::set(std::string_view account, std::span<const std::uint8_t> bytes) {
    QV_ASSIGN_OR_RETURN(const keychain::Entry e, entry(account));
    if (auto stored = keychain::set_secret(e, bytes, batch_); !stored) return base::fail(std::move(stored.error().text));
    return {};
}

base::Result<void> KeyringStore::delete_(std::string_view account) {
    QV_ASSIGN_OR_RETURN(const keychain::Entry e, entry(account));
    auto deleted = keychain::delete_credential(e, batch_);
    if (deleted || deleted.error().kind == keychain::ErrorKind::no_entry) return {};
    return base::fail(std::move(deleted.error().text));
}

}  // namespace secure_storage
