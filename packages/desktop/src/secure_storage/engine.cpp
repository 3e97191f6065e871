/*
 * Stores, reads and removes text values split over several keychain items, so that a failure part
 * way leaves either the old value or the new one. Each operation checks its arguments first, then
 * takes the key's lock from a process-wide map and holds it over all its store calls. The manifest
 * decides what exists: a write stores new chunks under the next generation number, then the
 * manifest, then deletes the old chunks, while a removal deletes the manifest before the chunks.
 * Chunks that no manifest names are ignored by reads, which is why failed clean-up is logged and
 * not returned.
 */
#include "packages/desktop/src/secure_storage/engine.hpp"

#include "platform/base/text.hpp"

#include <sodium.h>

#include <charconv>
#include <map>
#include <string>

#include "platform/base/diagnostics.hpp"

namespace secure_storage {
namespace {

constexpr std::string_view kKeyError = "secure storage keys are 1 to 200 bytes without '#'";
constexpr std::string_view kKeyNul = "secure storage keys cannot contain the character U+0000";
// Ends in a space because write appends the actual size in bytes.
constexpr std::string_view kValueTooLong = "secure storage values are at most 16384 bytes, not ";
constexpr std::string_view kReservedKey = "secure storage keys under native. are reserved for native code";
constexpr std::string_view kEntryPrefix = "secure storage entry ";
constexpr std::string_view kNoManifest = " carries no readable manifest";
constexpr std::string_view kMissingChunk = " is missing chunk ";
constexpr std::string_view kDigestMismatch = " does not match its manifest digest";
constexpr std::string_view kNotUtf8 = " is not UTF-8";
constexpr std::string_view kDiagnosticPrefix = "[secure-storage] ";
constexpr std::string_view kPreviousLeftBehind = ": the previous generation was left behind: ";
constexpr std::string_view kChunksLeftBehind = ": chunks were left behind: ";

// Puts the key between the prefix and the reason, as in "secure storage entry k is missing chunk
// 1".
base::Error entry_error(std::string_view key, std::string_view what) {
    return base::Error{std::string(kEntryPrefix).append(key).append(what)};
}

// Runs before key_lock in each operation, so a refused key adds no entry to the lock map. The
// separator is barred because a key such as "a#0.0" would be the same item name as the first chunk
// of key "a".
base::Result<void> check_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyBytes || key.find(kChunkSeparator) != std::string_view::npos)
        return base::fail(std::string(kKeyError));
    // The keychain takes names as C strings: one with U+0000 would name
    // another item, so it is refused here with its reason.
    if (key.find('\0') != std::string_view::npos) return base::fail(std::string(kKeyNul));
    return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A non-empty run of ASCII digits whose value fits in 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    // The digits are already checked, so what can still fail here is the range: 4294967295 passes
    // and 4294967296 is refused. Leading zeros are accepted.
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Gives nothing for any content that is not exactly four fields with valid numbers and digest; the
// callers decide whether that is an error.
std::optional<Manifest> parse_manifest(std::span<const std::uint8_t> content) {
    if (!is_utf8(content)) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
    std::array<std::string_view, 4> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::size_t colon = text.find(':', start);
        const bool last = i + 1 == fields.size();
        // The first three fields must end at a colon and the fourth must not: "v2:7:1" fails at
        // the third field, and a colon after the digest fails at the fourth.
        if (last != (colon == std::string_view::npos)) return std::nullopt;  // too few or too many fields
        fields[i] = text.substr(start, last ? std::string_view::npos : colon - start);
        start = colon + 1;
    }
    if (fields[0] != kManifestVersion) return std::nullopt;
    const auto generation = parse_number(fields[1]);
    const auto chunk_count = parse_number(fields[2]);
    const auto digest = digest_from_hex(fields[3]);
    // Capping the count at 8 also bounds what read reserves and how many chunks it or a deletion
    // goes through, whatever the item says.
    if (!generation || !chunk_count || *chunk_count > kMaxChunks || !digest) return std::nullopt;
    return Manifest{*generation, *chunk_count, *digest};
}

