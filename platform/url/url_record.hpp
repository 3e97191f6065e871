// The parser's core, kept free of the project's error type so that the fuzzer,
// built with a compiler whose library lacks std::expected, can use it as is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace url::detail {

// A parsed URL: its serialisation plus the boundaries of each component in it.
struct UrlRecord {
    std::string href;
    std::uint32_t scheme_end = 0;  // index of ':'
    std::uint32_t username_begin = 0, username_end = 0;
    std::uint32_t password_begin = 0, password_end = 0;
    std::uint32_t host_begin = 0, host_end = 0;
    std::uint32_t path_begin = 0, path_end = 0;
    std::uint32_t query_begin = 0;     // just after '?', valid when has_query
    std::uint32_t fragment_begin = 0;  // just after '#', valid when has_fragment
    std::optional<std::uint16_t> port;  // null when absent or the scheme's default
    bool has_host = false;
    bool has_query = false;
    bool has_fragment = false;
    bool special = false;
    bool opaque_path = false;
};

// The basic URL parser without a base URL. On failure returns false and points
// `error` at a static text naming the cause.
bool parse_url(std::string_view input, UrlRecord& out, std::string_view& error);

// The host parser. `is_opaque` selects the opaque-host parser of non-special URLs.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque, std::string_view& error);

// UTS 46 ToASCII as the URL Standard's "domain to ASCII" calls it with beStrict
// false, for a domain that is not all ASCII (UTF-8, ill-formed parts refused).
// nullopt on failure.
std::optional<std::string> domain_to_ascii_unicode(std::string_view domain);

std::optional<std::uint16_t> default_port(std::string_view scheme);

// A copy of `s` with each ill-formed UTF-8 subpart replaced by U+FFFD; `changed`
// tells whether there was any (the copy is left empty when not).
std::string utf8_sanitize_copy(std::string_view s, bool& changed);

}  // namespace url::detail
