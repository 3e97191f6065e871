// A running application on the headless backend, for tests: the test thread is
// the event-loop thread; pump() runs what other threads posted to it.
#pragma once

#include <future>
#include <memory>
#include <utility>

#include "platform/backends/headless/headless.hpp"
#include "platform/framework/state.hpp"

namespace framework::headless {

struct Answer {
    bool ok = false;
    Json value;
};

class TestApp {
public:
    TestApp(Builder builder, Context context)
        : state_(make_state(std::move(builder), std::move(context), backend)), host_(make_host(state_)) {}
    ~TestApp() { tear_down(); }

    HeadlessBackend backend;

    base::Result<void> start() { return backend.start(*host_); }
    AppHandle app() const { return AppHandle(state_); }
    Host& host() { return *host_; }

    // Invokes a command as a page would; the future holds the page's answer.
    std::future<Answer> invoke(std::string command, Json args = Json::object(), std::string window = "main",
                               std::string webview = "main", acl::PageOrigin origin = {true, {}}) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        Invocation inv{std::move(command), std::move(args), std::move(window), std::move(webview), std::move(origin),
                       std::make_shared<Reply>([promise](bool ok, const Json& v) { promise->set_value({ok, v}); })};
        host_->invoke(std::move(inv));
        return future;
    }

    // Listeners that hold the application handle (the opened-URL listener
    // does, for the life of the process) keep the application alive; a test
    // ends them.
    void tear_down() {
        if (!state_) return;
        std::lock_guard lock(state_->listeners_mutex);
        state_->listeners.clear();
    }

private:
    std::shared_ptr<AppState> state_;
    std::unique_ptr<Host> host_;
};

}  // namespace framework::headless
