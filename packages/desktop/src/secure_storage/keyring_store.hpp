// The SecretStore over the user's keychain. It holds the service name and
// what its calls have learned of the keychain (a keychain batch): a command
// makes one store, so the default collection is checked at most once a
// command. Every operation makes a fresh keychain entry and one blocking
// keychain call.
#pragma once

#include <string>

#include "packages/desktop/src/secure_storage/secret_store.hpp"
#include "platform/keychain/keychain.hpp"

namespace secure_storage {

class KeyringStore final : public SecretStore {
public:
    explicit KeyringStore(std::string service) : service_(std::move(service)) {}

    base::Result<keychain::Entry> entry(std::string_view account) const;

    base::Result<std::optional<Bytes>> get(std::string_view account) override;
    base::Result<void> set(std::string_view account, std::span<const std::uint8_t> bytes) override;
    base::Result<void> delete_(std::string_view account) override;

    const std::string& service() const { return service_; }

private:
    std::string service_;
    keychain::Batch batch_;
};

}  // namespace secure_storage
