#include "packages/desktop/src/window/window.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "packages/desktop/src/shell/diagnostics.hpp"

namespace window {

namespace {

constexpr std::string_view kShowFailed = "window show failed: ";
constexpr std::string_view kMaximizeSkipped = "window maximize skipped: ";
constexpr std::string_view kFocusSkipped = "focus skipped: ";
constexpr std::string_view kSpawnFailed = "failed to spawn thread";
constexpr std::chrono::nanoseconds kFallbackDelay{400'000'000};

// Runs at most one action over its whole life; a holder that finds the action
// running waits for it to finish and runs nothing.
class RevealGuard {
public:
    template <class F>
    void run_once(F&& action) {
        std::call_once(once_, std::forward<F>(action));
    }

private:
    std::once_flag once_;
};

bool reports_maximized(const framework::Window& w) {
    auto answer = w.is_maximized();
    return answer && *answer;  // a failed query counts as no, without a line
}

}  // namespace

void show(const framework::Window& w, std::string_view product) {
    if (auto r = w.show(); !r) shell::report(product, kShowFailed, r.error().text);
}

void maximize(const framework::Window& w, std::string_view product) {
    if (auto r = w.maximize(); !r) shell::report(product, kMaximizeSkipped, r.error().text);
}

void reveal_once_maximized(const framework::Window& w, std::string_view product_name) {
    auto guard = std::make_shared<RevealGuard>();
    std::string product(product_name);

    // The handler lives in the window's own handler list, so it holds the
    // window weakly: a copy there would keep the window alive for good.
    w.on_window_event([weak = framework::WeakWindow(w), guard, product](const framework::WindowEvent& event) {
        if (event.kind != framework::WindowEventKind::Resized) return;
        auto w = weak.lock();
        if (w && reports_maximized(*w)) guard->run_once([&] { show(*w, product); });
    });

    maximize(w, product);
    if (reports_maximized(w)) {
        guard->run_once([&] { show(w, product); });
        return;
    }

    try {
        std::thread([w, guard, product] {
            std::this_thread::sleep_for(kFallbackDelay);
            guard->run_once([&] {
                show(w, product);
                maximize(w, product);
            });
        }).detach();
    } catch (const std::system_error& e) {
        base::fatal(std::string(kSpawnFailed) + ": " + e.what());
    }
}

void open(const framework::AppHandle& app) {
    auto w = app.get_window(kMainLabel);
    if (!w) return;
    reveal_once_maximized(*w, app.package_info().name);
}

void focus(const framework::AppHandle& app) {
    auto w = app.get_window(kMainLabel);
    if (!w) return;
    base::Result<void> r = w->unminimize();
    if (r) r = w->show();
    if (r) r = w->set_focus();
    if (!r) shell::report(app.package_info().name, kFocusSkipped, r.error().text);
}

framework::Plugin plugin() {
    return framework::PluginBuilder("main-window")
        .on_run_event([](const framework::AppHandle& app, const framework::RunEvent& event) {
            // With visible windows and without them alike.
            if (event.kind == framework::RunEventKind::Reopen) focus(app);
        })
        .build();
}

}  // namespace window
