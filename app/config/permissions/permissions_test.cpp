/*
 * Tests the permission data in three stages: the catalogue as built, the keys its entries expand
 * to, and the answers an Authority gives once it holds both catalogue and grants. The expected
 * names and counts are written out by hand rather than taken from the catalogue's source, so a new
 * command or grant must be entered here too. Each test builds its own data, and no state passes
 * from one to the next. The admission tests at the end cover the effect on callers: window label,
 * page origin and exact spelling of the command.
 */
#include "app/config/permissions/permissions.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/framework/acl/authority.hpp"
#include "platform/framework/acl/expand.hpp"

namespace config {
namespace {

using framework::acl::Catalogue;
using framework::acl::ResolvedGrants;

// The catalogue's own function is local to its source file, so the rule is restated here, which
// also makes the check independent of it.
std::string hyphenated(std::string text) {
    for (char& c : text)
        if (c == '_') c = '-';
    return text;
}

// Expands one composed entry, a manifest key and a permission or set identifier joined by a colon.
// A failure is recorded but does not stop the test: the caller gets an empty list, and its own
// comparison then fails as well.
std::vector<std::string> expanded(const Catalogue& catalogue, const char* composed) {
    auto keys = framework::acl::expand(catalogue, composed);
    // error() is read only when there is no value.
    EXPECT_TRUE(keys) << composed << ": " << (keys ? "" : keys.error().text);
    return keys ? *keys : std::vector<std::string>{};
}

// Splits on spaces and yields no empty words, so empty text gives an empty list. For "get new",
// the first pass takes 0 to 3, the second starts at 4, finds no space and takes the rest up to 7.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string_view::npos) end = text.size();
        // Skips the empty piece between two neighbouring spaces.
        if (end > start) out.emplace_back(text.substr(start, end - start));
        // After the last word this lands past the end, which ends the loop.
        start = end + 1;
    }
    return out;
}

