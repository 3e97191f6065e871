#include "app/config/context.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        out.push_back(text.substr(start, space - start));
        if (space == std::string::npos) return out;
        start = space + 1;
    }
}

TEST(Context, PolicyHasTheThirteenDirectivesWithSourcesInOrder) {
    auto csp = config::content_security_policy();
    std::set<std::string> names;
    for (const auto& [name, _] : csp) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"base-uri", "connect-src", "default-src", "font-src", "form-action",
                                            "frame-ancestors", "frame-src", "img-src", "media-src", "object-src",
                                            "script-src", "style-src", "worker-src"}));
    EXPECT_EQ(csp.at("script-src"), "'self' 'wasm-unsafe-eval'");
    EXPECT_EQ(csp.at("style-src"), "'self' 'unsafe-inline'");
    auto frame = split(csp.at("frame-src"));
    ASSERT_EQ(frame.size(), 2u);
    EXPECT_EQ(frame[0], "'self'");
    EXPECT_TRUE(frame[1].starts_with("https://") || frame[1].starts_with("http://127.0.0.1"));
    auto connect = split(csp.at("connect-src"));
    ASSERT_EQ(connect.size(), 11u);
    EXPECT_EQ(connect.front(), "'self'");
    EXPECT_EQ(connect[1], "ipc:");
    EXPECT_EQ(connect[2], "http://ipc.localhost");
    EXPECT_EQ(connect[9], "blob:");
    EXPECT_EQ(connect[10], "data:");
}

TEST(Context, PolicyOrderVariesOnlyInItsDirectiveOrder) {
    std::set<std::string> orders;
    for (int i = 0; i < 20; ++i) {
        std::string order;
        for (const auto& [name, sources] : config::content_security_policy()) order += name + ";";
        orders.insert(order);
    }
    EXPECT_GT(orders.size(), 1u);  // randomly seeded
}

TEST(Context, PluginSettingsAndPublicKey) {
    auto plugins = config::plugin_settings();
    ASSERT_EQ(plugins.size(), 2u);
    EXPECT_EQ(plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["quorvane-desktop"]}})");
    const auto& updater = plugins.at("updater");
    EXPECT_EQ(updater.begin().key(), "endpoints");  // keys ascending
    ASSERT_EQ(updater["endpoints"].size(), 1u);
    EXPECT_TRUE(updater["endpoints"][0].get<std::string>().ends_with("/desktop/{{target}}/production/latest.json"));
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

TEST(Context, IdentityWindowAndPackageInformation) {
    auto context = config::make_context({}, {});
    ASSERT_TRUE(context) << context.error().text;
    const auto& c = *context;
    EXPECT_EQ(c.package_info.name, c.config.product_name);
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
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.hidden_title);
    ASSERT_TRUE(w.traffic_light_position);
    EXPECT_EQ(w.traffic_light_position->x, 16);
    EXPECT_EQ(w.traffic_light_position->y, 17);
    EXPECT_TRUE(std::holds_alternative<std::string>(c.config.build.frontend));
    EXPECT_FALSE(c.app_icon);
}

}  // namespace
