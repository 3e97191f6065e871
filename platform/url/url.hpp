// URLs as the WHATWG URL Standard defines them: parsing of absolute URLs (no
// base), serialisation, hosts and origins. No library on the platform follows
// the standard, so this one is ours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/url/url_record.hpp"

namespace url {

// The origin of a URL. Tuple origins compare by scheme, host and port; an opaque
// origin equals no other origin.
struct Origin {
    bool opaque = true;
    std::string scheme;               // tuple origins only
    std::string host;                 // serialised host, IPv6 in brackets
    std::optional<std::uint16_t> port;  // absent when it is the scheme's default

    // "null" for an opaque origin; otherwise scheme "://" host [":" port].
    std::string ascii_serialization() const;
    friend bool operator==(const Origin& a, const Origin& b);
};

class Url {
public:
    // Parses an absolute URL without a base URL. Fails with the parser's text.
    static base::Result<Url> parse(std::string_view input);

    const std::string& href() const { return r_.href; }  // the serialisation
    std::string_view scheme() const;                   // lower case, without ":"
    std::string_view username() const;
    std::string_view password() const;
    std::optional<std::string_view> host() const;      // serialised host; absent when null
    std::optional<std::uint16_t> port() const;         // absent when null or the default
    std::optional<std::uint16_t> port_or_default() const;
    std::string_view path() const;                     // serialised path
    std::optional<std::string_view> query() const;     // without "?"
    std::optional<std::string_view> fragment() const;  // without "#"
    bool is_special() const;
    Origin origin() const;

    friend bool operator==(const Url& a, const Url& b) { return a.r_.href == b.r_.href; }

private:
    detail::UrlRecord r_;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21), or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Host parsing on its own, as the standard's host parser for special URLs
// (domain to ASCII with UTS 46, IPv4, IPv6); used by tests of toascii data.
base::Result<std::string> parse_host(std::string_view input, bool is_opaque = false);

}  // namespace url
