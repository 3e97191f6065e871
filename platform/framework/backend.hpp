// The seam between the framework and a windowing backend (GTK, or the
// scriptable headless one for tests). The framework decides; the backend only
// carries out requests and reports what the window system and the page do.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/framework/app.hpp"

namespace framework {

// One native window with its web view.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    // Called from any thread: a request off the loop thread is queued to the
    // loop; an error means it could not be delivered.
    virtual base::Result<void> request(const WindowRequest& request) = 0;
    virtual base::Result<bool> is_maximized() = 0;
    // Runs a script in the window's main frame (event delivery to the page).
    virtual base::Result<void> eval(std::string script) = 0;
    // Cheap state queries of the window plug-in's commands ("is_maximized",
    // "is_visible", "is_minimized", "is_focused", "is_fullscreen", "is_decorated",
    // "is_resizable", "title", "inner_size", "outer_size", "inner_position",
    // "outer_position", "scale_factor", ...), answered as JSON.
    virtual base::Result<Json> query(std::string_view what) = 0;
};

// What a backend calls back into. All calls on the event-loop thread, except
// invoke(), which may come from any thread.
class Host {
public:
    virtual ~Host() = default;
    // Plug-ins, windows and the setup hook; an error ends the run.
    virtual base::Result<void> start() = 0;
    virtual void run_event(const RunEvent& event) = 0;
    virtual void window_event(std::string_view label, const WindowEvent& event) = 0;
    // Whether a web view may navigate to `target`.
    virtual bool navigation(std::string_view webview_label, const url::Url& target) = 0;
    // The permission authority's answer for a call, from its name, window,
    // web view and origin alone: a backend asks it before it reads the
    // arguments, so a refused call costs nothing more. invoke() asks again.
    virtual base::Result<void> admit(const Invocation& call) = 0;
    virtual void invoke(Invocation invocation) = 0;
    // The program was started again while this instance runs (no URLs).
    virtual void launched_again(std::vector<std::string> args, std::string cwd) = 0;
    // Scripts every page runs before its own: the bridge's and the plug-ins'.
    virtual std::vector<std::string> page_scripts() const = 0;
    virtual const Context& context() const = 0;
    virtual AppHandle app() const = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Takes the loop thread, calls host.start() on it and runs the event loop
    // until exit() is asked for; returns the exit code.
    virtual base::Result<int> run(Host& host) = 0;
    virtual base::Result<std::unique_ptr<WindowBackend>> create_window(const WindowConfig& config) = 0;
    virtual bool on_loop_thread() const = 0;
    // Queues `work` to the event loop; fails when the loop is gone.
    virtual base::Result<void> post(std::function<void()> work) = 0;
    // Ends the event loop with `code` (from any thread).
    virtual void exit(int code) = 0;
};

}  // namespace framework
