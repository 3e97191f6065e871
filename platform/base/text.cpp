/*
 * Validates, repairs and decodes UTF-8, and undoes percent-escapes. The UTF-8 functions share one
 * scanner, which looks up the lead byte's rules and then checks the bytes after it, so they agree
 * on where a bad run ends. The scanner returns at least 1, which keeps their loops moving on
 * broken input.
 */
#include "platform/base/text.hpp"

namespace base {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

struct Lead {
    std::size_t length;  // 0: not a lead byte
    unsigned char low;   // range of the second byte
    unsigned char high;
};

// The second-byte range does the checks that length alone cannot: after E0 and F0 it shuts out
// overlong forms, after ED the surrogates, and after F4 values above U+10FFFF. C0, C1 and F5 to FF
// can start nothing valid and fall through to length 0.
Lead lead_of(unsigned char b) {
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from `pos` form a valid sequence or the longest valid
// beginning of one (at least 1); `complete` tells which.
std::size_t scan(std::string_view s, std::size_t pos, bool& complete) {
    // Reads without a bounds check, so `pos` must be less than the size of the text.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    complete = true;
    if (b0 < 0x80) return 1;
    const Lead lead = lead_of(b0);
    complete = false;
    if (lead.length == 0) return 1;
    std::size_t j = pos + 1;
    for (; j < pos + lead.length && j < s.size(); ++j) {
        const auto b = static_cast<unsigned char>(s[j]);
        // Only the second byte has a range that depends on the lead; later ones take 80 to BF. For
        // ED A0 80 the loop stops at A0 and returns 1, and the two bytes left then fail as leads.
        const unsigned char lo = j == pos + 1 ? lead.low : 0x80;
        const unsigned char hi = j == pos + 1 ? lead.high : 0xBF;
        if (b < lo || b > hi) break;
    }
    complete = j == pos + lead.length;
    return j - pos;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    bool complete;
    std::size_t n = scan(text, pos, complete);
    return complete ? n : 0;
}

bool is_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        bool complete;
        pos += scan(text, pos, complete);
        if (!complete) return false;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view text) {
    std::string out;
    // Only a first guess: a replacement takes three bytes, so repaired text can outgrow the input.
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        bool complete;
        std::size_t n = scan(text, pos, complete);
        if (complete) out.append(text.substr(pos, n));
        else out.append(kReplacementCharacter);
        pos += n;
    }
    return out;
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        bool complete;
        const std::size_t n = scan(text, pos, complete);
        if (!complete) {
            out.push_back(U'\uFFFD');
        } else {
            const auto b0 = static_cast<unsigned char>(text[pos]);
            // Strips the length bits from the lead byte; each further byte then adds six bits. E2
            // 82 AC gives 2, then 0x82, then 0x20AC.
            char32_t c = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
            for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
            out.push_back(c);
        }
        pos += n;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so "%4" is copied as it stands. A bad escape
        // copies only the "%", and scanning goes on at the very next byte.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace base
