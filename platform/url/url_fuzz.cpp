// Fuzz target: any input parses or fails cleanly, and a parsed URL's
// serialisation parses again to itself with the same components.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "platform/url/url_record.hpp"

namespace {

[[noreturn]] void die(const char* what, std::string_view a, std::string_view b) {
    std::fprintf(stderr, "%s\n  first:  %.*s\n  second: %.*s\n", what, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data());
    std::abort();
}

bool same_components(const url::detail::UrlRecord& a, const url::detail::UrlRecord& b) {
    return a.scheme_end == b.scheme_end && a.username_end == b.username_end && a.password_end == b.password_end &&
           a.host_begin == b.host_begin && a.host_end == b.host_end && a.path_begin == b.path_begin &&
           a.path_end == b.path_end && a.has_host == b.has_host && a.has_query == b.has_query &&
           a.has_fragment == b.has_fragment && a.port == b.port && a.opaque_path == b.opaque_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view error;
    url::detail::UrlRecord first;
    if (url::detail::parse_url(input, first, error)) {
        url::detail::UrlRecord second;
        if (!url::detail::parse_url(first.href, second, error)) die("serialisation does not parse", first.href, error);
        if (second.href != first.href) die("serialisation not idempotent", first.href, second.href);
        if (!same_components(first, second)) die("components differ after re-parsing", first.href, second.href);
    }
    // The host parser on its own, as for a special and a non-special URL.
    url::detail::parse_host(input, false, error);
    url::detail::parse_host(input, true, error);
    return 0;
}
