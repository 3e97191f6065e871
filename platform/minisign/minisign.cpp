/*
 * Reads minisign public keys and signatures from text and verifies data against them with
 * libsodium. Both parsers split the text into lines, decode the Base64 ones and cut the bytes into
 * fields at fixed offsets, refusing a wrong length before any byte is read. Verification then
 * compares the key ids, checks the signature over the data or its hash, and last checks the global
 * signature, which covers the first signature and the trusted comment. A parsed trusted comment
 * therefore proves nothing until verification has succeeded.
 */
#include "platform/minisign/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace minisign {
namespace {

// Both prefixes end in a space, which a line must have to be accepted.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVerificationFailed = "Signature verification failed";
constexpr std::string_view kCommentVerificationFailed = "Comment signature verification failed";
constexpr std::string_view kLegacyRefused = "Legacy (non-prehashed) signature found";

// sodium_init returns 0 the first time, 1 if it was already done and -1 on failure. The static
// runs it once, even with several threads arriving together, and a failure is remembered for the
// life of the process.
bool ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Splits into lines at LF, dropping one CR before each LF; a final empty line is not a line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text and must not outlive it. "a\r\n\nb\n" gives "a", ""
    // and "b".
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop
        // would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    if (!ensure_sodium()) return base::fail("the cryptography library could not be initialised");
    // Division rounds down, so the extra 3 bytes cover an incomplete last group: 56 characters get
    // 45 bytes for the 42 they hold.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium stops at the first foreign character and still reports
    // success, so the end must be compared too. No characters are skipped, which is why callers
    // trim the line first.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return base::fail("invalid Base64 text");
    out.resize(len);
    return out;
}

std::string key_id_hex(const KeyId& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Runs from the last byte to the first, printing the id as a little-endian number: bytes 01 02
    // … 08 give "0807060504030201".
    for (size_t i = id.size(); i-- > 0;) {
        out.push_back(kHex[id[i] >> 4]);
        out.push_back(kHex[id[i] & 0xF]);
    }
    return out;
}

base::Result<PublicKey> parse_public_key(std::string_view text) {
    const auto lines = split_lines(text);
    std::string_view key_line;
    // A bare key line is enough; the comment line above it is optional.
    if (lines.size() == 1) {
        key_line = lines[0];
    } else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix)) {
        key_line = lines[1];
    } else {
        return base::fail("invalid public key: expected an untrusted comment line and a key line");
    }
    auto bytes = base64_decode(trim(key_line));
    if (!bytes) return base::fail("invalid public key: " + bytes.error().text);
    // 2 algorithm bytes, 8 of key id and 32 of key.
    if (bytes->size() != 42) return base::fail("invalid public key: wrong length");
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return base::fail("invalid public key: unsupported algorithm");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

base::Result<Signature> parse_signature(std::string_view text) {
    const auto lines = split_lines(text);
    // A final line break adds no line, but a blank line after it makes five and is refused.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return base::fail("invalid signature: expected an untrusted comment, a signature, a trusted comment and a global signature");
    auto sig_bytes = base64_decode(trim(lines[1]));
    if (!sig_bytes) return base::fail("invalid signature: " + sig_bytes.error().text);
    // 2 algorithm bytes, 8 of key id and 64 of signature.
    if (sig_bytes->size() != 74) return base::fail("invalid signature: wrong length");
    Signature sig;
    const auto& b = *sig_bytes;
    // Only the case of the second letter differs: "ED" signs a hash of the data, "Ed" the data
    // itself.
    if (b[0] == 'E' && b[1] == 'D') {
        sig.prehashed = true;
    } else if (b[0] == 'E' && b[1] == 'd') {
        sig.prehashed = false;
    } else {
        return base::fail("invalid signature: unsupported algorithm");
    }
    std::copy_n(b.begin() + 2, 8, sig.key_id.begin());
    std::copy_n(b.begin() + 10, 64, sig.signature.begin());
    // Kept untrimmed, since the global signature covers these exact bytes; losing a trailing space
    // would make its check fail.
    sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(trim(lines[3]));
    if (!global) return base::fail("invalid signature: global signature: " + global.error().text);
    if (global->size() != 64) return base::fail("invalid signature: wrong length of the global signature");
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

base::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::byte> data,
                          VerifyOptions options) {
    if (!ensure_sodium()) return base::fail("the cryptography library could not be initialised");
    if (options.require_prehashed && !sig.prehashed) return base::fail(std::string(kLegacyRefused));
    // Tells a wrong key apart from altered data before any signature is computed.
    if (sig.key_id != key.key_id)
        return base::fail("Signature key id is " + key_id_hex(sig.key_id) + " but the key id in the public key is " +
                          key_id_hex(key.key_id));

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    int rc;
    if (sig.prehashed) {
        // Streams over the caller's buffer: the data is never copied.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash_state state;
        // Unkeyed BLAKE2b; the output length is part of the hash, so init and final must be given
        // the same one.
        crypto_generichash_init(&state, nullptr, 0, digest.size());
        crypto_generichash_update(&state, bytes, data.size());
        crypto_generichash_final(&state, digest.data(), digest.size());
        rc = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.key.data());
    } else {
        rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.key.data());
    }
    if (rc != 0) return base::fail(std::string(kVerificationFailed));

    // The signed message is the 64 raw signature bytes followed directly by the comment, without
    // its prefix or line break: a comment "v1" makes 66 bytes. This ties the comment to this
    // signature, so one taken from another signature fails.
    std::vector<unsigned char> global_message(sig.signature.begin(), sig.signature.end());
    global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
    if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(), global_message.size(),
                                    key.key.data()) != 0)
        return base::fail(std::string(kCommentVerificationFailed));
    return {};
}

}  // namespace minisign
