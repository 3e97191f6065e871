// The keychain layer: byte strings kept in the user's keychain as items named
// by (service, account). The interface is platform-neutral; keychain_linux.cpp
// implements it over the Secret Service.
//
// Every call blocks until the keychain has answered and may be made from any
// thread. Calls that belong together (the calls of one command) may share a
// Batch; nothing else is kept between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace keychain {

using Bytes = std::vector<std::uint8_t>;

// Names one item. Making an entry does not touch the keychain.
struct Entry {
    std::string service;
    std::string account;
};

enum class ErrorKind {
    no_entry,  // the item does not exist: an answer, not a failure
    access,    // the keychain cannot be reached, has no collection, or is locked
    failure,   // any other failure
};

struct Error {
    ErrorKind kind;
    std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline constexpr std::string_view kAccessPrefix = "Couldn't access platform secure storage: ";
inline constexpr std::string_view kFailurePrefix = "Platform secure storage failure: ";

// What the calls of one batch learned of the keychain. Finding no item may
// also mean that the default collection is locked or missing, which costs a
// check to tell; once a check in the batch has found the collection there and
// unlocked, a later miss of the same batch is a miss without a second check.
// A failure to reach the keychain makes the batch forget it.
struct Batch {
    bool collection_unlocked = false;
};

// Fails with "Attribute service|user is invalid: ..." for an empty or non-UTF-8 name
// (the keychain stores names as UTF-8 text).
base::Result<Entry> make_entry(std::string_view service, std::string_view account);

Result<Bytes> get_secret(const Entry& entry, Batch& batch);
// Creates the item or replaces its bytes whole.
Result<void> set_secret(const Entry& entry, std::span<const std::uint8_t> bytes, Batch& batch);
Result<void> delete_credential(const Entry& entry, Batch& batch);

// Each call a batch of its own.
Result<Bytes> get_secret(const Entry& entry);
Result<void> set_secret(const Entry& entry, std::span<const std::uint8_t> bytes);
Result<void> delete_credential(const Entry& entry);

}  // namespace keychain
