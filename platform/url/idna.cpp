// Domain to ASCII for domains with non-ASCII code points: UTS 46 ToASCII with
// CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength off, nontransitional.
//
// libidn2 supplies the UTS 46 mapping, normalisation and the per-label checks
// (joiners, bidi within a label, unassigned code points), but it also applies
// checks that the URL Standard turns off: hyphen positions and DNS lengths.
// So each label goes to libidn2 on its own, and when libidn2 refuses it only for
// those reasons the label is retried in a form that avoids them, the mapped
// label is read back from libidn2's Punycode, and we encode it ourselves.
#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <string>
#include <vector>

#include "platform/base/text.hpp"
#include "platform/url/url_record.hpp"

namespace url::detail {
namespace {

constexpr int kIdnFlags = IDN2_NONTRANSITIONAL;

bool is_ascii(std::u32string_view s) {
    for (char32_t c : s)
        if (c >= 0x80) return false;
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size() * 2);
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

char32_t lower_ascii(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool starts_with_ace(std::u32string_view s) {
    return s.size() >= 4 && lower_ascii(s[0]) == 'x' && lower_ascii(s[1]) == 'n' && s[2] == '-' && s[3] == '-';
}

// libidn2 on one label; its output is one or more ASCII labels joined by '.'.
int run_idn2(std::u32string_view label, std::string& out) {
    std::string in = to_utf8(label);
    char* result = nullptr;
    int rc = idn2_to_ascii_8z(in.c_str(), &result, kIdnFlags);
    if (rc == IDN2_OK) out.assign(result);
    idn2_free(result);
    return rc;
}

// Reads libidn2's output back as the mapped labels, joined by '.'.
std::optional<std::u32string> decode_output(std::string_view out) {
    std::u32string mapped;
    std::size_t start = 0;
    while (true) {
        auto dot = out.find('.', start);
        std::string_view part = out.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.size() >= 4 && part.substr(0, 4) == "xn--") {
            auto u = punycode_decode(part.substr(4));
            if (!u) return std::nullopt;
            mapped += *u;
        } else {
            for (char c : part) mapped += static_cast<char32_t>(static_cast<unsigned char>(c));
        }
        if (dot == std::string_view::npos) break;
        mapped += U'.';
        start = dot + 1;
    }
    return mapped;
}

// The label after UTS 46 mapping and normalisation, once it has passed the
// validity checks; it may hold '.' where mapping produced one.
std::optional<std::u32string> mapped_label(std::u32string_view label, int depth = 0) {
    std::string out;
    int rc = run_idn2(label, out);
    if (rc == IDN2_OK) return decode_output(out);
    if (depth > 2) return std::nullopt;

    if (rc == IDN2_HYPHEN_STARTEND || rc == IDN2_2HYPHEN || rc == IDN2_DISALLOWED ||
        rc == IDN2_ALABEL_ROUNDTRIP_FAILED) {
        // Hyphens anywhere and ASCII punctuation are valid here but not to
        // libidn2. Stand a distinct Yi syllable in for each such character
        // (valid, caseless, left-to-right and never composed) and swap them back
        // afterwards. '=' stays when the label may compose it into U+2260.
        const bool keep_equals = label.find(U'\u0338') != std::u32string_view::npos;
        std::u32string swapped(label);
        std::vector<std::pair<char32_t, char32_t>> swaps;  // marker, original
        char32_t next_marker = 0xA000;
        for (char32_t& c : swapped) {
            const bool alnum = (c >= '0' && c <= '9') || (lower_ascii(c) >= 'a' && lower_ascii(c) <= 'z');
            if (c >= 0x80 || alnum || (c == U'=' && keep_equals)) continue;
            char32_t marker = 0;
            for (const auto& [m, original] : swaps)
                if (original == c) marker = m;
            if (!marker) {
                while (label.find(next_marker) != std::u32string_view::npos) ++next_marker;
                marker = next_marker++;
                swaps.emplace_back(marker, c);
            }
            c = marker;
        }
        if (swaps.empty()) return std::nullopt;
        auto mapped = mapped_label(swapped, depth + 1);
        if (!mapped) return std::nullopt;
        for (char32_t& c : *mapped)
            for (const auto& [m, original] : swaps)
                if (c == m) c = original;
        return mapped;
    }

    if (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_PUNYCODE_BIG_OUTPUT || rc == IDN2_TOO_BIG_DOMAIN) {
        // Past DNS's length limits: map in chunks cut just before an ASCII letter
        // or digit, which never composes with what precedes it.
        std::u32string result;
        std::size_t begin = 0;
        while (begin < label.size()) {
            std::size_t end = std::min(label.size(), begin + 16);
            while (end < label.size()) {
                char32_t c = label[end];
                bool alnum = (c >= '0' && c <= '9') || (lower_ascii(c) >= 'a' && lower_ascii(c) <= 'z');
                if (alnum) break;
                ++end;
            }
            auto chunk = mapped_label(label.substr(begin, end - begin), depth + 1);
            if (!chunk) return std::nullopt;
            result += *chunk;
            begin = end;
        }
        return result;
    }
    return std::nullopt;
}

std::optional<std::string> encode_label(std::u32string_view label);

// An ASCII label of the form "xn--…" must decode to a valid, non-ASCII label
// that maps to itself.
bool valid_ace(std::u32string_view ace) {
    std::string rest;
    for (char32_t c : ace.substr(4)) rest += static_cast<char>(lower_ascii(c));
    auto decoded = punycode_decode(rest);
    if (!decoded || decoded->empty() || is_ascii(*decoded) || starts_with_ace(*decoded)) return false;
    auto mapped = mapped_label(*decoded);
    return mapped && *mapped == *decoded;
}

// One label that may hold non-ASCII code points, to its ASCII form.
std::optional<std::string> encode_label(std::u32string_view label) {
    std::string out;
    if (is_ascii(label)) {
        if (starts_with_ace(label) && !valid_ace(label)) return std::nullopt;
        for (char32_t c : label) out += static_cast<char>(lower_ascii(c));
        return out;
    }
    auto mapped = mapped_label(label);
    if (!mapped) return std::nullopt;
    std::u32string_view rest = *mapped;
    while (true) {
        auto dot = rest.find(U'.');
        std::u32string_view part = rest.substr(0, dot);
        if (is_ascii(part)) {
            if (starts_with_ace(part) && !valid_ace(part)) return std::nullopt;
            for (char32_t c : part) out += static_cast<char>(lower_ascii(c));
        } else {
            if (starts_with_ace(part)) return std::nullopt;
            auto puny = punycode_encode(part);
            if (!puny) return std::nullopt;
            out += "xn--";
            out += *puny;
        }
        if (dot == std::u32string_view::npos) break;
        out += '.';
        rest.remove_prefix(dot + 1);
    }
    return out;
}

bool is_label_separator(char32_t c) { return c == U'.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

}  // namespace

std::optional<std::string> domain_to_ascii_unicode(std::string_view domain) {
    std::u32string cps = base::decode_utf8(domain);
    std::string out;
    out.reserve(domain.size() + 8);
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= cps.size(); ++i) {
        if (i < cps.size() && !is_label_separator(cps[i])) continue;
        auto label = encode_label(std::u32string_view(cps).substr(begin, i - begin));
        if (!label) return std::nullopt;
        out += *label;
        if (i < cps.size()) out += '.';
        begin = i + 1;
    }
    return out;
}

// RFC 3492 with its standard parameters.
namespace {
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char encode_digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }
}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
    std::uint32_t handled = basic;
    if (basic > 0) out += '-';
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < input.size()) {
        std::uint32_t m = 0xFFFFFFFF;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        if ((m - n) > (0xFFFFFFFF - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c == n) {
                std::uint32_t q = delta;
                for (std::uint32_t k = kBase;; k += kBase) {
                    std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
                    if (q < t) break;
                    out += encode_digit(t + (q - t) % (kBase - t));
                    q = (q - t) / (kBase - t);
                }
                out += encode_digit(q);
                bias = adapt(delta, handled + 1, handled == basic);
                delta = 0;
                ++handled;
            }
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    auto dash = input.rfind('-');
    std::size_t in = 0;
    if (dash != std::string_view::npos) {
        for (std::size_t i = 0; i < dash; ++i) {
            auto c = static_cast<unsigned char>(input[i]);
            if (c >= 0x80) return std::nullopt;
            out += c;
        }
        in = dash + 1;
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (in < input.size()) {
        std::uint32_t old_i = i, w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= input.size()) return std::nullopt;
            char c = input[in++];
            std::uint32_t digit;
            if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0') + 26;
            else if (c >= 'a' && c <= 'z') digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= 'A' && c <= 'Z') digit = static_cast<std::uint32_t>(c - 'A');
            else return std::nullopt;
            if (digit > (0xFFFFFFFF - i) / w) return std::nullopt;
            i += digit * w;
            std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
            if (digit < t) break;
            if (w > 0xFFFFFFFF / (kBase - t)) return std::nullopt;
            w *= kBase - t;
        }
        const auto len = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, len, old_i == 0);
        if (i / len > 0xFFFFFFFF - n) return std::nullopt;
        n += i / len;
        i %= len;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace url::detail
