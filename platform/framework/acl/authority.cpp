/*
 * Decides whether a page may invoke a command by looking the command up in two grant tables,
 * denied first and allowed second. A grant fits when its context agrees with the page's origin and
 * one of its patterns matches the window or web-view label. Between the two lookups, local pages
 * may pass with application commands that need no grant. Whatever is not admitted gets the same
 * refusal text.
 */
#include "platform/framework/acl/authority.hpp"

#include <algorithm>

#include "platform/framework/acl/expand.hpp"

namespace framework::acl {

namespace {

// The two kinds never overlap: a local page fails a remote grant even if its `url` would match the
// pattern.
bool context_agrees(const GrantContext& context, const PageOrigin& origin) {
    if (std::holds_alternative<LocalContext>(context)) return origin.local;
    return !origin.local && std::get<RemoteContext>(context).url.matches(origin.url);
}

bool any_matches(const std::vector<Pattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(), [label](const Pattern& p) { return p.matches(label); });
}

// One matching label of either kind is enough. A grant with both lists empty fits nothing.
bool grant_matches(const Grant& grant, std::string_view window, std::string_view webview, const PageOrigin& origin) {
    if (!context_agrees(grant.context, origin)) return false;
    return any_matches(grant.webviews, webview) || any_matches(grant.windows, window);
}

// True when `table` holds exactly `command` with a grant that fits this invocation.
bool table_matches(const GrantTable& table, std::string_view command, std::string_view window,
                   std::string_view webview, const PageOrigin& origin) {
    const auto it = table.find(command);
    if (it == table.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Grant& g) { return grant_matches(g, window, webview, origin); });
}

// The text does not tell a deny entry from a missing grant.
base::Error refusal(std::string_view command) {
    std::string text;
    text.append(kRefusalPrefix).append(command).append(kRefusalSuffix);
    return base::Error{std::move(text)};
}

}  // namespace

Authority::Authority(Catalogue catalogue, ResolvedGrants grants)
    : catalogue_(std::move(catalogue)), grants_(std::move(grants)) {}

base::Result<void> Authority::resolve_access(std::string_view command, std::string_view window_label,
                                             std::string_view webview_label, const PageOrigin& origin) const {
    // A deny entry refuses whatever the grants say, for the invocations it fits.
    if (table_matches(grants_.denied, command, window_label, webview_label, origin))
        return std::unexpected(refusal(command));

    // The bare prefix counts too: "plugin:" is no application command and needs a grant.
    const bool application_command = !command.starts_with(kPluginPrefix);
    // Must come after the deny check, or a denied application command would pass from local pages.
    // Remote pages fall through to the allowed table.
    if (application_command && origin.local && !grants_.application_command_check) return {};

    if (table_matches(grants_.allowed, command, window_label, webview_label, origin)) return {};
    return std::unexpected(refusal(command));
}

}  // namespace framework::acl
