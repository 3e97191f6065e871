/*
 * Turns the text of a bridge request into a command with its calling page, and its body into a
 * JSON object. The functions share no state, so the head can be judged on the loop thread and a
 * large body parsed on a worker. Checks run in a fixed order and the first failure decides the
 * answer: 405 for the method, 413 for the size, 400 for the rest.
 */
#include "platform/backends/gtk/ipc.hpp"

#include "platform/base/json.hpp"
#include "platform/base/text.hpp"
#include "platform/url/url.hpp"

namespace framework::gtk {

namespace {
constexpr std::string_view kNotPost = "the command bridge only takes POST requests";
constexpr std::string_view kNoOrigin = "the command request carries no origin";
constexpr std::string_view kBadUri = "the command request has no command name";
constexpr std::string_view kBadJson = "the command arguments are not valid JSON: ";
constexpr std::string_view kNotObject = "the command arguments must be a JSON object";
constexpr std::string_view kTooLarge = "the command arguments are larger than the ";
constexpr std::string_view kTooLargeEnd = " bytes a call may carry";

// The page address of a remote caller: its Referer when that lies on the
// calling origin (it names the page), otherwise the origin itself.
std::string remote_page(std::string_view origin, std::optional<std::string_view> referer) {
    if (referer) {
        auto page = url::Url::parse(*referer);
        // The whole serialised origins must match, scheme and port included; otherwise the Referer
        // is ignored.
        if (page && page->origin().ascii_serialization() == origin) return page->href();
    }
    auto parsed = url::Url::parse(origin);
    // An origin that does not parse, such as the text "null" of an opaque origin, is passed on as
    // it came.
    return parsed ? parsed->href() : std::string(origin);
}
}  // namespace

std::expected<IpcCall, IpcRefusal> parse_ipc_head(const IpcHead& head) {
    if (head.method != "POST") return std::unexpected(IpcRefusal{405, std::string(kNotPost)});
    if (!head.origin || head.origin->empty()) return std::unexpected(IpcRefusal{400, std::string(kNoOrigin)});

    auto target = url::Url::parse(head.uri);
    if (!target) return std::unexpected(IpcRefusal{400, std::string(kBadUri)});
    std::string_view path = target->path();
    if (path.starts_with('/')) path.remove_prefix(1);
    // Decoding follows the URL parse, so an encoded %3F stays part of the name instead of starting
    // a query; /plugin%3Ashell%7Copen gives plugin:shell|open.
    std::string command = base::percent_decode(path);
    if (command.empty()) return std::unexpected(IpcRefusal{400, std::string(kBadUri)});

    acl::PageOrigin origin;
    if (*head.origin == kAppOrigin) {
        origin.local = true;
    } else {
        origin.local = false;
        origin.url = remote_page(*head.origin, head.referer);
    }
    return IpcCall{std::move(command), std::move(origin)};
}

std::expected<Json, IpcRefusal> parse_ipc_arguments(std::string_view body) {
    if (body.empty()) return std::unexpected(IpcRefusal{400, std::string(kNoArguments)});
    // Tested before the parse, so an oversized body costs no parsing and gets 413 instead of a
    // syntax error. A body of exactly the limit passes.
    if (body.size() > kMaxArgumentBytes) return std::unexpected(arguments_too_large());
    auto args = base::parse_json(body, kMaxArgumentBytes);
    if (!args) return std::unexpected(IpcRefusal{400, std::string(kBadJson) + args.error().text});
    if (!args->is_object()) return std::unexpected(IpcRefusal{400, std::string(kNotObject)});
    // The dereferenced result is an lvalue; without the move the whole JSON tree would be copied.
    return std::move(*args);
}

IpcRefusal arguments_too_large() {
    return IpcRefusal{413, std::string(kTooLarge) + std::to_string(kMaxArgumentBytes) + std::string(kTooLargeEnd)};
}

}  // namespace framework::gtk
