/*
 * Checks the macOS constants, the two quoting layers and the assembled administrator command by
 * comparing text, so these tests need no macOS and run no shell. The last test covers the name
 * given to a replaced version.
 */
#include "platform/plugins/updater/macos.hpp"

#include <gtest/gtest.h>

#include "platform/plugins/updater/release.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace updater_plugin::macos {
namespace {

TEST(MacosValues, TemplateValuesAndPlatformKeys) {
    EXPECT_EQ(kTarget, "darwin");
    EXPECT_EQ(kArch, "x86_64");
    EXPECT_EQ(kBundleType, "app");
    EXPECT_EQ(kOpen, "/usr/bin/open");
    // The key with the bundle type has to come first, since the order of the list is the order of
    // lookup.
    EXPECT_EQ(platform_keys(kValues), (std::vector<std::string>{"darwin-x86_64-app", "darwin-x86_64"}));
}

TEST(MacosQuoting, ShellAndAppleScript) {
    struct Case { std::string in; std::string shell; std::string applescript; };
    const Case cases[] = {
        {"/Applications/Quorvane.app", "'/Applications/Quorvane.app'", "\"/Applications/Quorvane.app\""},
        {"it's", "'it'\\''s'", "\"it's\""},
        {"a \"b\" \\c", "'a \"b\" \\c'", "\"a \\\"b\\\" \\\\c\""},
        {std::string("bad\xff"), "'bad\xEF\xBF\xBD'", "\"bad\xff\""},
    };
    // In the last row the byte FF becomes U+FFFD for the shell but passes through the AppleScript
    // literal unchanged, as only the shell quoting repairs UTF-8.
    for (const auto& c : cases) {
        EXPECT_EQ(shell_quote(c.in), c.shell) << c.in;
        EXPECT_EQ(applescript_string(c.in), c.applescript) << c.in;
    }
    EXPECT_EQ(admin_applescript("echo \"hi\""), "do shell script \"echo \\\"hi\\\"\" with administrator privileges");
}

TEST(MacosAdminCommand, SwapThenMoveFallbackWithRestore) {
    // The apostrophe in the bundle's name makes each check below that contains this path also a
    // check of its quoting.
    const std::string cmd = admin_shell_command("/tmp/x_updated_appAAAAAA", "/Applications/Quo'rvane.app",
                                                "/tmp/x_current_appBBBBBB/current_app");
    EXPECT_TRUE(cmd.starts_with("out=$(/usr/bin/osascript -l JavaScript -e '")) << cmd;
    EXPECT_NE(cmd.find("' '/tmp/x_updated_appAAAAAA' '/Applications/Quo'\\''rvane.app' 2>/dev/null)"), std::string::npos)
        << cmd;
    EXPECT_NE(cmd.find("then rm -rf '/tmp/x_updated_appAAAAAA'"), std::string::npos);
    EXPECT_NE(cmd.find("mv -f '/Applications/Quo'\\''rvane.app' '/tmp/x_current_appBBBBBB/current_app' || exit 1"),
              std::string::npos);
    EXPECT_NE(cmd.find("then mv -f '/tmp/x_current_appBBBBBB/current_app' '/Applications/Quo'\\''rvane.app'; exit 1"),
              std::string::npos);
    EXPECT_TRUE(cmd.ends_with("rm -rf '/tmp/x_current_appBBBBBB/current_app'; else exit 1; fi")) << cmd;
    // The script reads its paths from argv, so the command has to pass them as separate words
    // after the script, new bundle first.
    EXPECT_NE(swap_script().find("renamex_np(argv[0], argv[1], 2)"), std::string_view::npos);
}

TEST(PreviousVersionName, KeepsTheExtension) {
    // The suffix goes before the extension, so the renamed bundle still ends in ".app"; a name
    // without an extension just gets it appended.
    EXPECT_EQ(previous_version_name("/Applications/Quorvane.app"), "Quorvane (previous version).app");
    EXPECT_EQ(previous_version_name("/opt/quorvane"), "quorvane (previous version)");
}

}  // namespace
}  // namespace updater_plugin::macos
