// What secure storage needs of a keychain: byte strings by account name.
// A missing item is an answer (absent for get, success for delete), never an
// error; every other failure is one plain text, passed to the page unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace secure_storage {

using Bytes = std::vector<std::uint8_t>;

class SecretStore {
public:
    virtual ~SecretStore() = default;

    virtual base::Result<std::optional<Bytes>> get(std::string_view account) = 0;
    // Creates the item or replaces its bytes whole.
    virtual base::Result<void> set(std::string_view account, std::span<const std::uint8_t> bytes) = 0;
    // `delete` is a keyword; success also when no such item existed.
    virtual base::Result<void> delete_(std::string_view account) = 0;
};

}  // namespace secure_storage
