/*
 * Covers the update rules mostly as tables: a description goes through parse_release, and its
 * result is then ranked or matched to a platform. Further tests cover endpoint templates, date
 * checks, the signed version, settings and the directory an update may replace. All but the last
 * work purely on values in memory; that one builds small installations in a temporary directory
 * and also checks that preparing an updater leaves them unchanged. Nothing is downloaded, so the
 * addresses serve only as text.
 */
#include "platform/plugins/updater/release.hpp"

#include <gtest/gtest.h>

#include "platform/plugins/updater/macos.hpp"
#include "platform/plugins/updater/test_support.hpp"
#include "platform/plugins/updater/updater.hpp"

namespace updater_plugin {
namespace {

using nlohmann::json;

// Meant for literals that are known to parse, since value() is taken without a check.
semver::Version v(std::string_view text) { return semver::parse(text).value(); }

TEST(UpdaterVersionRule, NewerOnlyWhenItRanksAbove) {
    struct Case { const char* announced; bool newer; };
    // Each row is compared with 0.1.5532. "0.1.5532+1" wins on build metadata alone and
    // "0.1.5532-beta" loses as a pre-release, whereas "1.0.0-alpha" is newer because its major
    // number already decides.
    const Case cases[] = {
        {"v0.1.5533", true}, {"vv0.1.5533", true}, {"0.1.5532+1", true}, {"0.1.5532-beta", false},
        {"0.1.5532", false}, {"0.1.5531", false}, {"1.0.0-alpha", true}, {"0.2.0", true},
    };
    for (const auto& c : cases) {
        // Going through parse_release, and not straight to the version parser, is what lets the
        // rows with "v" and "vv" test the stripping as well.
        auto release = parse_release(json{{"version", c.announced}, {"url", "https://h/a.tar.gz"}, {"signature", "s"}});
        ASSERT_TRUE(release) << c.announced << ": " << release.error().text;
        EXPECT_EQ(is_newer(release->version, v("0.1.5532")), c.newer) << c.announced;
    }
}

TEST(UpdaterTemplate, ReplacesBothSpellingsAndEncodesTheVersion) {
    // This build asks for its own platform.
    EXPECT_EQ(render_endpoint("https://dl.example/desktop/{{target}}/production/latest.json", "0.1.5532"),
              "https://dl.example/desktop/linux/production/latest.json");
    // Holds all four variables in both spellings, encoded in the path and plain in the query, so
    // one comparison covers all eight replacements.
    const std::string all = "https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bbundle_type%7D%7D/"
                            "%7B%7Bcurrent_version%7D%7D?v={{current_version}}&t={{target}}-{{arch}}-{{bundle_type}}";
    // The expected architecture comes from kBuildArch, so the test holds on every processor the
    // header supports.
    EXPECT_EQ(render_endpoint(all, "1.0.0-rc.1+build.5"),
              "https://h/linux/" + std::string(kBuildArch) + "/dir/1.0.0-rc.1%2Bbuild.5?v=1.0.0-rc.1%2Bbuild.5&t=linux-" +
                  std::string(kBuildArch) + "-dir");
    // The same template with other values shows that the platform comes from the argument; here
    // the architecture is fixed and does not follow the build.
    EXPECT_EQ(render_endpoint(all, "1.0.0-rc.1+build.5", macos::kValues),
              "https://h/darwin/x86_64/app/1.0.0-rc.1%2Bbuild.5?v=1.0.0-rc.1%2Bbuild.5&t=darwin-x86_64-app");
    // The eight bytes hold a control character, DEL, "+" and a two-byte UTF-8 letter, each encoded
    // byte by byte. The space stays a space, as it lies outside the encoded ranges.
    EXPECT_EQ(percent_encode_version(std::string("a\x01\x7f+\xc3\xa9 z", 8)), "a%01%7F%2B%C3%A9 z");
    EXPECT_EQ(percent_encode_version("0.1.5532"), "0.1.5532");
}

TEST(UpdaterReleaseDescription, ErrorTexts) {
    struct Case { json body; std::string text; };
    const json entry = {{"url", "https://h/a.tar.gz"}, {"signature", "s"}};
    // The texts also pin the order of the checks. The row with version 5 has no `url` either, yet
    // the version is reported, because it is read first. "yesterday" has nine characters, fewer
    // than the 20 a date needs, so it is a premature end and not an invalid character. February 30
    // is well formed and fails on its range, even in the leap year 2024.
    const std::vector<Case> cases = {
        {json::array(), "invalid type: expected a JSON object for the release description"},
        {json{{"url", "https://h/a"}, {"signature", "s"}}, "missing field `version`"},
        {json{{"version", 5}}, "invalid type: expected a string for `version`"},
        {json{{"version", "0.1"}, {"url", "https://h/a"}, {"signature", "s"}},
         "unexpected end of input while parsing `0.1`, expected major.minor.patch"},
        {json{{"version", "0.2.0"}, {"signature", "s"}}, "the `url` field was not set on the updater response"},
        {json{{"version", "0.2.0"}, {"url", "https://h/a"}}, "the `signature` field was not set on the updater response"},
        {json{{"version", "0.2.0"}, {"url", "https://h/a"}, {"signature", "s"}, {"pub_date", "2024-02-30T00:00:00Z"}},
         "invalid value for `pub_date`: input is out of range"},
        {json{{"version", "0.2.0"}, {"url", "https://h/a"}, {"signature", "s"}, {"pub_date", "yesterday"}},
         "invalid value for `pub_date`: premature end of input"},
        {json{{"version", "0.2.0"}, {"url", "https://h/a"}, {"signature", "s"}, {"notes", 1}},
         "invalid type: expected a string for `notes`"},
        {json{{"version", "0.2.0"}, {"platforms", json::array()}}, "invalid type: expected an object for `platforms`"},
        {json{{"version", "0.2.0"}, {"platforms", {{"darwin-x86_64", {{"signature", "s"}}}}}},
         "missing field `url` for the platform `darwin-x86_64`"},
        {json{{"version", "0.2.0"}, {"platforms", {{"darwin-x86_64", {{"url", "https://h/a"}}}}}},
         "missing field `signature` for the platform `darwin-x86_64`"},
        {json{{"version", "0.2.0"}, {"platforms", {{"darwin-x86_64", 3}}}},
         "invalid type: expected an object for the platform `darwin-x86_64`"},
    };
    for (const auto& c : cases) {
        // parse_release takes its argument by value, so the body is copied here and can still be
        // printed when a check fails.
        auto r = parse_release(c.body);
        ASSERT_FALSE(r) << c.body.dump();
        EXPECT_EQ(r.error().text, c.text) << c.body.dump();
    }
    // A relative download address fails with the URL parser's text (whatever it is).
    EXPECT_FALSE(parse_release(json{{"version", "0.2.0"}, {"url", "a.tar.gz"}, {"signature", "s"}}));
}

TEST(UpdaterReleaseDescription, ReadsBothFormsAndIgnoresOtherMembers) {
    // `name` stands in for the missing `version`, and its "v" is dropped. The date combines a leap
    // day, a fraction and an offset, and the unknown `extra` member must not cause a failure.
    auto r = parse_release(json{{"name", "v0.2.0"}, {"notes", "n"}, {"pub_date", "2024-02-29T12:30:00.25+01:00"},
                                {"url", "https://h/a.tar.gz"}, {"signature", "s"}, {"extra", {1, 2}}});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->version_text, "0.2.0");
    EXPECT_EQ(r->notes, "n");
    // Without `platforms` the address must land in `flat`; the assertion also guards the access
    // that follows.
    ASSERT_TRUE(r->flat);
    EXPECT_EQ(r->flat->url, "https://h/a.tar.gz");
}

TEST(UpdaterPlatformChoice, OrderOfKeysAndForms) {
    const json a = {{"url", "https://h/a.tar.gz"}, {"signature", "sa"}};
    const json b = {{"url", "https://h/b.tar.gz"}, {"signature", "sb"}};
    // Both keys are built from kBuildArch, since a fixed name would match on one processor only.
    const std::string linux_dir = "linux-" + std::string(kBuildArch) + "-dir", linux = "linux-" + std::string(kBuildArch);
    EXPECT_EQ(platform_keys(), (std::vector<std::string>{linux_dir, linux}));
    // The platform is held by reference, which works because the rows name only namespace-scope
    // constants that outlive the table.
    struct Case { json body; const PlatformValues& platform; std::string key; std::string url; };
    // The rows go from the exact key, through the fallback to the key without an installer, to the
    // flat form. In the last row the key is the first one looked up, although the description
    // itself names no platform.
    const std::vector<Case> cases = {
        {json{{"version", "1.0.0"}, {"platforms", {{linux_dir, a}, {linux, b}}}}, kLinux, linux_dir, "https://h/a.tar.gz"},
        // Never another system's archive.
        {json{{"version", "1.0.0"}, {"platforms", {{"darwin-x86_64-app", a}, {linux, b}}}}, kLinux, linux,
         "https://h/b.tar.gz"},
        {json{{"version", "1.0.0"}, {"platforms", {{"darwin-x86_64-app", a}, {"darwin-x86_64", b}}}}, macos::kValues,
         "darwin-x86_64-app", "https://h/a.tar.gz"},
        {json{{"version", "1.0.0"}, {"platforms", {{"darwin-x86_64", b}, {linux, a}}}}, macos::kValues, "darwin-x86_64",
         "https://h/b.tar.gz"},
        // `platforms` wins over a top-level address.
        {json{{"version", "1.0.0"}, {"url", "https://h/top"}, {"signature", "s"}, {"platforms", {{"darwin-x86_64", b}}}},
         macos::kValues, "darwin-x86_64", "https://h/b.tar.gz"},
        {json{{"version", "1.0.0"}, {"url", "https://h/top"}, {"signature", "s"}}, kLinux, linux_dir, "https://h/top"},
    };
    for (const auto& c : cases) {
        auto release = parse_release(c.body);
        ASSERT_TRUE(release) << release.error().text;
        auto chosen = choose_platform(*release, c.platform);
        ASSERT_TRUE(chosen) << chosen.error().text;
        // The key shows which lookup succeeded and the address shows whose entry came back; either
        // alone could hide a mix-up.
        EXPECT_EQ(chosen->first, c.key);
        EXPECT_EQ(chosen->second.url, c.url);
    }
    // The top-level address is there on purpose: it must not rescue a `platforms` object that has
    // no entry for this build. "linux-riscv32" shares the prefix but equals neither key.
    auto none = parse_release(json{{"version", "1.0.0"}, {"url", "https://h/top"}, {"signature", "s"},
                                   {"platforms", {{"darwin-x86_64-app", a}, {"linux-riscv32", b}}}});
    ASSERT_TRUE(none);
    auto r = choose_platform(*none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "None of the fallback platforms `[\"" + linux_dir + "\", \"" + linux +
                                  "\"]` were found in the response `platforms` object");
    // The same release succeeds for macOS, so the failure above came from the choice of platform
    // and not from the description.
    r = choose_platform(*none, macos::kValues);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, "darwin-x86_64-app");
}

