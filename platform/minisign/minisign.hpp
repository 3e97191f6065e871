// Reader and verifier of minisign public keys and signatures (Ed25519). Both
// signature algorithms are accepted: "ED" signs the BLAKE2b-512 digest of the
// data, the legacy "Ed" signs the data itself. The cryptography is libsodium's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // without the "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// Reads a public key file's text (comment line and key line), or the key line alone.
[[nodiscard]] base::Result<PublicKey> parse_public_key(std::string_view text);

// Reads a signature file's text: untrusted comment, signature, trusted comment,
// global signature.
[[nodiscard]] base::Result<Signature> parse_signature(std::string_view text);

struct VerifyOptions {
    bool require_prehashed = false;
};

// Key id first, then the signature over the data, then the global signature
// over the signature and the trusted comment.
[[nodiscard]] base::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::byte> data,
                                        VerifyOptions options = {});

// The key id as minisign prints it: a little-endian 64-bit number in upper-case hex.
std::string key_id_hex(const KeyId& id);

// Standard Base64 with padding.
[[nodiscard]] base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace minisign