// The outer mutex guards only the map and is held just for a lookup, never during keychain work,
// so operations on different keys do not wait for each other. Entries stay for the life of the
// process.
struct LockMap {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
};

// Created once, on first use, and never destroyed: blocking threads may still
// be running while the process exits.
LockMap& lock_map() {
    static LockMap* map = new LockMap;
    return *map;
}


}  // namespace

bool is_utf8(std::span<const std::uint8_t> bytes) {
    return base::is_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

// Takes exactly 64 hex digits in either case, so a manifest with an upper-case digest still reads.
std::optional<Digest> digest_from_hex(std::string_view text) {
    Digest digest{};
    if (text.size() != digest.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = base::hex_digit(text[2 * i]);
        const int low = base::hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return digest;
}

Digest digest_of(std::span<const std::uint8_t> bytes) {
    static_assert(crypto_hash_sha256_BYTES == std::tuple_size_v<Digest>);
    // A function-local static is initialised once even when several threads arrive together, so
    // the library is set up before the first hash.
    static const int initialised = sodium_init();
    (void)initialised;
    Digest digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

std::string manifest_text(const Manifest& manifest) {
    return std::string(kManifestVersion) + ":" + std::to_string(manifest.generation) + ":" +
           std::to_string(manifest.chunk_count) + ":" + hex_of(manifest.digest);
}

std::string chunk_account(std::string_view key, std::uint32_t generation, std::uint32_t index) {
    return std::string(key) + kChunkSeparator + std::to_string(generation) + "." + std::to_string(index);
}

// Callers with the same key get the same mutex, created on first request. It is returned unlocked,
// and the caller keeps the pointer for as long as it holds the lock.
std::shared_ptr<std::mutex> key_lock(std::string_view key) {
    LockMap& map = lock_map();
    std::lock_guard guard(map.mutex);
    auto it = map.locks.find(key);
    if (it == map.locks.end()) it = map.locks.emplace(std::string(key), std::make_shared<std::mutex>()).first;
    return it->second;
}

std::size_t lock_count() {
    LockMap& map = lock_map();
    std::lock_guard guard(map.mutex);
    return map.locks.size();
}

// Compares the first seven bytes with ASCII letters lowered, so "NATIVE.token" is refused while
// "native" without the dot passes. The three operations do not call this, so native code can use
// its own keys through them.
base::Result<void> require_webview_key(std::string_view key) {
    if (key.size() < kNativePrefix.size()) return {};
    for (std::size_t i = 0; i < kNativePrefix.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kNativePrefix[i]) return {};
    }
    return base::fail(std::string(kReservedKey));
}

// Keeps three outcomes apart: a value with a manifest, an empty optional when there is no item,
// and an error when the store fails or the item is unreadable.
base::Result<std::optional<Manifest>> manifest_of(SecretStore& store, std::string_view key) {
    QV_ASSIGN_OR_RETURN(const std::optional<Bytes> content, store.get(key));
    if (!content) return std::optional<Manifest>();
    auto manifest = parse_manifest(*content);
    if (!manifest) return std::unexpected(entry_error(key, kNoManifest));
    return manifest;
}

// Goes on after a failure so that as many chunks as possible disappear, and returns the first
// error. The caller must hold the key's lock.
base::Result<void> delete_generation(SecretStore& store, std::string_view key, std::uint32_t generation,
                                     std::uint32_t chunk_count) {
    base::Result<void> first_error;
    for (std::uint32_t i = 0; i < chunk_count; ++i) {
        auto deleted = store.delete_(chunk_account(key, generation, i));
        if (!deleted && first_error) first_error = std::move(deleted);
    }
    return first_error;
}

base::Result<std::optional<std::string>> read(SecretStore& store, std::string_view key) {
    QV_TRY(check_key(key));
    const auto lock = key_lock(key);
    // Held until the value is complete; otherwise a writer in this process could delete this
    // generation between two chunks.
    std::lock_guard guard(*lock);

    QV_ASSIGN_OR_RETURN(const std::optional<Manifest> manifest, manifest_of(store, key));
    if (!manifest) return std::optional<std::string>();

    std::string value;
    value.reserve(std::size_t{manifest->chunk_count} * kChunkBytes);
    for (std::uint32_t i = 0; i < manifest->chunk_count; ++i) {
        QV_ASSIGN_OR_RETURN(const std::optional<Bytes> chunk, store.get(chunk_account(key, manifest->generation, i)));
        if (!chunk) return std::unexpected(entry_error(key, std::string(kMissingChunk) + std::to_string(i)));
        value.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
    // The digest comes first, so altered bytes are reported as damage even if they also break the
    // encoding. The UTF-8 check still matters because write accepts any bytes.
    if (digest_of(bytes_of(value)) != manifest->digest) return std::unexpected(entry_error(key, kDigestMismatch));
    if (!is_utf8(bytes_of(value))) return std::unexpected(entry_error(key, kNotUtf8));
    return std::optional<std::string>(std::move(value));
}

base::Result<void> write(SecretStore& store, std::string_view key, std::span<const std::uint8_t> value) {
    QV_TRY(check_key(key));
    if (value.size() > kMaxValueBytes) return base::fail(std::string(kValueTooLong) + std::to_string(value.size()));
    const auto lock = key_lock(key);
    std::lock_guard guard(*lock);

    // An unreadable manifest holds no value, so the write starts over at
    // generation 0. A keychain failure is different: the manifest may well name
    // generation 0, whose chunks would then be overwritten in place before the
    // commit, damaging the stored value if anything fails (or the process dies)
    // before the new manifest is written. So the write stops there, untouched.
    std::optional<Manifest> previous;
    if (auto read_back = store.get(key); !read_back) {
        return std::unexpected(std::move(read_back.error()));
    } else if (*read_back) {
        previous = parse_manifest(**read_back);
    }

    // The count is rounded up: 5000 bytes give (5000 + 2047) / 2048 = 3 chunks, and an empty value
    // gives none, only a manifest.
    const Manifest next{
        previous ? previous->generation + 1 : 0,  // unsigned: wraps from 4294967295 to 0
        static_cast<std::uint32_t>((value.size() + kChunkBytes - 1) / kChunkBytes),
        digest_of(value),
    };
    // Covers all planned chunks, including the one whose set failed and those not reached. Its own
    // result is dropped because the caller needs the error that caused it.
    const auto roll_back = [&] { (void)delete_generation(store, key, next.generation, next.chunk_count); };

    for (std::uint32_t i = 0; i < next.chunk_count; ++i) {
        const std::size_t begin = std::size_t{i} * kChunkBytes;
        const auto slice = value.subspan(begin, std::min(kChunkBytes, value.size() - begin));
        if (auto stored = store.set(chunk_account(key, next.generation, i), slice); !stored) {
            roll_back();
            return stored;
        }
    }
    // Until this call succeeds, the old manifest and its chunks are still in place and readable.
    if (auto committed = store.set(key, bytes_of(manifest_text(next))); !committed) {
        roll_back();
        return committed;
    }

    if (previous) {
        // The new value is already committed, so a failure here leaves unused items but does not
        // fail the write.
        if (auto cleaned = delete_generation(store, key, previous->generation, previous->chunk_count); !cleaned)
            base::write_line(std::string(kDiagnosticPrefix).append(key).append(kPreviousLeftBehind).append(cleaned.error().text));
    }
    return {};
}

base::Result<void> remove(SecretStore& store, std::string_view key) {
    QV_TRY(check_key(key));
    const auto lock = key_lock(key);
    std::lock_guard guard(*lock);

    // Not returned on error: an unreadable or unreachable manifest must not keep the key from
    // being removed. Its chunks then stay behind, since their generation and count are unknown.
    const auto manifest = manifest_of(store, key);
    // The manifest goes first, because from then on the key reads as absent. Deleting chunks first
    // could leave a manifest that names missing ones.
    QV_TRY(store.delete_(key));
    if (manifest && *manifest) {
        if (auto cleaned = delete_generation(store, key, (*manifest)->generation, (*manifest)->chunk_count); !cleaned)
            base::write_line(std::string(kDiagnosticPrefix).append(key).append(kChunksLeftBehind).append(cleaned.error().text));
    }
    return {};
}

}  // namespace secure_storage
