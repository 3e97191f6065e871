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

std::string hyphenated(std::string text) {
    for (char& c : text)
        if (c == '_') c = '-';
    return text;
}

std::vector<std::string> expanded(const Catalogue& catalogue, const char* composed) {
    auto keys = framework::acl::expand(catalogue, composed);
    EXPECT_TRUE(keys) << composed << ": " << (keys ? "" : keys.error().text);
    return keys ? *keys : std::vector<std::string>{};
}

TEST(PermissionCatalogue, CountsPerManifest) {
    struct Row {
        const char* key;
        std::size_t commands;
        std::size_t members;
    };
    const Row rows[] = {
        {"core", 0, 9},          {"core:app", 16, 8},   {"core:event", 4, 4},     {"core:image", 5, 5},
        {"core:menu", 22, 22},   {"core:path", 8, 8},   {"core:resources", 1, 1}, {"core:tray", 12, 12},
        {"core:webview", 18, 4}, {"core:window", 79, 28}, {"notification", 17, 17}, {"shell", 5, 1},
        {"updater", 4, 4},
    };
    const Catalogue catalogue = permission_catalogue();
    std::vector<std::string> keys;
    for (const auto& [key, manifest] : catalogue) keys.push_back(key);
    std::vector<std::string> expected_keys;
    for (const Row& row : rows) expected_keys.emplace_back(row.key);
    EXPECT_EQ(keys, expected_keys);

    std::size_t permissions = 0;
    std::set<std::string> commands;  // as command keys, so equal names of two plug-ins stay apart
    for (const Row& row : rows) {
        const auto& manifest = catalogue.at(row.key);
        EXPECT_EQ(manifest.permissions.size(), 2 * row.commands) << row.key;
        ASSERT_TRUE(manifest.default_set) << row.key;
        EXPECT_EQ(manifest.default_set->members.size(), row.members) << row.key;
        permissions += manifest.permissions.size();
        for (const auto& [id, permission] : manifest.permissions)
            for (const auto& c : permission.commands_allow) commands.insert(std::string(row.key) + "|" + c);
    }
    EXPECT_EQ(permissions, 382u);
    EXPECT_EQ(commands.size(), 191u);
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
        EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size()) << "duplicate member";

        // Pairs: allow-S allows exactly C and denies nothing, deny-S the reverse.
        std::set<std::string> allowed;
        std::set<std::string> denied;
        for (const auto& [id, p] : manifest.permissions) {
            SCOPED_TRACE(id);
            EXPECT_EQ(p.identifier, id);
            EXPECT_EQ(id.find(':'), std::string::npos);
            EXPECT_FALSE(p.description || p.version || p.scope_allow || p.scope_deny || p.platforms);
            if (id.starts_with("allow-")) {
                ASSERT_EQ(p.commands_allow.size(), 1u);
                EXPECT_TRUE(p.commands_deny.empty());
                EXPECT_EQ("allow-" + hyphenated(p.commands_allow[0]), id);
                EXPECT_TRUE(allowed.insert(p.commands_allow[0]).second);
            } else {
                ASSERT_TRUE(id.starts_with("deny-"));
                ASSERT_EQ(p.commands_deny.size(), 1u);
                EXPECT_TRUE(p.commands_allow.empty());
                EXPECT_EQ("deny-" + hyphenated(p.commands_deny[0]), id);
                EXPECT_TRUE(denied.insert(p.commands_deny[0]).second);
            }
        }
        EXPECT_EQ(allowed, denied);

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
                EXPECT_TRUE(manifest.permissions.contains(member)) << member;
            }
        }
    }
}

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
    for (const auto& key : core) per_plugin[key.substr(7, key.find('|') - 7)]++;
    const std::map<std::string, int> expected_per_plugin{
        {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
        {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}};
    EXPECT_EQ(per_plugin, expected_per_plugin);

    EXPECT_EQ(expanded(catalogue, "core:window:allow-start-dragging"),
              std::vector<std::string>{"plugin:window|start_dragging"});
    EXPECT_EQ(expanded(catalogue, "shell:allow-open"), std::vector<std::string>{"plugin:shell|open"});
    EXPECT_EQ(expanded(catalogue, "shell:default"), expanded(catalogue, "shell:allow-open"));
    EXPECT_EQ(expanded(catalogue, "notification:default").size(), 17u);

    // The window's default set leaves dragging to its own entry.
    const auto window = expanded(catalogue, "core:window:default");
    const std::set<std::string> window_set(window.begin(), window.end());
    EXPECT_FALSE(window_set.contains("plugin:window|start_dragging"));
    EXPECT_TRUE(window_set.contains("plugin:window|internal_toggle_maximize"));

    EXPECT_TRUE(expanded(catalogue, "updater:default").size() == 4u);
}

