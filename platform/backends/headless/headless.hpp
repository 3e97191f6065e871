// A backend without a display, for tests: windows whose answers a test
// scripts, events a test injects, and a record of every request in order with
// the thread that made it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/backend.hpp"

namespace framework::headless {

struct RecordedRequest {
    std::string window;
    WindowRequestKind kind;
    std::string title;
    std::thread::id thread;
};

// What a window answers, set by the test before or while the app runs.
struct WindowScript {
    std::deque<base::Result<bool>> is_maximized_answers;  // consumed in order
    base::Result<bool> is_maximized_default = false;      // once those run out
    std::map<WindowRequestKind, std::string> failing;     // request kind -> error text
    base::Result<void> eval_result;                       // what eval() answers
    // Called with each request once it is recorded, on the requesting thread.
    std::function<void(const WindowRequest&)> on_request;
};

class HeadlessBackend final : public Backend {
public:
    // Scripts a window before it is created (or changes it afterwards).
    void script(const std::string& label, std::function<void(WindowScript&)> edit);
    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> evaluated_scripts() const;
    int is_maximized_queries() const;
    // Makes run() fail before the loop starts, as a broken display would.
    void fail_run(std::string text) { run_failure_ = std::move(text); }

    // Run the host's start on the calling thread, which becomes the loop
    // thread, and return; pump() then runs what was posted. For tests that
    // drive the loop themselves.
    base::Result<void> start(Host& host);
    void pump();
    Host* host() const { return host_; }

    // Backend
    base::Result<int> run(Host& host) override;
    base::Result<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& config) override;
    bool on_loop_thread() const override { return std::this_thread::get_id() == loop_thread_; }
    base::Result<void> post(std::function<void()> work) override;
    void exit(int code) override;

private:
    friend class HeadlessWindow;
    base::Result<void> record(const std::string& window, const WindowRequest& request);
    base::Result<bool> answer_is_maximized(const std::string& window);
    base::Result<void> record_eval(const std::string& window, std::string script);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, WindowScript> scripts_;
    std::vector<RecordedRequest> requests_;
    std::vector<std::string> evaluated_;
    int is_maximized_queries_ = 0;
    std::deque<std::function<void()>> posted_;
    std::optional<int> exit_code_;
    std::optional<std::string> run_failure_;
    std::thread::id loop_thread_;
    Host* host_ = nullptr;
};

}  // namespace framework::headless