TEST(UpdaterRfc3339, Table) {
    // The accepted rows cover a real leap day, second 60 with lower-case letters, a space as
    // separator with a negative offset, and a nine-digit fraction.
    for (const char* ok : {"2024-02-29T00:00:00Z", "2023-12-31t23:59:60z", "2023-01-01 10:00:00-05:30",
                           "2023-06-15T08:09:10.123456789+14:00"})
        EXPECT_TRUE(check_rfc3339(ok)) << ok;
    // Each row breaks one thing: a leap day in 2023, month 13, hour 24, no zone, an offset without
    // a colon, a dot without digits, text after the zone, wrong separators, and no input at all.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2023-13-01T00:00:00Z", "2023-01-01T24:00:00Z", "2023-01-01T00:00:00",
                            "2023-01-01T00:00:00+0100", "2023-01-01T00:00:00.Z", "2023-01-01T00:00:00Zx",
                            "2023/01/01T00:00:00Z", ""})
        EXPECT_FALSE(check_rfc3339(bad)) << bad;
}

TEST(UpdaterSignedVersion, Rule) {
    struct Case { const char* comment; const char* announced; bool ok; };
    const Case cases[] = {
        {"timestamp:1700000000\tfile:app.tar.gz", "0.1.6000", true},         // no field: accepted
        {"timestamp:1\tversion:v0.1.6000", "0.1.6000", true},
        {"version:0.1.6000\tversion:0.1.7000", "0.1.6000", true},           // the first field counts
        {"timestamp:1\tversion:0.1.6001", "0.1.6000", false},
        {"version:0.1.6000+build", "0.1.6000", false},                       // build metadata included
        {"version:release-7", "release-7", true},                            // unparsable: byte equality
        {"version:release-7", "release-8", false},
        {"hashedversion:0.1.6001", "0.1.6000", true},                        // not a "version:" field
    };
    // The comment is printed on failure because it identifies the row better than the announced
    // version, which most rows share.
    for (const auto& c : cases) EXPECT_EQ(check_signed_version(c.comment, c.announced).has_value(), c.ok) << c.comment;
    // The comparison ignores the leading "v", but the message quotes the signed value as it was
    // written, so "v0.1.6001" keeps it.
    auto r = check_signed_version("timestamp:1\tversion:v0.1.6001", "0.1.6000");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text,
              "The update was signed for version v0.1.6001 but the update endpoint announced version 0.1.6000. The "
              "endpoint response may have been tampered with to force installing a different release.");
}

