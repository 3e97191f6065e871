/*
 * Turns a permission or set name into command keys by walking the catalogue depth-first. The name
 * is split into manifest key and bare name; a set recurses into its members, while a permission
 * appends its allowed commands to one shared output list. A stack of the sets being expanded
 * travels along to catch cycles.
 */
#include "platform/framework/acl/expand.hpp"

#include <algorithm>

namespace framework::acl {

namespace {

constexpr std::string_view kCoreKey = "core";
constexpr std::string_view kCorePrefix = "core:";

// The default set is found by its own identifier and wins over an entry of the same name in
// `sets`.
const PermissionSet* find_set(const Manifest& manifest, std::string_view identifier) {
    if (manifest.default_set && manifest.default_set->identifier == identifier) return &*manifest.default_set;
    if (auto it = manifest.sets.find(identifier); it != manifest.sets.end()) return &it->second;
    return nullptr;
}

base::Result<void> expand_into(const Catalogue& catalogue, std::string_view composed,
                               std::vector<std::string>& visiting, std::vector<std::string>& out) {
    // The last colon splits, because manifest keys may hold one themselves: "core:window:allow-x"
    // gives "core:window" and "allow-x".
    const auto colon = composed.rfind(':');
    if (colon == std::string_view::npos)
        return base::fail("permission identifier \"" + std::string(composed) + "\" names no manifest");
    const std::string_view key = composed.substr(0, colon);
    const std::string_view bare = composed.substr(colon + 1);

    const auto manifest_it = catalogue.find(key);
    if (manifest_it == catalogue.end())
        return base::fail("permission identifier \"" + std::string(composed) + "\": unknown manifest");
    const Manifest& manifest = manifest_it->second;

    // Sets are looked up before permissions, so a set hides a permission of the same name.
    if (const PermissionSet* set = find_set(manifest, bare)) {
        // Only the sets on the current path count. A set reached twice by separate branches is no
        // cycle, and its commands then appear twice.
        if (std::find(visiting.begin(), visiting.end(), composed) != visiting.end())
            return base::fail("permission set \"" + std::string(composed) + "\" contains itself");
        visiting.emplace_back(composed);
        for (const std::string& member : set->members) {
            // A bare member belongs to the manifest of the set that lists it, not to the one where
            // expansion began.
            const std::string member_id =
                member.find(':') == std::string::npos ? std::string(key) + ":" + member : member;
            QV_TRY(expand_into(catalogue, member_id, visiting, out));
        }
        visiting.pop_back();
        return {};
    }

    const auto permission_it = manifest.permissions.find(bare);
    if (permission_it == manifest.permissions.end())
        return base::fail("permission identifier \"" + std::string(composed) + "\": unknown permission or set");
    // Checked after the lookup, so an unknown name under "core" is reported as unknown rather than
    // as lacking a plug-in.
    const auto plugin = plugin_of(key);
    if (!plugin)
        return base::fail("permission \"" + std::string(composed) + "\" belongs to no plug-in");
    for (const std::string& command : permission_it->second.commands_allow)
        out.push_back(command_key(*plugin, command));
    return {};
}

}  // namespace

// The result is a view into `manifest_key` and must not outlive it.
std::optional<std::string_view> plugin_of(std::string_view manifest_key) {
    if (manifest_key == kCoreKey) return std::nullopt;
    if (manifest_key.starts_with(kCorePrefix)) return manifest_key.substr(kCorePrefix.size());
    return manifest_key;
}

std::string command_key(std::string_view plugin, std::string_view command) {
    std::string key;
    key.reserve(kPluginPrefix.size() + plugin.size() + 1 + command.size());
    key.append(kPluginPrefix).append(plugin).append("|").append(command);
    return key;
}

// Starts each expansion with an empty stack and list, so a failed one leaves nothing behind for
// the next.
base::Result<std::vector<std::string>> expand(const Catalogue& catalogue, std::string_view composed) {
    std::vector<std::string> visiting;
    std::vector<std::string> out;
    QV_TRY(expand_into(catalogue, composed, visiting, out));
    return out;
}

}  // namespace framework::acl
