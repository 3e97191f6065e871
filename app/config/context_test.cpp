/*
 * Builds the application context from its fixed data and compares it with values written out again
 * here, so a change to the policy, plug-in settings, identity or window must be made in both
 * places. Two tests call make_context with an empty asset table and icon, and stop at the parse
 * error if it fails. The other two call the policy and plug-in builders directly. The directive
 * order varies between builds, so contents and order are tested apart.
 */
#include "app/config/context.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/config/settings.hpp"

namespace {

TEST(Context, PolicyHasTheThirteenDirectivesAndOnlyScriptSrcTakesHashes) {
    namespace settings = config::settings;
    // Shared by connect-src, img-src and media-src, so the three must list the same buckets in the
    // same order.
    const std::string buckets = "https://*.s3.eu-central-1.amazonaws.com https://*.s3.us-east-1.amazonaws.com";
    // Source lists are compared as whole strings, so the order and spacing of the sources count.
    const std::map<std::string, std::string> expected{
        {"base-uri", "'self'"},
        {"connect-src", "'self' ipc: http://ipc.localhost " + std::string(settings::kApiOrigin) +
                            " wss://*.appsync-realtime-api.eu-central-1.amazonaws.com"
                            " wss://*.appsync-realtime-api.us-east-1.amazonaws.com " +
                            buckets + " https://api.eu.amplitude.com blob: data:"},
        {"default-src", "'self'"},
        {"font-src", "'self' data:"},
        {"form-action", "'self'"},
        {"frame-ancestors", "'none'"},
        {"frame-src", "'self' " + std::string(settings::kSandboxOrigin)},
        {"img-src", "'self' data: blob: " + buckets + " " + std::string(settings::kAssetOrigin)},
        {"media-src", "'self' blob: " + buckets},
        {"object-src", "'none'"},
        {"script-src", "'self' 'wasm-unsafe-eval'"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"worker-src", "'self' blob:"},
    };
    auto context = config::make_context({}, {});
    ASSERT_TRUE(context) << context.error().text;
    const framework::SecurityConfig& security = context->config.app.security;
    ASSERT_TRUE(security.csp);
    // Copied into an ordered map because the policy's own iteration order differs from build to
    // build.
    const std::map<std::string, std::string> policy(security.csp->begin(), security.csp->end());
    EXPECT_EQ(policy, expected);
    EXPECT_TRUE(settings::kApiOrigin.starts_with("https://") && settings::kAssetOrigin.starts_with("https://") &&
                settings::kSandboxOrigin.starts_with("https://"));
    // The asset protocol adds its hashes to script-src only.
    EXPECT_EQ(security.csp_directives_left_as_written, std::vector<std::string>{"style-src"});
    EXPECT_FALSE(security.dev_csp || security.freeze_prototype || security.asset_protocol || security.isolation);
    EXPECT_TRUE(security.capabilities.empty() && security.headers.empty());
}

TEST(Context, PolicyOrderVariesOnlyInItsDirectiveOrder) {
    std::set<std::string> orders;
    for (int i = 0; i < 20; ++i) {
        // Only names go into the string, so a change in sources alone would not count as another
        // order.
        std::string order;
        for (const auto& [name, sources] : config::content_security_policy()) order += name + ";";
        orders.insert(order);
    }
    // Two differing orders in twenty builds are enough; the same order twenty times over fails.
    EXPECT_GT(orders.size(), 1u);  // randomly seeded
}

TEST(Context, PluginSettingsAndPublicKey) {
    auto plugins = config::plugin_settings();
    // Asserted first, since at() below throws on a missing key.
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["quorvane-desktop"]}})");
    const auto& updater = plugins.at("updater");
    EXPECT_EQ(updater.begin().key(), "endpoints");  // keys ascending
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    // The target placeholder must still be in the address, unexpanded, at this stage.
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/desktop/{{target}}/production/latest.json"));
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(Context, IdentityWindowAndPackageInformation) {
    auto context = config::make_context({}, {});
    ASSERT_TRUE(context) << context.error().text;
    const auto& c = *context;
    // The name is held in two places, and both must agree.
    EXPECT_EQ(c.package_info.name, c.config.product_name);
    EXPECT_EQ(c.package_info.name, "Quorvane");
    EXPECT_EQ(c.package_info.authors, "Vantorell");
    EXPECT_EQ(c.package_info.description, "Quorvane desktop app");
    EXPECT_EQ(c.package_info.package_name, "quorvane-desktop");
    // Compared as a parsed version, not as text; the literal must parse, because the result is
    // dereferenced at once.
    EXPECT_EQ(c.package_info.version, *semver::parse("0.1.5532"));
    EXPECT_EQ(c.config.identifier, "com.vantorell.quorvane.desktop");
    ASSERT_EQ(c.config.app.windows.size(), 1u);
    const auto& w = c.config.app.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Quorvane");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 960);
    EXPECT_EQ(w.min_height, 600);
    // The window is configured to start hidden.
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.hidden_title);
    // Optional, so it is asserted before the coordinates are read.
    ASSERT_TRUE(w.traffic_light_position);
    EXPECT_EQ(w.traffic_light_position->x, 16);
    EXPECT_EQ(w.traffic_light_position->y, 17);
    EXPECT_TRUE(std::holds_alternative<std::string>(c.config.build.frontend));
    // Stays empty here, where the icon passed in is empty too.
    EXPECT_FALSE(c.app_icon);
}

}  // namespace
