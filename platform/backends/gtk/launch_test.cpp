#include "platform/backends/gtk/launch.hpp"

#include <gtest/gtest.h>

namespace framework::gtk {
namespace {

Config with_deep_link(Json settings) {
    Config config;
    config.plugins["deep-link"] = std::move(settings);
    return config;
}

TEST(DeepLinkSchemes, ReadFromTheDesktopSettings) {
    EXPECT_EQ(deep_link_schemes(with_deep_link({{"desktop", {{"schemes", {"quorvane-desktop", "Other"}}}}})),
              (std::vector<std::string>{"quorvane-desktop", "other"}));
    EXPECT_EQ(deep_link_schemes(with_deep_link({{"desktop", {{"schemes", "one"}}}})), (std::vector<std::string>{"one"}));
    EXPECT_TRUE(deep_link_schemes(Config{}).empty());
    EXPECT_TRUE(deep_link_schemes(with_deep_link({{"mobile", {{"schemes", {"x"}}}}})).empty());
    EXPECT_TRUE(deep_link_schemes(with_deep_link("quorvane-desktop")).empty());
}

TEST(OpenedUrls, OnlyWhenEveryArgumentIsAUrlOfOurSchemes) {
    const std::vector<std::string> schemes{"quorvane-desktop"};
    struct Case {
        std::vector<std::string> argv;
        std::optional<std::vector<std::string>> urls;
    };
    const std::vector<Case> cases = {
        {{"prog"}, std::nullopt},
        {{"prog", "quorvane-desktop://oauth-callback?state=1"},
         std::vector<std::string>{"quorvane-desktop://oauth-callback?state=1"}},
        {{"prog", "QUORVANE-DESKTOP://a", "quorvane-desktop://b"},
         std::vector<std::string>{"QUORVANE-DESKTOP://a", "quorvane-desktop://b"}},
        {{"prog", "quorvane-desktop://a", "--flag"}, std::nullopt},
        {{"prog", "https://example.com/"}, std::nullopt},
        {{"prog", "/tmp/file"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opened_urls(c.argv, schemes), c.urls) << c.argv.back();
    }
    EXPECT_EQ(opened_urls(std::vector<std::string>{"prog", "quorvane-desktop://a"}, {}), std::nullopt);
}

TEST(OwnArguments, StartWithTheProgram) {
    auto args = own_arguments();
    ASSERT_FALSE(args.empty());
    EXPECT_NE(args.front().find("gtk_backend_parts_test"), std::string::npos);
}

}  // namespace
}  // namespace framework::gtk
