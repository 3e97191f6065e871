/*
 * Checks how launches are read, using hand-made settings and argument lists, and finally the real
 * arguments of the test process. The URL cases compare the exact serialised result, and a plain
 * launch is expected as std::nullopt, not as an empty list. Unusual bytes get a list of their own,
 * tried alone and next to a good URL.
 */
#include "platform/backends/gtk/launch.hpp"

#include <gtest/gtest.h>

namespace framework::gtk {
namespace {

// Puts the given settings under the plugin name that deep_link_schemes looks up; the rest of the
// configuration keeps its defaults.
Config with_deep_link(Json settings) {
    Config config;
    config.plugins["deep-link"] = std::move(settings);
    return config;
}

TEST(DeepLinkSchemes, ReadFromTheDesktopSettings) {
    EXPECT_EQ(deep_link_schemes(with_deep_link({{"desktop", {{"schemes", {"quorvane-desktop", "Other"}}}}})),
              (std::vector<std::string>{"quorvane-desktop", "other"}));
    EXPECT_EQ(deep_link_schemes(with_deep_link({{"desktop", {{"schemes", "one"}}}})), (std::vector<std::string>{"one"}));
    // Three shapes without usable settings: no plugin entry, an object lacking the desktop
    // section, and a text where an object is expected. Each gives an empty list.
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
    // Expected URLs are in the parser's form: the scheme becomes lower case, and a space, a quote
    // and a less-than sign in the path are percent-encoded, while the malformed %zz stays as it
    // is.
    const std::vector<Case> cases = {
        {{"prog"}, std::nullopt},
        {{"prog", "quorvane-desktop://oauth-callback?state=1"},
         std::vector<std::string>{"quorvane-desktop://oauth-callback?state=1"}},
        {{"prog", "QUORVANE-DESKTOP://a", "quorvane-desktop://b"},
         std::vector<std::string>{"quorvane-desktop://a", "quorvane-desktop://b"}},
        {{"prog", "quorvane-desktop://cb/a b\"<%zz"}, std::vector<std::string>{"quorvane-desktop://cb/a%20b%22%3C%zz"}},
        {{"prog", "quorvane-desktop:"}, std::vector<std::string>{"quorvane-desktop:"}},
        {{"prog", "quorvane-desktop://a", "--flag"}, std::nullopt},
        {{"prog", "https://example.com/"}, std::nullopt},
        {{"prog", "/tmp/file"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opened_urls(c.argv, schemes), c.urls) << c.argv.back();
    }
    // Hostile bytes: none of them is an opened URL, and none of them stops
    // the reading of a launch.
    const std::vector<std::string> hostile = {
        "quorvane-desktop://\xff\xfe",
        "quorvane-desktop://ok/\xc3",
        "quorvane-desktop://\xed\xa0\x80",
        "quorvane-desktop://\xc0\xaf",
        std::string("quorvane-desktop://a\0b", 22),
        "quorvane-desktop",
        "",
        "\x1b[31mquorvane-desktop://x",
        "quorvane-desktop-evil://x",
        "QUORVANE-DESKTOP\xff://x",
        std::string(100'000, 'q'),
        "quorvane-desktop://" + std::string(100'000, '\xff'),
        "quorvane-desktop://[::1",
        "quorvane-desktop://a:99999999999",
    };
    // The entries fail at different checks: invalid UTF-8 before the parser sees it, an unclosed
    // bracket or a port above 65535 in the parser, and a longer scheme that merely begins like the
    // listed one at the comparison.
    for (const auto& arg : hostile) {
        EXPECT_EQ(opened_urls(std::vector<std::string>{"prog", arg}, schemes), std::nullopt) << arg.substr(0, 40);
        // The good URL comes first, so it has already been collected when the bad argument
        // discards the whole list.
        EXPECT_EQ(opened_urls(std::vector<std::string>{"prog", "quorvane-desktop://fine", arg}, schemes), std::nullopt);
    }
    // Without listed schemes even a well-formed URL makes a plain launch.
    EXPECT_EQ(opened_urls(std::vector<std::string>{"prog", "quorvane-desktop://a"}, {}), std::nullopt);
}

TEST(OwnArguments, StartWithTheProgram) {
    auto args = own_arguments();
    ASSERT_FALSE(args.empty());
    // Searches for the test program's name instead of comparing the whole argument, since the path
    // in front depends on how it was started. Renaming the test executable means changing this
    // text too.
    EXPECT_NE(args.front().find("gtk_backend_parts_test"), std::string::npos);
}

}  // namespace
}  // namespace framework::gtk
