/*
 * Walks text one UTF-8 sequence at a time: the check stops at the first bad byte, while the repair
 * replaces that byte and goes on, both judged by the same helper.
 */
#include "platform/plugins/updater/utf8.hpp"

namespace updater_plugin {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0.
size_t sequence_length(std::string_view s, size_t pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return 1;
    size_t len;
    // Only the second byte's range ever narrows: 0xE0 and 0xF0 raise `lo` to bar overlong forms,
    // 0xED lowers `hi` to bar surrogates, and 0xF4 lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
    else if (b0 == 0xED) { len = 3; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) { len = 4; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    if (pos + len > s.size()) return 0;
    for (size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    }
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = sequence_length(text, pos);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t len = sequence_length(text, pos);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Skips one byte, not the claimed length: E2 82 41 gives two U+FFFD and then keeps the
            // `A`.
            ++pos;
        } else {
            out.append(text.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

}  // namespace updater_plugin
