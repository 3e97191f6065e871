// A small blocking HTTPS client over libcurl, for the updater. Certificates and
// host names are verified; the environment's proxy settings apply (libcurl's
// default); there is no time-out. Redirects are followed to https addresses
// only; one to any other scheme fails the request. The body is handed to the caller chunk by
// chunk as it arrives, so a large download is held once, by the caller.
//
// Thread safety: every call is independent; `get` blocks the calling thread,
// so run it on a blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct ClientSettings {
    std::string user_agent;
    // One more CA certificate file trusted besides the system's, for test
    // builds only; the caller decides, nothing is read from the environment.
    std::optional<std::string> extra_ca_file;
};

struct ResponseHead {
    int status = 0;
    Headers headers;                               // names as received
    std::optional<std::uint64_t> content_length;  // when the answer announces it
};

struct Handler {
    // Called once, when the final answer's head is in and before any body.
    // Returning false stops the transfer without reading the body (not an error).
    std::function<bool(const ResponseHead&)> on_head;
    // Called for each body chunk; an error stops the transfer and is returned.
    std::function<base::Result<void>(std::span<const std::byte>)> on_chunk;
};

// Sends a GET and streams the answer into `handler`. Fails with the client's
// text on a transport failure; any status is a success at this level.
[[nodiscard]] base::Result<ResponseHead> get(const ClientSettings& settings, std::string_view url,
                                             const Headers& headers, const Handler& handler);

// The standard reason phrase of an HTTP status code ("Not Found" for 404), or "".
std::string_view reason_phrase(int status);

// Case-insensitive header lookup.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

}  // namespace http
