/*
 * Expands names from a small hand-built catalogue and checks the resulting command keys, their
 * order and each kind of failure. The catalogue is rebuilt for every test that needs it, so a test
 * may alter its copy.
 */
#include "platform/framework/acl/expand.hpp"

#include <gtest/gtest.h>

namespace framework::acl {
namespace {

Permission allow(std::string identifier, std::vector<std::string> commands) {
    Permission p;
    p.identifier = std::move(identifier);
    p.commands_allow = std::move(commands);
    return p;
}

// Gives every manifest a default set, even one without members, so "<key>:default" resolves for
// each.
Manifest manifest(std::vector<Permission> permissions, std::vector<std::string> default_members) {
    Manifest m;
    for (auto& p : permissions) {
        // Copied first because `p` is moved in the same call that needs its identifier as the key.
        std::string id = p.identifier;
        m.permissions.emplace(std::move(id), std::move(p));
    }
    m.default_set = PermissionSet{"default", "", std::move(default_members)};
    return m;
}

// Two plug-ins sharing the bare identifier "allow-new", a nested set, and an
// umbrella manifest that owns no permission of its own.
Catalogue fixture() {
    Catalogue c;
    c.emplace("core", manifest({}, {"core:a:default", "core:b:default"}));
    c.emplace("core:a", manifest({allow("allow-new", {"new"}), allow("allow-x", {"x"}),
                                  [] { Permission p = allow("deny-x", {}); p.commands_deny = {"x"}; return p; }()},
                                 {"allow-new"}));
    Manifest b = manifest({allow("allow-new", {"new"}), allow("allow-two", {"one", "two"})}, {"extra"});
    // Mixes a bare member with one from another manifest, so both ways of naming a member are
    // followed in one set.
    b.sets.emplace("extra", PermissionSet{"extra", "", {"allow-two", "shell:allow-open"}});
    c.emplace("core:b", std::move(b));
    c.emplace("shell", manifest({allow("allow-open", {"open"})}, {"allow-open"}));
    return c;
}

TEST(Expand, PluginOfManifestKey) {
    EXPECT_EQ(plugin_of("core:window"), "window");
    EXPECT_EQ(plugin_of("shell"), "shell");
    EXPECT_EQ(plugin_of("core"), std::nullopt);
    EXPECT_EQ(command_key("window", "start_dragging"), "plugin:window|start_dragging");
}

// The walk goes from "core:default" to a's default, then to b's, whose "extra" yields "one" and
// "two" before it crosses over to "shell".
TEST(Expand, SetsExpandMembersRecursivelyInOrder) {
    const Catalogue c = fixture();
    auto keys = expand(c, "core:default");
    ASSERT_TRUE(keys) << keys.error().text;
    EXPECT_EQ(*keys, (std::vector<std::string>{"plugin:a|new", "plugin:b|one", "plugin:b|two", "plugin:shell|open"}));
}

TEST(Expand, BareIdentifierIsResolvedInItsOwnManifest) {
    const Catalogue c = fixture();
    // The same bare name leads to a different plug-in depending on the manifest key before it.
    EXPECT_EQ(*expand(c, "core:a:allow-new"), std::vector<std::string>{"plugin:a|new"});
    EXPECT_EQ(*expand(c, "core:b:allow-new"), std::vector<std::string>{"plugin:b|new"});
    // Denied commands are not part of what a permission allows.
    EXPECT_TRUE(expand(c, "core:a:deny-x")->empty());
}

TEST(Expand, Errors) {
    Catalogue c = fixture();
    // The umbrella manifest gets a permission here because the failure for a missing plug-in is
    // reached only once the permission is found.
    c["core"].permissions.emplace("allow-orphan", allow("allow-orphan", {"orphan"}));
    // The default set names itself, the shortest possible cycle.
    Manifest loop = manifest({}, {"loop:default"});
    c.emplace("loop", std::move(loop));
    // One name per failure, in order: no colon, unknown manifest, unknown permission, no plug-in,
    // and a set that contains itself.
    for (const char* id : {"allow-open", "nope:default", "shell:allow-close", "core:allow-orphan", "loop:default"}) {
        auto keys = expand(c, id);
        ASSERT_FALSE(keys) << id;
        EXPECT_NE(keys.error().text.find(id), std::string::npos) << keys.error().text;
    }
}

}  // namespace
}  // namespace framework::acl
