/*
 * Checks which addresses the opener accepts, the form in which it returns them, and that the built
 * plug-in carries its command and page script. Nothing is launched, since the tests call only the
 * address check and the builder.
 */
#include "platform/plugins/shell/shell.hpp"

#include <gtest/gtest.h>

namespace plugins::shell {
namespace {

TEST(OpenableAddress, WebMailAndTelephoneOnly) {
    for (std::string_view ok : {"https://example.com/a?b#c", "http://example.com", "mailto:someone@example.com",
                                "tel:+15551234", "HTTPS://EXAMPLE.COM/"}) {
        EXPECT_TRUE(openable_address(ok)) << ok;
    }
    for (std::string_view refused : {"file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm", "ftp://example.com/",
                                     "quorvane-desktop://oauth-callback", "app://localhost/index.html", "", "https://"}) {
        auto r = openable_address(refused);
        ASSERT_FALSE(r) << refused;
        EXPECT_EQ(r.error().text, kOnlyOpensAddresses);
    }
    // Opened as serialised, so what reaches the handler is one well-formed URL.
    EXPECT_EQ(*openable_address("HTTPS://Example.com"), "https://example.com/");
}

TEST(ShellPlugin, CarriesOpenAndTheLinkScript) {
    auto p = plugin();
    EXPECT_EQ(p.name, "shell");
    EXPECT_EQ(p.commands.size(), 1u);
    EXPECT_TRUE(p.commands.contains("open"));
    // Ties the script to the plug-in and command names, so renaming either one alone fails here.
    EXPECT_NE(p.page_script.find("plugin:shell|open"), std::string::npos);
}

}  // namespace
}  // namespace plugins::shell
