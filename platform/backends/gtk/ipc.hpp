// The command bridge's request format, without WebKit: the page POSTs to
// ipc://localhost/<percent-encoded command> with the JSON arguments as body.
// Custom schemes get no CORS preflight, so a foreign frame's request reaches
// us as well; the Origin header (set by the web process, not the page) says
// whose page it is, and anything but the app's own origin is handed on as a
// remote page for the permission authority to refuse.
//
// A request is read in two steps: its head (method, origin, command name),
// enough for the permission decision, and only then, for an admitted call,
// its body.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/framework/config.hpp"

namespace framework::gtk {

inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// The most a call's arguments may take. The largest call of the shell is a
// storage write: 16,384 bytes of value, at most six bytes each once
// JSON-escaped, with a key of up to 200 bytes, about 100 KB. Events the page
// emits to its own listeners carry its own data (documents, images as data
// URLs), where a few MiB is plausible; 4 MiB leaves room for that while
// bounding what one call can make the program hold.
inline constexpr std::size_t kMaxArgumentBytes = std::size_t{4} << 20;

inline constexpr std::string_view kNoArguments = "the command request has no arguments";

// Bodies up to this size are parsed where they arrive, on the event loop:
// 128 KiB of text takes about 0.15 ms, of dense small values at worst about
// 1.5 ms, well inside a frame, while handing a call to a worker and back
// costs two thread wake-ups (about 0.1 ms here), more than the parse of
// most such bodies. Larger ones go to a runtime worker, so the window stays
// responsive while a call of megabytes is taken in.
inline constexpr std::size_t kParseInPlaceBytes = 128 * 1024;

struct IpcHead {
    std::string_view method;
    std::optional<std::string_view> origin;   // the Origin header
    std::optional<std::string_view> referer;  // the Referer header
    std::string_view uri;                     // the whole request URI
};

struct IpcCall {
    std::string command;
    acl::PageOrigin origin;
};

// A request that cannot be a command call: answered with `status` and the
// text as a JSON string.
struct IpcRefusal {
    int status = 400;
    std::string text;
};

std::expected<IpcCall, IpcRefusal> parse_ipc_head(const IpcHead& head);

// The JSON object of the arguments, from the whole body.
std::expected<Json, IpcRefusal> parse_ipc_arguments(std::string_view body);

// The answer to a body longer than kMaxArgumentBytes.
IpcRefusal arguments_too_large();

}  // namespace framework::gtk
