// The host parser: IPv6 in brackets, opaque hosts of non-special URLs, and
// domains, which go through domain to ASCII and may turn out to be IPv4.
#include <array>
#include <cstdint>
#include <string>

#include "platform/url/url_record.hpp"

namespace url::detail {
namespace {

// The set for opaque hosts. `%` is not in it, so existing percent escapes pass through
// parse_opaque_host() unchanged.
bool is_forbidden_host(unsigned char c) {
    switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
        return true;
    default:
        return false;
    }
}

// Domains are percent-decoded before this test, so a `%` still present is a malformed escape or
// the product of one, such as `%25`.
bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Takes an int so that the end marker -1 can be passed in; it gives -1 like any other non-digit.
int hex_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

constexpr char kHex[] = "0123456789abcdef";

// Parses an address without its brackets and returns it in canonical form with them. `group` is
// the next slot to fill and `compress` the slot after the `::`, or -1 if there was none. Groups
// are first stored from the left, then those after the `::` are moved to the end.
std::optional<std::string> parse_ipv6(std::string_view in, std::string_view& error) {
    // Zeroed because slots skipped by `::` are never written and the dotted form builds on the old
    // value.
    std::array<std::uint16_t, 8> address{};
    int group = 0;
    int compress = -1;
    std::size_t p = 0;
    // Reading past the end gives -1, so the look-ahead below needs no bounds checks.
    const auto c = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    const auto fail = [&](std::string_view why) -> std::optional<std::string> {
        error = why;
        return std::nullopt;
    };
    if (c(p) == ':') {
        if (c(p + 1) != ':') return fail("IPv6-invalid-compression");
        p += 2;
        // The compression takes up one slot itself, so `::` stands for at least one zero group.
        compress = ++group;
    }
    while (c(p) != -1) {
        // Guards the array: later code writes to `address[group]` without another test.
        if (group == 8) return fail("IPv6-too-many-groups");
        // The colon after a group was already consumed, so one seen here is the second half of
        // `::`.
        if (c(p) == ':') {
            if (compress != -1) return fail("IPv6-multiple-compression");
            ++p;
            compress = ++group;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits; a fifth is then neither dot nor colon and is refused below.
        while (length < 4 && hex_value(c(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
            ++p;
            ++length;
        }
        if (c(p) == '.') {
            if (length == 0) return fail("IPv4-in-IPv6-invalid-code-point");
            p -= static_cast<std::size_t>(length);
            // The dotted part fills two groups, so slot 6 is the last where it can start.
            if (group > 6) return fail("IPv4-in-IPv6-too-many-groups");
            int numbers_seen = 0;
            while (c(p) != -1) {
                int ipv4_group = -1;
                if (numbers_seen > 0) {
                    if (c(p) == '.' && numbers_seen < 4) ++p;
                    else return fail("IPv4-in-IPv6-invalid-code-point");
                }
                if (!is_digit(c(p))) return fail("IPv4-in-IPv6-invalid-code-point");
                while (is_digit(c(p))) {
                    int number = c(p) - '0';
                    // A first digit of 0 must stand alone, which refuses `01` here, although
                    // parse_ipv4_number() would read it as octal.
                    if (ipv4_group == -1) ipv4_group = number;
                    else if (ipv4_group == 0) return fail("IPv4-in-IPv6-invalid-code-point");
                    else ipv4_group = ipv4_group * 10 + number;
                    if (ipv4_group > 255) return fail("IPv4-in-IPv6-out-of-range-part");
                    ++p;
                }
                // Two decimal parts share one group: for `192.168` it goes from 0 to 192, then to
                // 192 * 256 + 168 = 0xC0A8.
                address[group] = static_cast<std::uint16_t>(address[group] * 0x100 + ipv4_group);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++group;
            }
            if (numbers_seen != 4) return fail("IPv4-in-IPv6-too-few-parts");
            // The inner loop ran to the end of the input, so a dotted part can only come last.
            break;
        } else if (c(p) == ':') {
            ++p;
            // A single colon must be followed by something, so `1:2:3:4:5:6:7:` fails here.
            if (c(p) == -1) return fail("IPv6-invalid-code-point");
        } else if (c(p) != -1) {
            return fail("IPv6-invalid-code-point");
        }
        address[group] = static_cast<std::uint16_t>(value);
        ++group;
    }
    if (compress != -1) {
        // Moves the groups after `::` to the end, last one first. For `1::2` the slots hold 1, 0,
        // 2 with `compress` 2 and `group` 3, so one swap exchanges slots 2 and 7 and leaves zeros
        // between.
        int swaps = group - compress;
        group = 7;
        while (group != 0 && swaps > 0) {
            std::swap(address[group], address[compress + swaps - 1]);
            --group;
            --swaps;
        }
    } else if (group != 8) {
        return fail("IPv6-too-few-groups");
    }

    // Serialise, compressing the first longest run of two or more zero groups.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        // `best_len` starts at 1, so a lone zero group never qualifies, and the strict comparison
        // keeps the earlier of two equal runs.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A group before the run has already written its own colon, so only a run at the start
            // needs both. The loop's own increment makes up the last step of the skip.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 15;
            // Drops leading zeros but always writes the last digit: 0x00a0 gives `a0` and 0 gives
            // `0`.
            if (d || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// The IPv4 number parser; values above 2^32 saturate since they fail anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // Only text empty from the start is refused; a bare `0x` loses its prefix, skips the loop and
    // yields 0.
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        int d = hex_value(static_cast<unsigned char>(ch));
        // hex_value() serves all three bases, so the radix test is what refuses `8` in an octal
        // number or `a` in a decimal one.
        if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
        value = value * radix + static_cast<unsigned>(d);
        // The cap keeps a long digit string from wrapping round to a small value, and 2^32 is
        // still too large for every limit in parse_ipv4().
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    }
    return value;
}

// Decides whether a domain must be read as IPv4, judging by its last label after dropping one
// trailing dot. Both `1.2.3.4.` and `foo.0x1` count as ending in a number.
bool ends_in_number(std::string_view s) {
    if (!s.empty() && s.back() == '.') {
        s.remove_suffix(1);
        if (s.find('.') == std::string_view::npos && s.empty()) return false;
    }
    auto dot = s.rfind('.');
    std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
    if (!last.empty()) {
        // Plain digits count even when they are no valid number: `09` fails as octal, but must
        // still lead to an IPv4 error instead of passing as a domain.
        bool digits = true;
        for (char ch : last) digits = digits && is_digit(static_cast<unsigned char>(ch));
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, each decimal, octal or hex, and returns the address as four decimal
// bytes.
std::optional<std::string> parse_ipv4(std::string_view s, std::string_view& error) {
    std::array<std::uint64_t, 4> numbers{};
    std::size_t count = 0;
    if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Tested before the store, since a fifth part would be written past the end of `numbers`.
        if (count == 4) {
            error = "IPv4-too-many-parts";
            return std::nullopt;
        }
        auto n = parse_ipv4_number(part);
        if (!n) {
            error = "IPv4-non-numeric-part";
            return std::nullopt;
        }
        numbers[count++] = *n;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (numbers[i] > 255) {
            error = "IPv4-out-of-range-part";
            return std::nullopt;
        }
    }
    // The last part fills all bytes the others leave over: below 2^8 with four parts, 2^16 with
    // three, 2^24 with two and 2^32 with one.
    if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) {
        error = "IPv4-out-of-range-part";
        return std::nullopt;
    }
    std::uint64_t ipv4 = numbers[count - 1];
    // Earlier parts take the top bytes in order: `192.168.257` puts 192 and 168 there, and 257
    // spreads over the lower two, giving 192.168.1.1.
    for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((ipv4 >> shift) & 0xFF);
        if (shift) out += '.';
    }
    return out;
}

std::optional<std::string> parse_opaque_host(std::string_view in, std::string_view& error) {
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (is_forbidden_host(c)) {
            error = "host-invalid-code-point";
            return std::nullopt;
        }
        // Encodes byte by byte, so a two-byte character such as C3 A9 becomes `%C3%A9`. NUL, tab
        // and line breaks never get here, having been refused above.
        if (c < 0x20 || c > 0x7E) {
            out += '%';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

// Returns the serialised host, or nullopt with `error` set. Brackets are looked at before
// `is_opaque`, so IPv6 works for both kinds of URL. A domain is percent-decoded, brought to
// lower-case ASCII, checked for forbidden characters and only then tested for IPv4, so an address
// written with escapes is recognised too.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque, std::string_view& error) {
    if (!input.empty() && input[0] == '[') {
        if (input.back() != ']' || input.size() < 2) {
            error = "IPv6-unclosed";
            return std::nullopt;
        }
        return parse_ipv6(input.substr(1, input.size() - 2), error);
    }
    if (is_opaque) return parse_opaque_host(input, error);

    std::string decoded;
    decoded.reserve(input.size());
    bool ascii = true;
    for (std::size_t i = 0; i < input.size(); ++i) {
        char ch = input[i];
        // Decodes in a single pass: `%41` becomes `A`, but `%2541` becomes `%41` and stays so. A
        // `%` without two hex digits is copied as it is; the forbidden-character checks refuse it
        // later.
        if (ch == '%' && i + 2 < input.size() + 0 && hex_value(static_cast<unsigned char>(input[i + 1])) >= 0 &&
            hex_value(static_cast<unsigned char>(input[i + 2])) >= 0) {
            ch = static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                   hex_value(static_cast<unsigned char>(input[i + 2])));
            i += 2;
        }
        // Looks at the decoded byte, so `%C3%A9` takes the Unicode path although the input itself
        // is ASCII.
        if (static_cast<unsigned char>(ch) >= 0x80) ascii = false;
        decoded += ch;
    }

    std::string ascii_domain;
    if (ascii) {
        // An all-ASCII domain is only lower-cased, whatever its labels look like.
        ascii_domain = std::move(decoded);
        for (char& ch : ascii_domain)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch | 0x20);
    } else {
        // Mapping keeps ASCII code points, so these would fail below in any case;
        // refusing them first also keeps NUL, which ICU takes as a code point
        // like any other, out of IDNA. '<' and '>' may still compose with U+0338
        // into a valid code point. Ill-formed UTF-8 is ICU's to refuse.
        for (char ch : decoded) {
            if (ch != '<' && ch != '>' && is_forbidden_domain(static_cast<unsigned char>(ch))) {
                error = "domain-invalid-code-point";
                return std::nullopt;
            }
        }
        auto result = domain_to_ascii_unicode(decoded);
        if (!result) {
            error = "domain-to-ASCII";
            return std::nullopt;
        }
        ascii_domain = std::move(*result);
    }
    // Covers an empty input as well as a conversion that leaves nothing.
    if (ascii_domain.empty()) {
        error = "domain-to-ASCII";
        return std::nullopt;
    }
    // For ASCII domains this is the only check; for the others it catches what the conversion left
    // or produced, including a `<` or `>` let through earlier.
    for (char ch : ascii_domain) {
        if (is_forbidden_domain(static_cast<unsigned char>(ch))) {
            error = "domain-invalid-code-point";
            return std::nullopt;
        }
    }
    if (ends_in_number(ascii_domain)) return parse_ipv4(ascii_domain, error);
    return ascii_domain;
}

}  // namespace url::detail
