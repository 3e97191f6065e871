// The basic URL parser's state machine for input without a base URL, writing the
// serialisation as it goes. Input bytes are UTF-8: every delimiter is ASCII, so
// the machine runs over bytes and percent-encodes non-ASCII bytes one by one,
// which gives the same result as encoding whole code points.
#include <array>
#include <cstddef>
#include <string>

#include "platform/url/url_record.hpp"

namespace url::detail {
namespace {

using Set = std::array<bool, 256>;

constexpr Set make_set(std::string_view extra, bool space) {
    Set s{};
    for (int c = 0; c < 256; ++c) s[c] = c < 0x20 || c > 0x7E;
    if (space) s[' '] = true;
    for (char c : extra) s[static_cast<unsigned char>(c)] = true;
    return s;
}

constexpr Set kC0Control = make_set("", false);
constexpr Set kFragment = make_set("\"<>`", true);
constexpr Set kQuery = make_set("\"#<>", true);
constexpr Set kSpecialQuery = make_set("\"#<>'", true);
constexpr Set kPath = make_set("\"#<>?^`{}", true);
constexpr Set kUserinfo = make_set("\"#<>?^`{}/:;=@[\\]|", true);

constexpr char kHex[] = "0123456789ABCDEF";

void append_encoded(std::string& out, unsigned char c, const Set& set) {
    if (set[c]) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Decodes UTF-8 leniently: each maximal invalid subpart becomes U+FFFD, as the
// standard's UTF-8 decode does. Returns the input itself when it is valid.
std::size_t valid_utf8_prefix(std::string_view s, std::size_t i, std::size_t& len) {
    // Length of a well-formed sequence at i, or 0 with `len` the bytes to replace.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }
    else { len = 1; return 0; }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        unsigned char d = b(i + k);
        if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) break;
    }
    if (k > need) return need + 1;
    len = k;
    return 0;
}

}  // namespace