TEST(UpdaterSettings, ReadsAndRefuses) {
    // The endpoint is stored with its template variable still in place; it is filled in only by
    // render_endpoint, as the last check of this group shows.
    auto ok = read_settings(json{{"endpoints", {"https://dl.example/desktop/{{target}}/production/latest.json"}},
                                 {"pubkey", "cHVi"}});
    ASSERT_TRUE(ok) << ok.error().text;
    ASSERT_EQ(ok->endpoints.size(), 1u);
    EXPECT_NE(ok->endpoints[0].find("desktop/"), std::string::npos);
    EXPECT_EQ(render_endpoint(ok->endpoints[0], "0.1.5532"), "https://dl.example/desktop/linux/production/latest.json");

    // Plain http is refused when the settings are read, before any updater exists.
    auto insecure = read_settings(json{{"endpoints", {"http://dl.example/latest.json"}}, {"pubkey", "k"}});
    ASSERT_FALSE(insecure);
    EXPECT_EQ(insecure.error().text, "The configured updater endpoint must use a secure protocol like `https`.");
    // The empty endpoint list is not what gets reported here: the missing key is.
    EXPECT_EQ(read_settings(json{{"endpoints", json::array()}}).error().text, "missing field `pubkey`");
    // A single address must still be given as a list; a bare string is refused.
    EXPECT_FALSE(read_settings(json{{"endpoints", "https://a"}, {"pubkey", "k"}}));

    // Settings without endpoints can be read, and the refusal comes only from make_updater. The
    // program path is never named in the error, so the endpoints are what stops it.
    auto empty = read_settings(json{{"pubkey", "k"}});
    ASSERT_TRUE(empty);
    auto updater = make_updater(*empty, v("0.1.5532"), "/opt/quorvane/quorvane");
    ASSERT_FALSE(updater);
    EXPECT_EQ(updater.error().text, "Updater does not have any endpoints set.");
}

