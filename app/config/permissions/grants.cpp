// The page's grants: the catalogue entries "core:default",
// "core:window:allow-start-dragging", "shell:allow-open" and
// "notification:default", expanded against the catalogue so the commands are
// written down once, there. Every key is granted to local pages in the window
// labelled "main", with no scope.
#include <string>
#include <string_view>

#include "app/config/permissions/permissions.hpp"
#include "platform/base/diagnostics.hpp"
#include "platform/framework/acl/expand.hpp"

namespace config {

namespace {

constexpr std::string_view kGrantedEntries[] = {
    "core:default",
    "core:window:allow-start-dragging",
    "shell:allow-open",
    "notification:default",
};

constexpr std::string_view kMainWindowPattern = "main";

// This key carries its grant twice; admission is the same as with one.
constexpr std::string_view kTwiceGranted = "plugin:window|internal_toggle_maximize";

}  // namespace

framework::acl::ResolvedGrants resolved_grants(const framework::acl::Catalogue& catalogue) {
    // Fixed data: a failure here is a fault of the program, fatal at start.
    auto main_window = framework::acl::Pattern::compile(kMainWindowPattern);
    if (!main_window) base::fatal(main_window.error().text);
    const framework::acl::Grant grant{framework::acl::LocalContext{}, {*main_window}, {}, std::nullopt};

    framework::acl::ResolvedGrants resolved;
    for (std::string_view entry : kGrantedEntries) {
        auto keys = framework::acl::expand(catalogue, entry);
        if (!keys) base::fatal(keys.error().text);
        for (std::string& key : *keys) {
            std::vector<framework::acl::Grant> grants{grant};
            if (key == kTwiceGranted) grants.push_back(grant);
            resolved.allowed.emplace(std::move(key), std::move(grants));
        }
    }
    resolved.application_command_check = false;
    return resolved;
}

}  // namespace config