std::string utf8_sanitize_copy(std::string_view s, bool& changed) {
    changed = false;
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t bad = 0;
        std::size_t n = valid_utf8_prefix(s, i, bad);
        if (n == 0) {
            if (!changed) out.assign(s.substr(0, i));
            changed = true;
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            if (changed) out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

namespace {

enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority,
    Authority, Host, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

constexpr int kEof = -1;

// The components as the state machine fills them, serialised at the end.
struct Parts {
    std::string scheme, username, password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;  // serialised: "/" before each segment, or the opaque path
    std::optional<std::string> query, fragment;
    bool opaque_path = false;
};

void shorten_path(Parts& p) {
    // A file URL keeps a lone normalised drive letter.
    if (p.scheme == "file" && p.path.size() == 3 && p.path[0] == '/' && is_alpha(static_cast<unsigned char>(p.path[1])) &&
        p.path[2] == ':')
        return;
    auto slash = p.path.rfind('/');
    if (slash != std::string::npos) p.path.resize(slash);
}

void serialise(Parts& p, UrlRecord& r) {
    std::string& h = r.href;
    h.clear();
    h.reserve(p.scheme.size() + p.username.size() + p.password.size() + (p.host ? p.host->size() : 0) + p.path.size() +
              (p.query ? p.query->size() : 0) + (p.fragment ? p.fragment->size() : 0) + 16);
    h += p.scheme;
    r.scheme_end = static_cast<std::uint32_t>(h.size());
    h += ':';
    r.special = is_special_scheme(p.scheme);
    r.has_host = p.host.has_value();
    if (p.host) {
        h += "//";
        r.username_begin = static_cast<std::uint32_t>(h.size());
        h += p.username;
        r.username_end = static_cast<std::uint32_t>(h.size());
        if (!p.password.empty()) h += ':';
        r.password_begin = static_cast<std::uint32_t>(h.size());
        h += p.password;
        r.password_end = static_cast<std::uint32_t>(h.size());
        if (!p.username.empty() || !p.password.empty()) h += '@';
        r.host_begin = static_cast<std::uint32_t>(h.size());
        h += *p.host;
        r.host_end = static_cast<std::uint32_t>(h.size());
        if (p.port) {
            h += ':';
            h += std::to_string(*p.port);
        }
    } else {
        r.username_begin = r.username_end = r.password_begin = r.password_end = r.host_begin = r.host_end =
            static_cast<std::uint32_t>(h.size());
        // "/." keeps a path that starts with an empty segment from reading as an authority.
        if (!p.opaque_path && p.path.size() > 1 && p.path[0] == '/' && p.path[1] == '/') h += "/.";
    }
    r.port = p.port;
    r.path_begin = static_cast<std::uint32_t>(h.size());
    h += p.path;
    r.path_end = static_cast<std::uint32_t>(h.size());
    r.opaque_path = p.opaque_path;
    r.has_query = p.query.has_value();
    if (p.query) {
        h += '?';
        r.query_begin = static_cast<std::uint32_t>(h.size());
        h += *p.query;
    }
    r.has_fragment = p.fragment.has_value();
    if (p.fragment) {
        h += '#';
        r.fragment_begin = static_cast<std::uint32_t>(h.size());
        h += *p.fragment;
    }
}

std::string_view strip_input(std::string_view input, std::string& scratch) {
    // Leading and trailing C0 controls and spaces go, then every tab and newline.
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    input = input.substr(b, e - b);
    if (input.find_first_of("\t\n\r") == std::string_view::npos) return input;
    scratch.reserve(input.size());
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') scratch += c;
    return scratch;
}

}  // namespace

bool parse_url(std::string_view raw, UrlRecord& out, std::string_view& error) {
    // Offsets are 32-bit and the serialisation can be three times the input.
    if (raw.size() > (std::size_t{1} << 30)) {
        error = "input-too-long";
        return false;
    }
    std::string stripped_buf;
    std::string_view input = strip_input(raw, stripped_buf);
    bool changed = false;
    std::string sanitized = utf8_sanitize_copy(input, changed);
    if (changed) input = sanitized;

    Parts p;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    bool special = false;
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(input.size());
    const auto at = [&](std::ptrdiff_t i) { return i < len ? static_cast<unsigned char>(input[i]) : kEof; };
    const auto remaining_starts = [&](std::ptrdiff_t i, std::string_view what) {
        return i + 1 <= len && input.substr(static_cast<std::size_t>(i + 1)).starts_with(what);
    };
    const auto fail = [&](std::string_view why) {
        error = why;
        return false;
    };

    for (std::ptrdiff_t ptr = 0;; ++ptr) {
        const int c = at(ptr);
        switch (state) {
        case State::SchemeStart:
            if (c != kEof && is_alpha(c)) {
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                return fail("missing-scheme-non-relative-URL");
            }
            break;
        case State::Scheme:
            if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                p.scheme = std::move(buffer);
                buffer.clear();
                special = is_special_scheme(p.scheme);
                if (p.scheme == "file") {
                    state = State::File;
                } else if (special) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts(ptr, "/")) {
                    state = State::PathOrAuthority;
                    ++ptr;
                } else {
                    p.opaque_path = true;
                    state = State::OpaquePath;
                }
            } else {
                return fail("missing-scheme-non-relative-URL");
            }
            break;
        case State::SpecialAuthoritySlashes:
            if (c == '/' && remaining_starts(ptr, "/")) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++ptr;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --ptr;
            }
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --ptr;
            }
            break;
        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --ptr;
            }
            break;
        case State::Authority:
            if (c == '@') {
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? p.password : p.username, static_cast<unsigned char>(b),
                                   kUserinfo);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (at_sign_seen && buffer.empty()) return fail("host-missing");
                ptr -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Host:
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return fail("host-missing");
                auto host = parse_host(buffer, !special, error);
                if (!host) return false;
                p.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                --ptr;
                if (special && buffer.empty()) return fail("host-missing");
                auto host = parse_host(buffer, !special, error);
                if (!host) return false;
                p.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case State::Port:
            if (c != kEof && is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        if (port > 65535) return fail("port-out-of-range");
                    }
                    auto dflt = default_port(p.scheme);
                    if (dflt && *dflt == port) p.port.reset();
                    else p.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --ptr;
            } else {
                return fail("port-invalid");
            }
            break;
        case State::File:
            p.host = std::string();
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else {
                state = State::Path;
                --ptr;
            }
            break;
        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                state = State::Path;
                --ptr;
            }
            break;
        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --ptr;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter stays in the buffer and becomes the first segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    p.host = std::string();
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false, error);
                    if (!host) return false;
                    if (*host == "localhost") host->clear();
                    p.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::PathStart:
            if (special) {
                state = State::Path;
                if (c != '/' && c != '\\') --ptr;
            } else if (c == '?') {
                p.query.emplace();
                state = State::Query;
            } else if (c == '#') {
                p.fragment.emplace();
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/') --ptr;
            }
            break;
        case State::Path:
            if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                const bool slash = c == '/' || (special && c == '\\');
                if (is_double_dot(buffer)) {
                    shorten_path(p);
                    if (!slash) p.path += '/';
                } else if (is_single_dot(buffer)) {
                    if (!slash) p.path += '/';
                } else {
                    if (p.scheme == "file" && p.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
                    p.path += '/';
                    p.path += buffer;
                }
                buffer.clear();
                if (c == '?') {
                    p.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    p.fragment.emplace();
                    state = State::Fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), kPath);
            }
            break;
        case State::OpaquePath:
            if (c == '?') {
                p.query.emplace();
                state = State::Query;
            } else if (c == '#') {
                p.fragment.emplace();
                state = State::Fragment;
            } else if (c == ' ') {
                // A space just before the query or fragment would be lost on re-parsing.
                if (remaining_starts(ptr, "?") || remaining_starts(ptr, "#")) p.path += "%20";
                else p.path += ' ';
            } else if (c != kEof) {
                append_encoded(p.path, static_cast<unsigned char>(c), kC0Control);
            }
            break;
        case State::Query:
            if (c == '#') {
                p.fragment.emplace();
                state = State::Fragment;
            } else if (c != kEof) {
                append_encoded(*p.query, static_cast<unsigned char>(c), special ? kSpecialQuery : kQuery);
            }
            break;
        case State::Fragment:
            if (c != kEof) append_encoded(*p.fragment, static_cast<unsigned char>(c), kFragment);
            break;
        }
        if (ptr >= len) break;
    }
    serialise(p, out);
    if (out.href.size() > 0xFFFFFFF0u) return fail("input-too-long");
    return true;
}

}  // namespace url::detail
