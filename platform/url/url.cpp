#include "platform/url/url.hpp"

#include <string>

namespace url {
namespace {

constexpr std::string_view kInvalidUrl = "invalid URL: ";
constexpr std::string_view kInvalidHost = "invalid host: ";

std::string_view slice(const std::string& s, std::uint32_t begin, std::uint32_t end) {
    return std::string_view(s).substr(begin, end - begin);
}

}  // namespace

std::string Origin::ascii_serialization() const {
    if (opaque) return "null";
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

bool operator==(const Origin& a, const Origin& b) {
    // Each opaque origin is unique, and these records carry no identity.
    if (a.opaque || b.opaque) return false;
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

base::Result<Url> Url::parse(std::string_view input) {
    Url url;
    std::string_view error;
    if (!detail::parse_url(input, url.r_, error)) return base::fail(std::string(kInvalidUrl) + std::string(error));
    return url;
}

std::string_view Url::scheme() const { return slice(r_.href, 0, r_.scheme_end); }
std::string_view Url::username() const { return slice(r_.href, r_.username_begin, r_.username_end); }
std::string_view Url::password() const { return slice(r_.href, r_.password_begin, r_.password_end); }

std::optional<std::string_view> Url::host() const {
    if (!r_.has_host) return std::nullopt;
    return slice(r_.href, r_.host_begin, r_.host_end);
}

std::optional<std::uint16_t> Url::port() const { return r_.port; }

std::optional<std::uint16_t> Url::port_or_default() const {
    if (r_.port) return r_.port;
    return default_port(scheme());
}

std::string_view Url::path() const { return slice(r_.href, r_.path_begin, r_.path_end); }

std::optional<std::string_view> Url::query() const {
    if (!r_.has_query) return std::nullopt;
    auto end = r_.has_fragment ? r_.fragment_begin - 1 : static_cast<std::uint32_t>(r_.href.size());
    return slice(r_.href, r_.query_begin, end);
}

std::optional<std::string_view> Url::fragment() const {
    if (!r_.has_fragment) return std::nullopt;
    return std::string_view(r_.href).substr(r_.fragment_begin);
}

bool Url::is_special() const { return r_.special; }

Origin Url::origin() const {
    const std::string_view s = scheme();
    if (s == "blob") {
        // A blob URL carries the origin of the http(s) URL that its path spells.
        auto inner = parse(path());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return Origin{};
    }
    if (s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp") {
        return Origin{.opaque = false, .scheme = std::string(s), .host = std::string(*host()), .port = r_.port};
    }
    return Origin{};
}

std::optional<std::uint16_t> default_port(std::string_view scheme) { return detail::default_port(scheme); }

base::Result<std::string> parse_host(std::string_view input, bool is_opaque) {
    std::string_view error;
    auto host = detail::parse_host(input, is_opaque, error);
    if (!host) return base::fail(std::string(kInvalidHost) + std::string(error));
    return std::move(*host);
}

}  // namespace url