// Every command of the catalogue and every granted command key, by value: a
// name misspelt alike in a command list and a default set still fails here.
TEST(PermissionCatalogue, EveryCommandAndEveryGrantByName) {
    // One manifest's expected contents. The members count is that of the default set as stored, so
    // "core" has 9 although it expands to 92 commands.
    struct Row {
        const char* key;
        std::size_t members;
        const char* commands;  // in ascending order
        const char* granted;   // the grants' commands of this manifest's plug-in
    };
    // Rows stand in ascending key order because the keys are compared in the order the catalogue
    // yields them. "core" grants nothing in its own row, as what it reaches is listed under the
    // plug-ins; "updater" has commands but no grants.
    const Row rows[] = {
        {"core", 9, "", ""},
        {"core:app", 8,
         "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers framework_version "
         "identifier name register_listener remove_data_store remove_listener set_app_theme set_dock_visibility "
         "supports_multiple_windows version",
         "bundle_type framework_version identifier name register_listener remove_listener supports_multiple_windows "
         "version"},
        {"core:event", 4, "emit emit_to listen unlisten", "emit emit_to listen unlisten"},
        {"core:image", 5, "from_bytes from_path new rgba size", "from_bytes from_path new rgba size"},
        {"core:menu", 22,
         "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
         "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
         "set_checked set_enabled set_icon set_text text",
         "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
         "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
         "set_checked set_enabled set_icon set_text text"},
        {"core:path", 8, "basename dirname extname is_absolute join normalize resolve resolve_directory",
         "basename dirname extname is_absolute join normalize resolve resolve_directory"},
        {"core:resources", 1, "close", "close"},
        {"core:tray", 12,
         "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
         "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
         "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template set_menu "
         "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
        {"core:webview", 4,
         "clear_all_browsing_data create_webview create_webview_window get_all_webviews internal_toggle_devtools "
         "print reparent set_webview_auto_resize set_webview_background_color set_webview_focus "
         "set_webview_position set_webview_size set_webview_zoom webview_close webview_hide webview_position "
         "webview_show webview_size",
         "get_all_webviews internal_toggle_devtools webview_position webview_size"},
        {"core:window", 28,
         "activity_name available_monitors center close create current_monitor cursor_position destroy "
         "get_all_windows hide inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
         "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
         "is_resizable is_visible maximize minimize monitor_from_point outer_position outer_size primary_monitor "
         "request_user_attention scale_factor scene_identifier set_always_on_bottom set_always_on_top "
         "set_background_color set_badge_count set_badge_label set_closable set_content_protected set_cursor_grab "
         "set_cursor_icon set_cursor_position set_cursor_visible set_decorations set_effects set_enabled set_focus "
         "set_focusable set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size "
         "set_maximizable set_min_size set_minimizable set_overlay_icon set_position set_progress_bar set_resizable "
         "set_shadow set_simple_fullscreen set_size set_size_constraints set_skip_taskbar set_theme set_title "
         "set_title_bar_style set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
         "toggle_maximize unmaximize unminimize",
         "activity_name available_monitors current_monitor cursor_position get_all_windows inner_position inner_size "
         "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
         "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point "
         "outer_position outer_size primary_monitor scale_factor scene_identifier start_dragging theme title"},
        {"notification", 17,
         "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
         "list_channels notify permission_state register_action_types register_listener remove_active "
         "remove_listener request_permission show",
         "batch cancel check_permissions create_channel delete_channel get_active get_pending is_permission_granted "
         "list_channels notify permission_state register_action_types register_listener remove_active "
         "remove_listener request_permission show"},
        {"shell", 1, "execute kill open spawn stdin_write", "open"},
        {"updater", 4, "check download download_and_install install", ""},
    };
    const Catalogue catalogue = permission_catalogue();
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : catalogue) keys.push_back(key);
    std::vector<std::string> expected_keys;
    for (const Row& row : rows) expected_keys.emplace_back(row.key);
    // Fails on an extra manifest as well as a missing one, and must hold for the lookups by key
    // below.
    EXPECT_EQ(keys, expected_keys);

    std::size_t permissions = 0;
    std::set<std::string> expected_grants;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        const auto& manifest = catalogue.at(row.key);
        std::set<std::string> commands;
        // Only the allow side is gathered; that each command has its deny twin is checked in
        // Invariants.
        for (const auto& [id, permission] : manifest.permissions)
            for (const auto& c : permission.commands_allow) commands.insert(c);
        const std::vector<std::string> listed = words(row.commands);
        // The set yields its names sorted, so a row whose commands are not in ascending order
        // fails even if the names are right.
        EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.end()), listed);
        // Two permissions for each command: 79 window commands need 158, and "core" needs none.
        EXPECT_EQ(manifest.permissions.size(), 2 * listed.size());
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ(manifest.default_set->members.size(), row.members);
        permissions += manifest.permissions.size();
        // Checked inside the loop, where a key is formed, so the "core" row, which has no granted
        // words, asks nothing of the result.
        const auto plugin = framework::acl::plugin_of(row.key);
        for (const std::string& command : words(row.granted)) {
            ASSERT_TRUE(plugin);
            expected_grants.insert(framework::acl::command_key(*plugin, command));
        }
    }
    // 191 commands, twice over.
    EXPECT_EQ(permissions, 382u);
    // 92 from "core:default", one for dragging, one for the shell and 17 for notifications.
    EXPECT_EQ(expected_grants.size(), 111u);

    std::set<std::string> granted;
    // Only keys are compared here; how many grants each carries is tested separately. The loop
    // keeps the temporary result alive, since it binds to a member of it.
    for (const auto& [key, list] : resolved_grants(catalogue).allowed) granted.insert(key);
    EXPECT_EQ(granted, expected_grants);
}

