/*
 * Checks the navigation filter's decisions together with the exact line it writes, and the white
 * space trimming by itself. Each policy test prepares a context, lists URLs with the expected
 * outcome and passes both to check. That runs decide for every URL, which builds a headless
 * application, asks the filter directly and captures standard error. The plug-in's registration is
 * not exercised, since the filter is called as a plain function.
 */
#include "packages/desktop/src/navigation/navigation.hpp"

#include <gtest/gtest.h>

#include "packages/desktop/src/testing/context.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::headless::TestApp;

struct Case {
    const char* url;
    bool stays;
    const char* line;  // expected refusal line, or "" for none
};

// A fresh application is built for each URL, so cases share nothing but the context they are
// given.
bool decide(const framework::Context& context, const char* target, std::string& line) {
    TestApp app{framework::Builder::default_builder(), context};
    framework::AppHandle handle = app.app();
    framework::Webview webview{handle, "main"};
    auto url = url::Url::parse(target);
    EXPECT_TRUE(url) << target;
    ::testing::internal::CaptureStderr();
    // Capturing starts only after the application is built, so output from its start cannot be
    // mistaken for a refusal line.
    bool stays = navigation::stays_in_window(webview, *url);
    line = ::testing::internal::GetCapturedStderr();
    return stays;
}

// Needs a test context that already holds a policy, as the optional is dereferenced unchecked. An
// existing frame-src is replaced and other directives stay.
framework::Context with_frame_src(const char* sources) {
    auto c = desktop::testing::test_context();
    (*c.config.app.security.csp)["frame-src"] = sources;
    return c;
}

void check(const framework::Context& context, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        std::string line;
        EXPECT_EQ(decide(context, c.url, line), c.stays) << c.url;
        // Compared for allowed URLs too, where the empty text shows that nothing was logged. The
        // URL is added to the message because all cases fail at the same two lines.
        EXPECT_EQ(line, c.line) << c.url;
    }
}

// One allowed origin is varied part by part: path, query and an explicit port 443 change nothing,
// while another scheme or port is refused. The refused addresses carry a token, a user name and a
// path, and the expected lines show that none of them is logged.
TEST(Navigation, ThisBuildsConfiguration) {
    auto context = with_frame_src("'self' https://sandbox.quorvane.app");
    check(context, {
        {"app://localhost/index.html", true, ""},
        {"about:blank", true, ""},
        {"data:text/html,hi", true, ""},
        {"blob:app://localhost/1234", true, ""},
        {"https://sandbox.quorvane.app/run/w/a?x=1#f", true, ""},
        {"https://sandbox.quorvane.app:443/", true, ""},
        {"http://sandbox.quorvane.app/", false,
         "[Quorvane-shell] navigation to http://sandbox.quorvane.app refused: the window only shows the app\n"},
        {"https://sandbox.quorvane.app:8443/secret?token=1", false,
         "[Quorvane-shell] navigation to https://sandbox.quorvane.app:8443 refused: the window only shows the app\n"},
        {"https://user:pw@evil.example/path?q#frag", false,
         "[Quorvane-shell] navigation to https://evil.example refused: the window only shows the app\n"},
    });
}

TEST(Navigation, FrameSourceRules) {
    // Wildcards never count; white space is trimmed; keywords and non-http
    // sources are skipped; a source's path plays no part; port 443 is implicit.
    auto context = with_frame_src("'self' https://*.wild.example https://ports.example:* https://glob.example/* data: blob: \thttps://padded.example\xE3\x80\x80 https://path.example/deep/x https://explicit.example:443");
    // This host would match only if the star were expanded as a pattern, so the refusal shows that
    // it is not.
    const char* refused_wild = "[Quorvane-shell] navigation to https://a.wild.example refused: the window only shows the app\n";
    const char* refused_ports = "[Quorvane-shell] navigation to https://ports.example refused: the window only shows the app\n";
    check(context, {
        {"https://a.wild.example/", false, refused_wild},
        {"https://ports.example/", false, refused_ports},
        // Sources that would parse and match but for their wildcard.
        {"https://*.wild.example/", false,
         "[Quorvane-shell] navigation to https://*.wild.example refused: the window only shows the app\n"},
        {"https://glob.example/", false,
         "[Quorvane-shell] navigation to https://glob.example refused: the window only shows the app\n"},
        {"https://padded.example/frame", true, ""},
        {"https://path.example/other", true, ""},
        {"https://explicit.example/", true, ""},
    });
}

// With the policy removed, a web address has no source to match, yet the app scheme still passes
// because it is never compared with the policy.
TEST(Navigation, NoPolicyOrAUrlFrontend) {
    auto none = desktop::testing::test_context();
    none.config.app.security.csp.reset();
    check(none, {{"https://sandbox.quorvane.app/", false,
                  "[Quorvane-shell] navigation to https://sandbox.quorvane.app refused: the window only shows the app\n"},
                 {"app://localhost/", true, ""}});

    // Copied from the context without a policy, so only the frontend can allow anything. Its path
    // /app/ does not limit the match, but port 5174 makes a different origin.
    auto frontend = none;
    frontend.config.build.frontend = *url::Url::parse("http://localhost:5173/app/");
    check(frontend, {{"http://localhost:5173/other", true, ""},
                     {"http://localhost:5174/", false,
                      "[Quorvane-shell] navigation to http://localhost:5174 refused: the window only shows the app\n"}});
}

TEST(Navigation, TrimsUnicodeWhiteSpaceOnly) {
    // The tail holds U+0085, U+00A0 and U+3000, of two, two and three bytes, so stepping back has
    // to find the start of sequences of different lengths.
    EXPECT_EQ(navigation::trim_white_space("\t\n\v\f\r https://a\xC2\x85\xC2\xA0\xE3\x80\x80"), "https://a");
    EXPECT_EQ(navigation::trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero width space is not White_Space
    // The forward scan uses up the whole text, leaving the backward one nothing to do.
    EXPECT_EQ(navigation::trim_white_space("   "), "");
}

}  // namespace
