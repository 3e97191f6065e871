/*
 * Runs desktop::setup on the headless backend and judges it by the recorded window requests, the
 * delivered events and the text on standard error. Each setup test edits the context or scripts
 * the window before start, because the setup hook runs during start and its effects are checked
 * right afterwards. One further test reads the plug-in list of the real builder without starting
 * an application.
 */
#include <gtest/gtest.h>

#include <utility>

#include "packages/desktop/src/builder.hpp"
#include "packages/desktop/src/testing/context.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::WindowRequestKind;
using framework::headless::TestApp;
using framework::headless::WindowScript;

// desktop::setup returns nothing, so this hook reports success even when the title is refused;
// start-up cannot fail through it.
framework::Builder with_setup() {
    auto b = framework::Builder::default_builder();
    b.setup([](const framework::AppHandle& app) -> base::Result<void> {
        desktop::setup(app);
        return {};
    });
    return b;
}

TEST(Builder, RegistersTheSevenPluginsInOrder) {
    std::vector<std::string> names;
    const framework::Builder builder = desktop::builder();
    for (const auto& p : builder.plugins()) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "deep-link", "shell", "notification", "updater",
                                               "main-window", "window-navigation"}));
}

// The refused SetTitle is still recorded, so it holds index 0. Maximize and Show after it prove
// that setup carried on past the failure.
TEST(Setup, TitlesThenRevealsAndARefusedTitleIsOneLine) {
    TestApp app{with_setup(), desktop::testing::test_context()};
    app.backend.script("main", [](WindowScript& s) {
        s.is_maximized_default = true;
        s.failing[WindowRequestKind::SetTitle] = "title bar gone";
    });
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(app.start());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Quorvane-shell] window title skipped: title bar gone\n"), std::string::npos) << err;
    auto requests = app.backend.requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, WindowRequestKind::SetTitle);
    EXPECT_EQ(requests[0].title, "Quorvane");
    EXPECT_EQ(requests[1].kind, WindowRequestKind::Maximize);
    EXPECT_EQ(requests[2].kind, WindowRequestKind::Show);
}

TEST(Setup, ListensForOpenedUrlsBeforeTheWindowOpens) {
    auto context = desktop::testing::test_context();
    context.config.plugins.erase("updater");  // the launch-time attempt ends at once
    TestApp app{with_setup(), std::move(context)};
    std::vector<std::string> forwarded;
    // Subscribed before start, since the forwarded event is emitted while start is running.
    app.app().listen("vantorell-desktop://open-url", [&](const framework::Event& e) { forwarded.push_back(e.payload); });
    // A URL opened at the moment the window is first asked to maximize.
    bool notified = false;
    app.backend.script("main", [&](WindowScript& s) {
        s.is_maximized_default = true;
        s.on_request = [&](const framework::WindowRequest& r) {
            // The kind is tested first, so notified flips only on a Maximize. A second Maximize
            // finds it already true and returns, which limits the test to one emission.
            if (r.kind != WindowRequestKind::Maximize || std::exchange(notified, true)) return;
            (void)app.app().emit("deep-link://new-url", framework::Json::array({"quorvane-desktop://early"}));
        };
    });
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(notified);
    EXPECT_EQ(forwarded, std::vector<std::string>{R"(["quorvane-desktop://early"])"});
}

// The context's sole window is relabelled, so get_window finds no main window: setup skips the
// title but must still subscribe the listener.
TEST(Setup, WithoutAMainWindowTheListenerStillForwards) {
    auto context = desktop::testing::test_context();
    context.config.app.windows[0].label = "other";
    TestApp app{with_setup(), std::move(context)};
    ASSERT_TRUE(app.start());
    EXPECT_TRUE(app.backend.requests().empty());
    // The opened-URL listener was subscribed: a notification is taken (and, with
    // no main window, emitted to a target without listeners).
    EXPECT_TRUE(app.app().emit("deep-link://new-url", framework::Json::array({"quorvane-desktop://x"})));
}

}  // namespace
