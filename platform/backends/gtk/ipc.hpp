// The command bridge's request format, without WebKit: the page POSTs to
// ipc://localhost/<percent-encoded command> with the JSON arguments as body.
// Custom schemes get no CORS preflight, so a foreign frame's request reaches
// us as well; the Origin header (set by the web process, not the page) says
// whose page it is, and anything but the app's own origin is handed on as a
// remote page for the permission authority to refuse.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework/config.hpp"

namespace framework::gtk {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct IpcRequest {
    std::string_view method;
    std::optional<std::string_view> origin;   // the Origin header
    std::optional<std::string_view> referer;  // the Referer header
    std::string_view uri;                     // the whole request URI
    std::optional<std::string_view> body;
};

struct IpcCall {
    std::string command;
    Json args;
    acl::PageOrigin origin;
};

// A request that cannot be a command call: answered with `status` and the
// text as a JSON string.
struct IpcRefusal {
    int status = 400;
    std::string text;
};

std::expected<IpcCall, IpcRefusal> parse_ipc_request(const IpcRequest& request);

}  // namespace framework::gtk
