/*
 * Tests the path of an opened URL from the deep-link notification to the page's event, and the
 * focusing done on a second launch. The fixture starts a headless application, records each
 * forwarded payload and only then subscribes the shell's listener. Tests emit a notification and
 * check the results at once, so they rely on events being delivered before emit returns. Texts
 * that a JSON value could not produce go straight to shell::forward.
 */
#include "packages/desktop/src/shell/opened_urls.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "packages/desktop/src/testing/context.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::WindowRequestKind;
using framework::headless::TestApp;
using framework::headless::WindowScript;

struct OpenedUrls : ::testing::Test {
    TestApp app{framework::Builder::default_builder(), desktop::testing::test_context()};
    std::vector<std::string> received;  // payloads of the event, as JSON text
    // Entry i belongs to received[i]: both vectors grow together in the one listener.
    std::vector<size_t> requests_before;  // window requests made before each event

    void SetUp() override {
        ASSERT_TRUE(app.start());
        app.app().listen(std::string(shell::kOpenUrlEvent), [this](const framework::Event& e) {
            received.push_back(e.payload);
            requests_before.push_back(app.backend.requests().size());
        });
        // Called by hand because this builder has no setup hook that would do it.
        shell::forward_opened_urls(app.app());
    }
    void notify(const framework::Json& payload) { ASSERT_TRUE(app.app().emit(shell::kDeepLinkEvent, payload)); }
    // Adds a bool per request, so each SetFocus counts as one.
    size_t focus_requests() const {
        size_t n = 0;
        for (const auto& r : app.backend.requests()) n += r.kind == WindowRequestKind::SetFocus;
        return n;
    }
};

// The expected text shows what serialising does: scheme and host become lower case and the default
// port 443 goes, while the escape %20 and the order of the URLs stay.
TEST_F(OpenedUrls, ForwardsSerialisedUrlsInOrderAfterFocusing) {
    notify({"QUORVANE-DESKTOP://oauth-callback?state=a%20b&code=1", "https://Example.COM:443/x"});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], R"(["quorvane-desktop://oauth-callback?state=a%20b&code=1","https://example.com/x"])");
    auto requests = app.backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].kind, WindowRequestKind::Unminimize);
    EXPECT_EQ(focus_requests(), 1u);
    // All three window requests had been made when the event arrived; emitting before focusing
    // would have recorded 0.
    EXPECT_EQ(requests_before, std::vector<size_t>{3});  // focused first, then emitted
}

// Both pages listen with target Any, so the listeners' own filters exclude neither. Only the
// emit_to in forward, addressed to the main window's label, keeps the event from aux.
TEST(OpenedUrlsTarget, OnlyTheMainWindowsPageGetsTheEvent) {
    auto context = desktop::testing::test_context();
    auto aux = context.config.app.windows[0];
    aux.label = "aux";
    context.config.app.windows.push_back(aux);
    TestApp app{framework::Builder::default_builder(), std::move(context)};
    ASSERT_TRUE(app.start());
    shell::forward_opened_urls(app.app());
    // Page listeners in the web views "main" (handler 1) and "aux" (handler 2).
    for (auto [webview, handler] : {std::pair{"main", 1}, std::pair{"aux", 2}}) {
        auto listen = app.invoke("plugin:event|listen",
                                 {{"event", shell::kOpenUrlEvent}, {"handler", handler}, {"target", {{"kind", "Any"}}}},
                                 "main", webview);
        ASSERT_TRUE(listen.get().ok) << webview;
    }
    ASSERT_TRUE(app.app().emit(shell::kDeepLinkEvent, framework::Json::array({"quorvane-desktop://x"})));
    const auto scripts = app.backend.evaluated_scripts();
    // One script for two listeners; the text below ties it to handler 1, the one in main.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find("__dispatch(1,"), std::string::npos) << scripts[0];
}

// An empty array passes the element checks because the loop never runs, so it is forwarded like
// any other list.
TEST_F(OpenedUrls, AnEmptyArrayStillFocusesAndEmits) {
    notify(framework::Json::array());
    EXPECT_EQ(received, (std::vector<std::string>{"[]"}));
    EXPECT_EQ(focus_requests(), 1u);
    EXPECT_EQ(requests_before, std::vector<size_t>{3});
}

TEST_F(OpenedUrls, AnyInvalidElementDropsTheWholeNotificationSilently) {
    ::testing::internal::CaptureStderr();
    // The valid URL comes first, so a version that forwarded elements as it went would show up
    // here.
    notify({"quorvane-desktop://ok", "not a url"});
    notify({"quorvane-desktop://ok", 7});
    notify("quorvane-desktop://ok");  // not an array
    notify({{"url", "quorvane-desktop://ok"}});
    // Payload texts that are no JSON array, however hostile, are dropped too.
    for (const std::string& text : {std::string(70'000, '[') + std::string(70'000, ']'), std::string("[\"a"),
                                    std::string("[\"\xff\xfe\"]"), std::string(3 << 20, ' ') + "[]"}) {
        // The last text is a valid empty array behind 3 << 20 = 3,145,728 spaces, so only the
        // limit of 2 << 20 = 2,097,152 bytes rejects it.
        shell::forward(app.app(), text);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(received.empty());
    // Not even a focus request: the payload is checked before the window is touched.
    EXPECT_TRUE(app.backend.requests().empty());
}

TEST_F(OpenedUrls, AFailedEmitWritesOneLine) {
    // A page listener in "main" whose delivery fails.
    auto listen = app.invoke("plugin:event|listen",
                             {{"event", shell::kOpenUrlEvent}, {"handler", 1}, {"target", {{"kind", "Any"}}}});
    ASSERT_TRUE(listen.get().ok);
    app.backend.script("main", [](WindowScript& s) { s.eval_result = base::fail("web view is gone"); });
    ::testing::internal::CaptureStderr();
    notify({"quorvane-desktop://x"});
    // The product name comes from the context's package_info, and the error text is the scripted
    // one, unchanged.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Quorvane-shell] opened url not forwarded: web view is gone\n");
}

// The arguments hold a well-formed URL on purpose: second_launch ignores them, so it must not
// reach the page from here.
TEST_F(OpenedUrls, SecondLaunchFocusesAndEmitsNothing) {
    shell::second_launch(app.app(), {"quorvane", "quorvane-desktop://x"}, "/tmp");
    EXPECT_EQ(focus_requests(), 1u);
    EXPECT_TRUE(received.empty());
}

}  // namespace