TEST(UpdaterBundlePath, MacExecutableDirectoryOrAppBundle) {
    EXPECT_EQ(macos::bundle_path_for("/opt/quorvane/quorvane").value(), "/opt/quorvane");
    EXPECT_EQ(macos::bundle_path_for("/Applications/Quorvane.app/Contents/MacOS/Quorvane").value(),
              "/Applications/Quorvane.app");
    // A bare file name has an empty parent path, so there is no directory to return.
    auto none = macos::bundle_path_for("quorvane");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "Failed to determine updater package extract path.");
    EXPECT_EQ(user_agent(), "quorvane-desktop-updater/0.1.0");
}

// Only a directory that an installation marked is ever replaced; a build
// directory or /usr/bin, which merely hold the program, are skipped.
TEST(UpdaterBundlePath, OnlyAMarkedInstallation) {
    namespace fs = std::filesystem;
    const fs::path root = testing::make_temp_dir("qv-updater-marker-");
    // The settings are filled in directly, without read_settings, so that only the directory
    // decides the outcome of each row.
    const Settings settings{{"https://dl.example/latest.json"}, "k"};
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;  // in the program's directory
        bool installed;
    };
    // In the link row the target is a regular file in the same directory, so a check that followed
    // links would wrongly accept it. The marker must itself be a regular file, which also rules
    // out the directory row.
    const std::vector<Case> cases = {
        {"marked", [](const fs::path& d) { testing::write_file(d / kInstallMarker, "x"); }, true},
        {"no marker", [](const fs::path&) {}, false},
        {"marker is a directory", [](const fs::path& d) { fs::create_directory(d / kInstallMarker); }, false},
        {"marker is a link", [](const fs::path& d) {
             testing::write_file(d / "elsewhere", "x");
             fs::create_symlink("elsewhere", d / kInstallMarker);
         }, false},
        // A "Contents/MacOS" directory is the installation itself here.
        {"mac-like layout", [](const fs::path& d) { testing::write_file(d / kInstallMarker, "x"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own subtree, so a marker from one cannot affect another. The mac-like
        // row adds the nested layout that bundle_path_for would shorten by two levels.
        const fs::path dir = root / c.name / (std::string(c.name) == "mac-like layout" ? "Q.app/Contents/MacOS" : "lib");
        fs::create_directories(dir);
        testing::write_file(dir / "quorvane-desktop", "#!/bin/sh\n", fs::perms(0755));
        c.make(dir);
        // Taken after the row's setup, so that a later difference can only come from make_updater.
        const std::string before = testing::tree_digest(root / c.name);
        auto u = make_updater(settings, v("0.1.5532"), dir / "quorvane-desktop");
        if (c.installed) {
            ASSERT_TRUE(u) << u.error().text;
            // For the mac-like row this is the full "Contents/MacOS" directory and not the ".app"
            // above it.
            EXPECT_EQ(u->bundle_path, dir);
            EXPECT_EQ(u->program, "quorvane-desktop");
        } else {
            ASSERT_FALSE(u);
            EXPECT_EQ(u.error().text, dir.string() + " is not an installed application directory (it holds no " +
                                          std::string(kInstallMarker) + "), so no update replaces it");
        }
        // Checked for accepted and refused rows alike: creating an updater must not write to the
        // installation.
        EXPECT_EQ(testing::tree_digest(root / c.name), before);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace updater_plugin