TEST(PermissionCatalogue, Invariants) {
    const Catalogue catalogue = permission_catalogue();
    for (const auto& [key, manifest] : catalogue) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(manifest.sets.empty());
        EXPECT_FALSE(manifest.global_scope_schema);
        ASSERT_TRUE(manifest.default_set);
        EXPECT_EQ(manifest.default_set->identifier, "default");
        EXPECT_EQ(manifest.default_set->description, "");
        const auto& members = manifest.default_set->members;
        // A set drops repeats, so a smaller size means a member was listed twice.
        EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size()) << "duplicate member";

        // Pairs: allow-S allows exactly C and denies nothing, deny-S the reverse.
        std::set<std::string> allowed;
        // Collect the commands from each side, to be compared once the manifest has been walked.
        std::set<std::string> denied;
        for (const auto& [id, p] : manifest.permissions) {
            SCOPED_TRACE(id);
            // The identifier is stored both as map key and inside the permission, and the two must
            // agree.
            EXPECT_EQ(p.identifier, id);
            // The colon separates the manifest key from the identifier in a composed entry, so an
            // identifier must not contain one.
            EXPECT_EQ(id.find(':'), std::string::npos);
            EXPECT_FALSE(p.description || p.version || p.scope_allow || p.scope_deny || p.platforms);
            if (id.starts_with("allow-")) {
                ASSERT_EQ(p.commands_allow.size(), 1u);
                EXPECT_TRUE(p.commands_deny.empty());
                EXPECT_EQ("allow-" + hyphenated(p.commands_allow[0]), id);
                // The insertion fails if another permission of this manifest already allows the
                // same command.
                EXPECT_TRUE(allowed.insert(p.commands_allow[0]).second);
            } else {
                // Any prefix other than the two ends the test here.
                ASSERT_TRUE(id.starts_with("deny-"));
                ASSERT_EQ(p.commands_deny.size(), 1u);
                EXPECT_TRUE(p.commands_allow.empty());
                EXPECT_EQ("deny-" + hyphenated(p.commands_deny[0]), id);
                EXPECT_TRUE(denied.insert(p.commands_deny[0]).second);
            }
        }
        // Equal sets mean that no command has an allow permission without a deny one, or the
        // reverse.
        EXPECT_EQ(allowed, denied);

        // "core" is the exception: its members lead to other manifests, so they would fail the
        // lookup made for the rest.
        if (key == "core") {
            EXPECT_TRUE(manifest.permissions.empty());
            const std::vector<std::string> expected{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"};
            EXPECT_EQ(members, expected);
        } else {
            for (const auto& member : members) {
                EXPECT_TRUE(member.starts_with("allow-")) << member;
                // A default member must exist in its own manifest; this catches a spelling that
                // differs between the command list and the default set.
                EXPECT_TRUE(manifest.permissions.contains(member)) << member;
            }
        }
    }
}

// "Shell" in the test name means the program's own commands, the secure storage ones and the
// update install, not the "shell" manifest, which the catalogue does hold. Those commands belong
// to no plug-in manifest; the Admission tests cover how they are admitted.
TEST(PermissionCatalogue, HoldsNoShellOrSingleInstanceOrDeepLinkEntries) {
    const Catalogue catalogue = permission_catalogue();
    for (const auto& [key, manifest] : catalogue) {
        EXPECT_EQ(key.find("deep"), std::string::npos);
        EXPECT_EQ(key.find("single"), std::string::npos);
        for (const auto& [id, p] : manifest.permissions)
            for (const auto& c : p.commands_allow)
                EXPECT_FALSE(c.starts_with("secure_storage_") || c == "desktop_update_install") << key << " " << c;
    }
}

