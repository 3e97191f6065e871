/*
 * Turns version text into numbers and identifier lists, and orders the results. Parsing cuts from
 * the outside in: build metadata at the first `+`, then pre-release at the first `-`, then the
 * three numbers between dots. Identifiers stay as text, which keeps their spelling for printing
 * and lets digits of any length be compared. The comparisons work from the most significant part
 * down and stop at the first difference.
 */
#include "platform/semver/semver.hpp"

#include <algorithm>

namespace semver {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty check matters because all_of is true for an empty range.
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

base::Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
    if (!all_digits(s)) return base::fail("invalid " + std::string(what) + " version number `" + std::string(s) + "`");
    if (s.size() > 1 && s[0] == '0')
        return base::fail("invalid leading zero in " + std::string(what) + " version number `" + std::string(s) + "`");
    std::uint64_t value = 0;
    for (char c : s) {
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap unnoticed. With `value` at
        // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6
        // lowers the bound by one and is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return base::fail("value of " + std::string(what) + " version number exceeds the largest 64-bit number");
        value = value * 10 + digit;
    }
    return value;
}

base::Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
    const std::string what = pre ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
        // Catches `1.2.3-`, `1.2.3+` and doubled or trailing dots alike, because each leaves an
        // empty piece.
        if (id.empty()) return base::fail("empty identifier in " + what);
        if (!std::all_of(id.begin(), id.end(), is_ident_char))
            return base::fail("invalid character in " + what + " identifier `" + std::string(id) + "`");
        // Applies to pre-release numbers only: `01` is refused there, `0` and `0a` pass, and build
        // metadata may hold `007`.
        if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
            return base::fail("invalid leading zero in pre-release identifier `" + std::string(id) + "`");
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// All-digit identifiers compare numerically, whatever their length.
int compare_numeric_text(std::string_view a, std::string_view b) {
    // Build identifiers can carry leading zeros, which would spoil the length comparison below.
    // One digit is kept, so `000` becomes `0`.
    auto strip = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer number is the larger, so `10` beats `9`; at equal length,
    // text order is numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_identifier(std::string_view a, std::string_view b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) return compare_numeric_text(a, b);
    if (an != bn) return an ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (int c = compare_identifier(a[i], b[i]); c != 0) return c;
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

int compare_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::string Version::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
    for (size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

base::Result<Version> parse(std::string_view text) {
    if (text.empty()) return base::fail("empty string, expected a semver version");
    std::string_view rest = text;
    std::string_view build_text, pre_text;
    bool has_build = false, has_pre = false;
    // The `+` must be found first: in `1.0.0+a-b` the dash belongs to the build metadata and must
    // not start a pre-release.
    if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build_text = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    // Only the first dash separates; later ones stay in the identifiers, so `1.0.0-a-b` has the
    // single identifier `a-b`.
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre_text = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    Version v;
    const size_t d1 = rest.find('.');
    // Without the npos test, `d1 + 1` would wrap to 0 and search from the start again.
    const size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos)
        return base::fail("unexpected end of input while parsing `" + std::string(text) + "`, expected major.minor.patch");
    QV_ASSIGN_OR_RETURN(v.major, parse_number(rest.substr(0, d1), "major"));
    QV_ASSIGN_OR_RETURN(v.minor, parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor"));
    QV_ASSIGN_OR_RETURN(v.patch, parse_number(rest.substr(d2 + 1), "patch"));
    // The flag, not the text, decides: an empty `pre_text` after a dash must reach the parser and
    // be refused.
    if (has_pre) {
        QV_ASSIGN_OR_RETURN(v.pre, parse_identifiers(pre_text, true));
    }
    if (has_build) {
        QV_ASSIGN_OR_RETURN(v.build, parse_identifiers(build_text, false));
    }
    return v;
}

int compare_precedence(const Version& a, const Version& b) {
    if (int c = compare_u64(a.major, b.major); c != 0) return c;
    if (int c = compare_u64(a.minor, b.minor); c != 0) return c;
    if (int c = compare_u64(a.patch, b.patch); c != 0) return c;
    // A version without pre-release ranks above the same version with one.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    return compare_lists(a.pre, b.pre);
}

// Zero does not imply operator==: `1.2.3+007` and `1.2.3+7` rank equal here but differ as text.
int compare_with_build(const Version& a, const Version& b) {
    if (int c = compare_precedence(a, b); c != 0) return c;
    return compare_lists(a.build, b.build);
}

}  // namespace semver