TEST(PermissionCatalogue, BareIdentifiersDifferByManifest) {
    const Catalogue catalogue = permission_catalogue();
    EXPECT_EQ(expanded(catalogue, "core:image:allow-new"), std::vector<std::string>{"plugin:image|new"});
    EXPECT_EQ(expanded(catalogue, "core:menu:allow-new"), std::vector<std::string>{"plugin:menu|new"});
    EXPECT_EQ(expanded(catalogue, "core:tray:allow-new"), std::vector<std::string>{"plugin:tray|new"});
    EXPECT_EQ(expanded(catalogue, "core:window:allow-show"), std::vector<std::string>{"plugin:window|show"});
    EXPECT_EQ(expanded(catalogue, "notification:allow-show"), std::vector<std::string>{"plugin:notification|show"});
    for (const char* m : {"core:menu", "core:tray", "core:window"})
        EXPECT_EQ(expanded(catalogue, (std::string(m) + ":allow-set-icon").c_str()),
                  std::vector<std::string>{framework::acl::command_key(*framework::acl::plugin_of(m), "set_icon")});
}

TEST(ResolvedGrants, HoldTheGrantedCommandsOfEachPlugin) {
    const ResolvedGrants resolved = resolved_grants(permission_catalogue());
    std::map<std::string, std::size_t> per_plugin;
    std::size_t grants = 0;
    for (const auto& [key, list] : resolved.allowed) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        per_plugin[key.substr(7, key.find('|') - 7)] += 1;
        grants += list.size();
    }
    EXPECT_EQ(resolved.allowed.size(), 111u);
    EXPECT_EQ(grants, 112u);
    EXPECT_EQ(per_plugin, (std::map<std::string, std::size_t>{
                              {"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"notification", 17},
                              {"path", 8}, {"resources", 1}, {"shell", 1}, {"tray", 12}, {"webview", 4},
                              {"window", 29}}));
    for (const char* key : {"plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                            "plugin:app|version", "plugin:event|unlisten", "plugin:shell|open",
                            "plugin:notification|is_permission_granted", "plugin:webview|internal_toggle_devtools"})
        EXPECT_TRUE(resolved.allowed.contains(key)) << key;
    for (const char* key : {"plugin:window|close", "plugin:window|set_title", "plugin:shell|execute",
                            "plugin:app|exit", "plugin:webview|print", "plugin:updater|check"})
        EXPECT_FALSE(resolved.allowed.contains(key)) << key;
}

TEST(ResolvedGrants, EveryGrantIsLocalToTheMainWindow) {
    const ResolvedGrants resolved = resolved_grants(permission_catalogue());
    const framework::acl::Grant expected{framework::acl::LocalContext{},
                                         {*framework::acl::Pattern::compile("main")}, {}, std::nullopt};
    for (const auto& [key, list] : resolved.allowed) {
        const std::size_t count = key == "plugin:window|internal_toggle_maximize" ? 2 : 1;
        ASSERT_EQ(list.size(), count) << key;
        for (const auto& grant : list) EXPECT_EQ(grant, expected) << key;
    }
    EXPECT_TRUE(resolved.denied.empty());
    EXPECT_TRUE(resolved.command_scopes.empty());
    EXPECT_TRUE(resolved.global_scopes.empty());
    EXPECT_FALSE(resolved.application_command_check);
}

class Admission : public ::testing::Test {
protected:
    Admission() : authority_(permission_catalogue(), resolved_grants(permission_catalogue())) {}

    void expect(const std::string& command, const char* window, const framework::acl::PageOrigin& origin,
                bool admitted) {
        auto result = authority_.resolve_access(command, window, window, origin);
        const std::string where = command + " in " + window + (origin.local ? " (local)" : " (" + origin.url + ")");
        if (admitted) {
            EXPECT_TRUE(result) << where << ": " << result.error().text;
        } else {
            ASSERT_FALSE(result) << where;
            EXPECT_EQ(result.error().text, "Command " + command + " not allowed by ACL") << where;
        }
    }

    framework::acl::Authority authority_;
    const framework::acl::PageOrigin local_{true, ""};
    const framework::acl::PageOrigin remote_{false, "https://sandbox.quorvane.example/checkout"};
    const std::vector<std::string> shell_commands_{"secure_storage_read", "secure_storage_write",
                                                   "secure_storage_delete", "desktop_update_install"};
};

TEST_F(Admission, LocalPageInMainWindow) {
    struct Case {
        const char* command;
        bool admitted;
    };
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
    for (const auto& [key, grants] : authority_.grants().allowed) expect(key, "main", local_, true);
    for (const auto& command : shell_commands_) expect(command, "main", local_, true);
}

TEST_F(Admission, OtherWindowLabelsAreRefusedTheTableButNotTheShellCommands) {
    for (const char* window : {"aux", "Main", "main ", "mainx", ""}) {
        for (const auto& [key, grants] : authority_.grants().allowed) expect(key, window, local_, false);
        for (const auto& command : shell_commands_) expect(command, window, local_, true);
    }
}

TEST_F(Admission, RemotePageIsRefusedEverything) {
    for (const auto& [key, grants] : authority_.grants().allowed) expect(key, "main", remote_, false);
    for (const auto& command : shell_commands_) expect(command, "main", remote_, false);
}

}  // namespace
}  // namespace config
