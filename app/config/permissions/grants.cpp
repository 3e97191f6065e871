// The page's grants: the expansion of "core:default",
// "core:window:allow-start-dragging", "shell:allow-open" and
// "notification:default", stored expanded, by plug-in. Every key is granted to
// local pages in the window labelled "main", with no scope.
#include "app/config/permissions/permissions.hpp"

#include <span>
#include <string>
#include <string_view>

#include "platform/base/diagnostics.hpp"
#include "platform/framework/acl/expand.hpp"

namespace config {

namespace {

constexpr std::string_view kAppGranted[] = {
    "bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
    "supports_multiple_windows", "version",
};

constexpr std::string_view kEventGranted[] = {
    "emit", "emit_to", "listen", "unlisten",
};

constexpr std::string_view kImageGranted[] = {
    "from_bytes", "from_path", "new", "rgba", "size",
};

constexpr std::string_view kMenuGranted[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text", "text",
};

constexpr std::string_view kNotificationGranted[] = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
    "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
    "register_listener", "remove_active", "remove_listener", "request_permission", "show",
};

constexpr std::string_view kPathGranted[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};

constexpr std::string_view kResourcesGranted[] = {
    "close",
};

constexpr std::string_view kShellGranted[] = {
    "open",
};

constexpr std::string_view kTrayGranted[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
    "set_visible",
};

constexpr std::string_view kWebviewGranted[] = {
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
};

constexpr std::string_view kWindowGranted[] = {
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
    "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
    "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
    "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
    "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging", "theme", "title",
};

struct PluginGrants {
    std::string_view plugin;
    std::span<const std::string_view> commands;
};

constexpr PluginGrants kGranted[] = {
    {"app", kAppGranted},
    {"event", kEventGranted},
    {"image", kImageGranted},
    {"menu", kMenuGranted},
    {"notification", kNotificationGranted},
    {"path", kPathGranted},
    {"resources", kResourcesGranted},
    {"shell", kShellGranted},
    {"tray", kTrayGranted},
    {"webview", kWebviewGranted},
    {"window", kWindowGranted},
};

constexpr std::string_view kMainWindowPattern = "main";

// This key carries its grant twice; admission is the same as with one.
constexpr std::string_view kTwiceGranted = "plugin:window|internal_toggle_maximize";

}  // namespace

framework::acl::ResolvedGrants resolved_grants() {
    auto main_window = framework::acl::Pattern::compile(kMainWindowPattern);
    if (!main_window) base::fatal(main_window.error().text);
    const framework::acl::Grant grant{framework::acl::LocalContext{}, {*main_window}, {}, std::nullopt};

    framework::acl::ResolvedGrants resolved;
    for (const PluginGrants& entry : kGranted) {
        for (std::string_view command : entry.commands) {
            std::string key = framework::acl::command_key(entry.plugin, command);
            std::vector<framework::acl::Grant> grants{grant};
            if (key == kTwiceGranted) grants.push_back(grant);
            resolved.allowed.emplace(std::move(key), std::move(grants));
        }
    }
    resolved.application_command_check = false;
    return resolved;
}

}  // namespace config
