// Answers the web view's requests for the application's own content from the
// asset object. Pure functions: the scheme glue of a backend turns a request
// path into a call of `serve` and the record into its response.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/framework/assets/embedded_assets.hpp"
#include "platform/framework/csp.hpp"

namespace framework::assets {

struct Response {
    int status = 200;
    std::string media_type;
    std::vector<std::pair<std::string, std::string>> headers;
    Body body;
};

inline constexpr std::string_view kCspHeader = "Content-Security-Policy";
inline constexpr std::string_view kEntryPage = "/index.html";

// The asset key for a request path (the path only, without query or fragment).
std::string key_for_request_path(std::string_view path);

// Media type of an answer: the content's signature first, then the key's extension.
std::string_view media_type_for(std::string_view key, std::span<const std::uint8_t> content);

// The policy as a header value, with `extra_script_sources` appended to script-src.
std::string policy_header(const framework::Csp& policy, std::span<const std::string_view> extra_script_sources);

// The whole answer for a request path, falling back to the entry page for the
// page's own routes. A page's script hashes go into script-src unless
// `unmodified_directives` (the configuration's directives that the asset
// protocol must leave as written) names it.
Response serve(const EmbeddedAssets& assets, const framework::Csp& policy, std::string_view request_path,
               std::span<const std::string> unmodified_directives = {});

}  // namespace framework::assets
