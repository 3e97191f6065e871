// Secure storage engine: text values under text keys, laid out in keychain items.
//
// A value is cut into chunk items of at most 2048 bytes ("KEY#G.I") of one
// generation G; the manifest item under the key itself ("v2:G:C:DIGEST") names
// the generation, the chunk count and the SHA-256 of the value. Writing the
// manifest is the commit point; the previous generation is deleted only after
// it, so a value that was readable stays readable until the new one is.
//
// The operations block on the keychain: call them on blocking threads only.
// Operations on one key are ordered by a per-key lock within the process.
// This layout is what users have stored: changing it makes their data unreadable.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "packages/desktop/src/secure_storage/secret_store.hpp"
#include "platform/base/error.hpp"

namespace secure_storage {

inline constexpr std::size_t kMaxKeyBytes = 200;
inline constexpr char kChunkSeparator = '#';
inline constexpr std::size_t kMaxValueBytes = 16384;
inline constexpr std::size_t kChunkBytes = 2048;
inline constexpr std::uint32_t kMaxChunks = kMaxValueBytes / kChunkBytes;
inline constexpr std::string_view kManifestVersion = "v2";
inline constexpr std::string_view kNativePrefix = "native.";

using Digest = std::array<std::uint8_t, 32>;

struct Manifest {
    std::uint32_t generation = 0;
    std::uint32_t chunk_count = 0;
    Digest digest{};
};

// The three operations.
base::Result<std::optional<std::string>> read(SecretStore& store, std::string_view key);
base::Result<void> write(SecretStore& store, std::string_view key, std::span<const std::uint8_t> value);
base::Result<void> remove(SecretStore& store, std::string_view key);

// Keys under "native." (any ASCII case) belong to native code, not the page.
base::Result<void> require_webview_key(std::string_view key);

// Pieces of the above, exposed for tests and tools.
base::Result<std::optional<Manifest>> manifest_of(SecretStore& store, std::string_view key);
std::optional<Digest> digest_from_hex(std::string_view text);
base::Result<void> delete_generation(SecretStore& store, std::string_view key, std::uint32_t generation,
                                     std::uint32_t chunk_count);
std::shared_ptr<std::mutex> key_lock(std::string_view key);
Digest digest_of(std::span<const std::uint8_t> bytes);
std::string hex_of(std::span<const std::uint8_t> bytes);

std::string manifest_text(const Manifest& manifest);
std::string chunk_account(std::string_view key, std::uint32_t generation, std::uint32_t index);
bool is_utf8(std::span<const std::uint8_t> bytes);
// Number of keys that have reached key_lock since the process started.
std::size_t lock_count();

}  // namespace secure_storage