TEST(PermissionCatalogue, ExpansionOfTheGrantedEntries) {
    const Catalogue catalogue = permission_catalogue();
    const auto core = expanded(catalogue, "core:default");
    EXPECT_EQ(core.size(), 92u);
    std::map<std::string, int> per_plugin;
    // Cuts the plug-in name out of the key: "plugin:" is 7 characters, so in "plugin:window|title"
    // the bar is at 13 and the 6 characters from 7 on are "window".
    for (const auto& key : core) per_plugin[key.substr(7, key.find('|') - 7)]++;
    const std::map<std::string, int> expected_per_plugin{
        {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
    // Adds up to the 92 above, so commands shifting from one plug-in to another are noticed even
    // when the total stays the same.
    EXPECT_EQ(per_plugin, expected_per_plugin);

    EXPECT_EQ(expanded(catalogue, "core:window:allow-start-dragging"),
              std::vector<std::string>{"plugin:window|start_dragging"});
    EXPECT_EQ(expanded(catalogue, "shell:allow-open"), std::vector<std::string>{"plugin:shell|open"});
    // Holds while "open" is the sole member of the shell default set.
    EXPECT_EQ(expanded(catalogue, "shell:default"), expanded(catalogue, "shell:allow-open"));
    EXPECT_EQ(expanded(catalogue, "notification:default").size(), 17u);

    // The window's default set leaves dragging to its own entry.
    const auto window = expanded(catalogue, "core:window:default");
    const std::set<std::string> window_set(window.begin(), window.end());
    EXPECT_FALSE(window_set.contains("plugin:window|start_dragging"));
    // Part of the default set, unlike dragging, so the grants need no entry of its own for it.
    EXPECT_TRUE(window_set.contains("plugin:window|internal_toggle_maximize"));

    // Expansion reads the catalogue alone, so an entry that is not granted to the page still
    // expands.
    EXPECT_TRUE(expanded(catalogue, "updater:default").size() == 4u);
}

// The same identifier may occur in several manifests; the key in front must pick the right one,
// and the result must name that plug-in and no other.
TEST(PermissionCatalogue, BareIdentifiersDifferByManifest) {
    const Catalogue catalogue = permission_catalogue();
    EXPECT_EQ(expanded(catalogue, "core:image:allow-new"), std::vector<std::string>{"plugin:image|new"});
    EXPECT_EQ(expanded(catalogue, "core:menu:allow-new"), std::vector<std::string>{"plugin:menu|new"});
    EXPECT_EQ(expanded(catalogue, "core:tray:allow-new"), std::vector<std::string>{"plugin:tray|new"});
    EXPECT_EQ(expanded(catalogue, "core:window:allow-show"), std::vector<std::string>{"plugin:window|show"});
    EXPECT_EQ(expanded(catalogue, "notification:allow-show"), std::vector<std::string>{"plugin:notification|show"});
    // Three manifests define "set_icon", and each must lead to its own command key.
    for (const char* m : {"core:menu", "core:tray", "core:window"})
        EXPECT_EQ(expanded(catalogue, (std::string(m) + ":allow-set-icon").c_str()),
                  std::vector<std::string>{framework::acl::command_key(*framework::acl::plugin_of(m), "set_icon")});
}

TEST(ResolvedGrants, HoldTheGrantedCommandsOfEachPlugin) {
    const ResolvedGrants resolved = resolved_grants(permission_catalogue());
    // Keys are counted per plug-in and grants in total, because one key may carry more than one
    // grant.
    std::map<std::string, std::size_t> per_plugin;
    std::size_t grants = 0;
    for (const auto& [key, list] : resolved.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        per_plugin[key.substr(7, key.find('|') - 7)] += 1;
        grants += list.size();
    }
    EXPECT_EQ(resolved.allowed.size(), 111u);
    // One more than the keys: "internal_toggle_maximize" carries its grant twice.
    EXPECT_EQ(grants, 112u);
    // "window" has 29, the 28 of its default set and "start_dragging".
    EXPECT_EQ(per_plugin, (std::map<std::string, std::size_t>{
                              {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"notification", 17},
                              {"path", 8}, {"resources", 1}, {"shell", 1}, {"tray", 12}, {"webview", 4},
                              {"window", 29}}));
    for (const char* key : {"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                            "plugin:app|version", "plugin:event|unlisten", "plugin:shell|open",
                            "plugin:notification|is_permission_granted", "plugin:webview|internal_toggle_devtools"})
        EXPECT_TRUE(resolved.allowed.contains(key)) << key;
    // All of these exist in the catalogue, so their absence shows that the grants are narrower
    // than what is defined.
    for (const char* key : {"plugin:window|close", "plugin:window|set_title", "plugin:shell|execute",
                            "plugin:app|exit", "plugin:webview|print", "plugin:updater|check"})
        EXPECT_FALSE(resolved.allowed.contains(key)) << key;
}

TEST(ResolvedGrants, EveryGrantIsLocalToTheMainWindow) {
    const ResolvedGrants resolved = resolved_grants(permission_catalogue());
    // Restates the grant in full: local pages, the one window pattern, no other pattern and no
    // remaining condition. The pattern is fixed text and is dereferenced unchecked.
    const framework::acl::Grant expected{framework::acl::LocalContext{},
                                         {*framework::acl::Pattern::compile("main")}, {}, std::nullopt};
    for (const auto& [key, list] : resolved.allowed) {
        // The doubled key must hold exactly two grants, and the loop below requires both to equal
        // the expected one.
        const std::size_t count = key == "plugin:window|internal_toggle_maximize" ? 2 : 1;
        ASSERT_EQ(list.size(), count) << key;
        for (const auto& grant : list) EXPECT_EQ(grant, expected) << key;
    }
    // With no denials and no scopes, a command is decided by the grants alone.
    EXPECT_TRUE(resolved.denied.empty());
    EXPECT_TRUE(resolved.command_scopes.empty());
    EXPECT_TRUE(resolved.global_scopes.empty());
    // This switch being off is what lets application commands through for local pages in the tests
    // below.
    EXPECT_FALSE(resolved.application_command_check);
}

// Gives each test an Authority built from the program's real data, with one local and one remote
// page to ask from.
class Admission : public ::testing::Test {
protected:
    // The catalogue is built twice, once for the authority to hold and once to derive the grants;
    // both builds have the same contents.
    Admission() : authority_(permission_catalogue(), resolved_grants(permission_catalogue())) {}

    // Asks for one command and checks the answer, including the exact refusal text, so a refusal
    // for some other reason does not pass.
    void expect(const std::string& command, const char* window, const framework::acl::PageOrigin& origin,
                bool admitted) {
        // The same label is given for both label arguments.
        auto result = authority_.resolve_access(command, window, window, origin);
        const std::string where = command + " in " + window + (origin.local ? " (local)" : " (" + origin.url + ")");
        if (admitted) {
            // The message is evaluated only if the check fails, so error() is not read on a
            // success.
            EXPECT_TRUE(result) << where << ": " << result.error().text;
        } else {
            // Leaves this helper only; the calling test goes on with its next case. It also guards
            // the read of error() below.
            ASSERT_FALSE(result) << where;
            EXPECT_EQ(result.error().text, "Command " + command + " not allowed by ACL") << where;
        }
    }

    framework::acl::Authority authority_;
    const framework::acl::PageOrigin local_{true, ""};
    const framework::acl::PageOrigin remote_{false, "https://sandbox.quorvane.example/checkout"};
    // These lack the "plugin:" prefix and have no entry in the grants, so they are judged as
    // application commands.
    const std::vector<std::string> shell_commands_{"secure_storage_read", "secure_storage_write",
                                                   "secure_storage_delete", "desktop_update_install"};
};

TEST_F(Admission, LocalPageInMainWindow) {
    struct Case {
        const char* command;
        bool admitted;
    };
    // The refusals fall into groups: commands the catalogue defines but the grants omit, such as
    // "plugin:window|close"; plug-ins with no manifest, such as "deep-link"; and near misses in
    // spelling.
    const Case cases[] = {
        {"plugin:window|start_dragging", true},
        {"plugin:window|is_maximized", true},
        {"plugin:window|internal_toggle_maximize", true},
        {"plugin:notification|is_permission_granted", true},
        {"plugin:shell|open", true},
        {"plugin:event|listen", true},
        {"plugin:event|unlisten", true},
        {"plugin:app|version", true},
        {"plugin:window|close", false},
        {"plugin:window|set_title", false},
        {"plugin:updater|check", false},
        {"plugin:updater|download", false},
        {"plugin:updater|install", false},
        {"plugin:updater|download_and_install", false},
        {"plugin:shell|execute", false},
        {"plugin:shell|spawn", false},
        {"plugin:shell|kill", false},
        {"plugin:shell|stdin_write", false},
        {"plugin:deep-link|get_current", false},
        {"plugin:deep-link|register", false},
        {"plugin:deep-link|unregister", false},
        {"plugin:deep-link|is_registered", false},
        {"plugin:nope|x", false},
        // Keys are compared byte for byte.
        {"plugin:window|Start_dragging", false},
        {"plugin:window|start_dragging ", false},
        {"plugin:window|start_draggin", false},
        {"plugin:Window|start_dragging", false},
        // Without the exact prefix a name is an application command name: it
        // passes here and the command router declines it as not found.
        {"Plugin:window|start_dragging", true},
        {" plugin:window|start_dragging", true},
    };
    for (const Case& c : cases) expect(c.command, "main", local_, c.admitted);
    // The table above is a sample; this runs through all 111 granted keys.
    for (const auto& [key, grants] : authority_.grants().allowed) expect(key, "main", local_, true);
    // Admitted without any grant, because the application-command check is off.
    for (const auto& command : shell_commands_) expect(command, "main", local_, true);
}

TEST_F(Admission, OtherWindowLabelsAreRefusedTheTableButNotTheShellCommands) {
    // The label pattern must match in full and in case: "Main", a trailing space, a longer name
    // and an empty label are all refused.
    for (const char* window : {"aux", "Main", "main ", "mainx", ""}) {
        for (const auto& [key, grants] : authority_.grants().allowed) expect(key, window, local_, false);
        // The application commands are not tied to a window label, so a local page in any of these
        // windows is still admitted.
        for (const auto& command : shell_commands_) expect(command, window, local_, true);
    }
}

// The label is "main" here, so the origin alone causes the refusal.
TEST_F(Admission, RemotePageIsRefusedEverything) {
    for (const auto& [key, grants] : authority_.grants().allowed) expect(key, "main", remote_, false);
    // Refused even with the application-command check off: that setting opens these commands to
    // local pages, not to remote ones.
    for (const auto& command : shell_commands_) expect(command, "main", remote_, false);
}

}  // namespace
}  // namespace config
