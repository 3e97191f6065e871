/*
 * Checks the order, number and threads of the requests that the window module sends, using a
 * headless backend that records them. Each test scripts the main window's answers first, then
 * opens or focuses it and injects events by hand. The reveal can come from three places, namely
 * the call itself, a Resized event or the delayed thread, and the tests steer it into each in
 * turn. Waits of 450 ms outlast the 400 ms fallback, so a stray request would show up.
 */
#include "packages/desktop/src/window/window.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "packages/desktop/src/testing/context.hpp"
#include "platform/backends/headless/testing.hpp"

namespace {

using framework::WindowEvent;
using framework::WindowEventKind;
using framework::WindowRequestKind;
using framework::headless::RecordedRequest;
using framework::headless::TestApp;
using framework::headless::WindowScript;
using namespace std::chrono_literals;

std::vector<WindowRequestKind> kinds(const std::vector<RecordedRequest>& requests) {
    std::vector<WindowRequestKind> out;
    for (const auto& r : requests) out.push_back(r.kind);
    return out;
}

struct WindowTest : ::testing::Test {
    // The plug-in is installed for the whole fixture because the Reopen test reaches focus only
    // through its run-event hook.
    TestApp app{framework::Builder::default_builder().plugin(window::plugin()), desktop::testing::test_context()};
    void SetUp() override { ASSERT_TRUE(app.start()); }
    void script(std::function<void(WindowScript&)> f) { app.backend.script("main", std::move(f)); }
    void resized() { app.host().window_event("main", WindowEvent{WindowEventKind::Resized, 1920, 1080}); }
};

TEST_F(WindowTest, MaximizedAtOnceIsShownAtOnceAndNeverAgain) {
    script([](WindowScript& s) { s.is_maximized_default = true; });
    window::open(app.app());
    // Both events find the window maximized, but the guard was used up during open, so neither
    // adds a second Show.
    resized();
    resized();
    auto requests = app.backend.requests();
    EXPECT_EQ(kinds(requests), (std::vector{WindowRequestKind::Maximize, WindowRequestKind::Show}));
    for (const auto& r : requests) EXPECT_EQ(r.thread, std::this_thread::get_id());
    std::this_thread::sleep_for(450ms);  // no fallback thread exists to add anything
    EXPECT_EQ(app.backend.requests().size(), 2u);
}

TEST_F(WindowTest, ResizedWhileMaximizedRevealsAndTheFallbackThenDoesNothing) {
    script([](WindowScript& s) {
        // Queries take these in order: the one inside open fails and counts as no, the first
        // Resized gets false, the second gets true. The failure thus starts the fallback thread,
        // which later finds the guard used and sends neither Show nor Maximize.
        s.is_maximized_answers = {base::fail("query failed"), false, true};
        s.is_maximized_default = true;
    });
    ::testing::internal::CaptureStderr();
    window::open(app.app());
    resized();  // not maximized yet: nothing
    EXPECT_EQ(kinds(app.backend.requests()), (std::vector{WindowRequestKind::Maximize}));
    resized();  // maximized: revealed here
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(kinds(app.backend.requests()), (std::vector{WindowRequestKind::Maximize, WindowRequestKind::Show}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // a failed query writes nothing
}

TEST_F(WindowTest, FallbackShowsThenMaximizesFromItsOwnThreadNotBefore400ms) {
    using Clock = std::chrono::steady_clock;
    // The promise is shared because a std::function needs a copyable callable. It can be set only
    // once, so a second Show would throw here.
    auto shown = std::make_shared<std::promise<Clock::time_point>>();
    script([shown](WindowScript& s) {
        s.is_maximized_default = false;
        s.on_request = [shown](const framework::WindowRequest& r) {
            if (r.kind == WindowRequestKind::Show) shown->set_value(Clock::now());
        };
    });
    // Taken before open, so the measured gap covers the full delay, which starts later inside the
    // call.
    const Clock::time_point opened = Clock::now();
    window::open(app.app());
    resized();
    auto show = shown->get_future();
    ASSERT_EQ(show.wait_for(10s), std::future_status::ready);
    EXPECT_GE(show.get() - opened, 400ms);  // a lower bound only: a busy machine can only make it later
    std::vector<RecordedRequest> requests;
    // Show is signalled before the fallback asks for maximize again, so the third request may not
    // be there yet; poll for up to 10,000 rounds of 1 ms.
    for (int i = 0; i < 10'000 && (requests = app.backend.requests()).size() < 3; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(kinds(requests),
              (std::vector{WindowRequestKind::Maximize, WindowRequestKind::Show, WindowRequestKind::Maximize}));
    EXPECT_EQ(requests[0].thread, std::this_thread::get_id());
    EXPECT_NE(requests[1].thread, std::this_thread::get_id());
    EXPECT_EQ(requests[1].thread, requests[2].thread);
}

TEST_F(WindowTest, FailedRequestsWriteTheirLinesAndTheRevealStillHappensOnce) {
    script([](WindowScript& s) {
        // The window reports itself maximized although the request fails, so the reveal goes ahead
        // at once.
        s.is_maximized_default = true;
        s.failing[WindowRequestKind::Maximize] = "no display";
        s.failing[WindowRequestKind::Show] = "gone";
    });
    ::testing::internal::CaptureStderr();
    window::open(app.app());
    // A failed Show still uses up the guard, since its action returns normally. This event
    // therefore retries nothing and each line appears once.
    resized();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[Quorvane-shell] window maximize skipped: no display\n"
              "[Quorvane-shell] window show failed: gone\n");
}

TEST_F(WindowTest, FocusSendsItsThreeRequestsEachTimeAndStopsAtTheFirstFailure) {
    using K = WindowRequestKind;
    window::focus(app.app());
    window::focus(app.app());
    EXPECT_EQ(kinds(app.backend.requests()),
              (std::vector{K::Unminimize, K::Show, K::SetFocus, K::Unminimize, K::Show, K::SetFocus}));

    TestApp failing{framework::Builder::default_builder(), desktop::testing::test_context()};
    ASSERT_TRUE(failing.start());
    // The first step fails, and its error is carried past the other two, so one line is written
    // and Show and SetFocus are never requested.
    failing.backend.script("main", [](WindowScript& s) { s.failing[K::Unminimize] = "not mapped"; });
    ::testing::internal::CaptureStderr();
    window::focus(failing.app());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Quorvane-shell] focus skipped: not mapped\n");
    EXPECT_EQ(kinds(failing.backend.requests()), (std::vector{K::Unminimize}));
}

TEST_F(WindowTest, ReopenFocusesWhateverTheVisibleWindowsFlagSays) {
    using K = WindowRequestKind;
    app.host().run_event({framework::RunEventKind::Reopen, true});
    app.host().run_event({framework::RunEventKind::Reopen, false});
    // Exit passes through the same hook and must add nothing: two Reopen events at three requests
    // each make the six below.
    app.host().run_event({framework::RunEventKind::Exit});
    EXPECT_EQ(kinds(app.backend.requests()),
              (std::vector{K::Unminimize, K::Show, K::SetFocus, K::Unminimize, K::Show, K::SetFocus}));
}

TEST(WindowLifetime, TheResizedHandlerDoesNotKeepItsWindowAlive) {
    std::weak_ptr<framework::WindowState> state;
    {
        TestApp app{framework::Builder::default_builder(), desktop::testing::test_context()};
        // Maximized from the start, so no fallback thread runs; that thread holds a strong copy of
        // the window and would keep the state alive past the scope.
        app.backend.script("main", [](WindowScript& s) { s.is_maximized_default = true; });
        ASSERT_TRUE(app.start());
        window::open(app.app());
        app.host().window_event("main", WindowEvent{WindowEventKind::Resized, 1920, 1080});
        // Only a weak reference leaves the scope, so the state expires unless something such as
        // the handler still owns the window.
        state = app.app().get_window("main")->state();
    }
    EXPECT_TRUE(state.expired());
}

TEST(WindowWithoutMain, OpenAndFocusDoNothing) {
    auto context = desktop::testing::test_context();
    // With no window labelled "main" the lookup comes back empty, and both calls return before any
    // query or request.
    context.config.app.windows[0].label = "other";
    TestApp app{framework::Builder::default_builder(), std::move(context)};
    ASSERT_TRUE(app.start());
    ::testing::internal::CaptureStderr();
    window::open(app.app());
    window::focus(app.app());
    std::this_thread::sleep_for(450ms);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(app.backend.requests().empty());
    EXPECT_EQ(app.backend.is_maximized_queries(), 0);
}

}  // namespace
