// Our web-view framework's public face: the application builder, plug-ins,
// the copyable application handle, windows, events and command invocations.
//
// Thread safety: AppHandle, Window and Reply may be used from any thread.
// Window requests made off the event-loop thread are queued to the loop and
// carried out there in the order they were made. Hooks (setup, run events,
// window events, navigation) are called on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/framework/config.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/url/url.hpp"

namespace framework {

class AppHandle;
struct AppState;
struct WindowState;
class Backend;

// ---- events -----------------------------------------------------------------

enum class RunEventKind { Ready, Reopen, Opened, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    bool has_visible_windows = false;  // Reopen only
    std::vector<std::string> urls;     // Opened only: URLs the desktop opened with us, in order
    int exit_code = 0;                 // ExitRequested and Exit
};

enum class WindowEventKind { Resized, Moved, Focused, CloseRequested, Destroyed };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Resized;
    int width = 0;
    int height = 0;
};

using EventId = std::uint32_t;

// An event on the bus; the payload is JSON text.
struct Event {
    std::string name;
    std::string payload;
};

// ---- windows ----------------------------------------------------------------

enum class WindowRequestKind {
    Show, Hide, Maximize, Unmaximize, ToggleMaximize, Minimize, Unminimize, SetFocus, SetTitle,
    StartDragging, Close,
};
std::string_view to_string(WindowRequestKind kind);

struct WindowRequest {
    WindowRequestKind kind;
    std::string title;  // SetTitle only
};

// A copy of a window handle; copies share one window.
class Window {
public:
    explicit Window(std::shared_ptr<WindowState> state) : state_(std::move(state)) {}

    const std::string& label() const;

    base::Result<void> show() const { return request({WindowRequestKind::Show, {}}); }
    base::Result<void> maximize() const { return request({WindowRequestKind::Maximize, {}}); }
    base::Result<void> unminimize() const { return request({WindowRequestKind::Unminimize, {}}); }
    base::Result<void> set_focus() const { return request({WindowRequestKind::SetFocus, {}}); }
    base::Result<void> set_title(std::string title) const {
        return request({WindowRequestKind::SetTitle, std::move(title)});
    }
    base::Result<void> request(WindowRequest request) const;
    base::Result<bool> is_maximized() const;

    // The handler is called on the event-loop thread with every event of this
    // window, for as long as the window exists.
    void on_window_event(std::function<void(const WindowEvent&)> handler) const;

    const std::shared_ptr<WindowState>& state() const { return state_; }

private:
    std::shared_ptr<WindowState> state_;
};

// A reference to a window that does not keep it alive: what a handler held
// by the window itself keeps, so the window is freed once nothing else
// holds it.
class WeakWindow {
public:
    explicit WeakWindow(const Window& window) : state_(window.state()) {}
    std::optional<Window> lock() const {
        auto state = state_.lock();
        if (!state) return std::nullopt;
        return Window(std::move(state));
    }

private:
    std::weak_ptr<WindowState> state_;
};

// The web view that is about to navigate, as the navigation hook sees it.
struct Webview {
    const AppHandle& app;
    std::string_view label;
};

// ---- command invocations ------------------------------------------------------

// Answers the page's promise exactly once; later answers are ignored.
class Reply {
public:
    using Deliver = std::function<void(bool ok, const Json& value)>;
    explicit Reply(Deliver deliver) : deliver_(std::move(deliver)) {}
    void resolve(const Json& value);
    void reject(std::string_view text);
    bool answered() const;

private:
    Deliver deliver_;
    std::atomic<bool> answered_ = false;
};

struct Invocation {
    std::string command;
    Json args = Json::object();
    std::string window_label;
    std::string webview_label;
    acl::PageOrigin origin;
    std::shared_ptr<Reply> reply;
};

// Reads one argument; a missing argument or one of another type is rejected
// with a text naming the argument and the command.
template <class T>
base::Result<T> arg(const Invocation& inv, std::string_view name);

// The application's invocation handler: returns whether it handled the call.
using InvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;
// A plug-in command answers through the invocation's reply, now or later.
using Command = std::function<void(const AppHandle&, Invocation&)>;
using CommandWork = std::function<runtime::Task<base::Result<Json>>(AppHandle, Invocation)>;

// The asynchronous responder: runs `work` as a task on the shared runtime and
// resolves the page's promise with its value or rejects it with its error text.
runtime::TaskHandle respond_async(const AppHandle& app, Invocation inv, CommandWork work);

// ---- plug-ins -----------------------------------------------------------------

struct Plugin {
    std::string name;
    std::function<base::Result<void>(const AppHandle&, const Json& settings)> setup;
    std::function<void(const AppHandle&, const RunEvent&)> on_run_event;
    std::function<bool(const Webview&, const url::Url&)> on_navigation;
    // A second launch of the program, called on a runtime worker.
    std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)> on_second_instance;
    std::map<std::string, Command, std::less<>> commands;
    std::string page_script;  // runs in every page before its own scripts
};

class PluginBuilder {
public:
    explicit PluginBuilder(std::string name) { plugin_.name = std::move(name); }
    PluginBuilder& setup(decltype(Plugin::setup) f) { plugin_.setup = std::move(f); return *this; }
    PluginBuilder& on_run_event(decltype(Plugin::on_run_event) f) { plugin_.on_run_event = std::move(f); return *this; }
    PluginBuilder& on_navigation(decltype(Plugin::on_navigation) f) { plugin_.on_navigation = std::move(f); return *this; }
    PluginBuilder& on_second_instance(decltype(Plugin::on_second_instance) f) { plugin_.on_second_instance = std::move(f); return *this; }
    PluginBuilder& command(std::string name, Command f) { plugin_.commands[std::move(name)] = std::move(f); return *this; }
    PluginBuilder& page_script(std::string js) { plugin_.page_script = std::move(js); return *this; }
    // Refuses the framework's own names with the fatal error "valid plugin".
    Plugin build();

private:
    Plugin plugin_;
};

bool is_reserved_plugin_name(std::string_view name);

// ---- the application ------------------------------------------------------------

using SetupHook = std::function<base::Result<void>(const AppHandle&)>;

class Builder {
public:
    static Builder default_builder();
    Builder& plugin(Plugin p);
    Builder& invoke_handler(InvokeHandler h);
    Builder& setup(SetupHook hook);

    const std::vector<Plugin>& plugins() const { return plugins_; }

private:
    friend std::shared_ptr<AppState> make_state(Builder, Context, Backend&);
    std::vector<Plugin> plugins_;
    InvokeHandler invoke_handler_;
    SetupHook setup_;
};

// A cheap copyable handle to the running application.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    const Config& config() const;
    const PackageInfo& package_info() const;
    const Context& context() const;
    std::optional<Window> get_window(std::string_view label) const;
    runtime::Runtime& runtime() const;

    // Delivers to every listener. Fails only when a delivery cannot be made.
    base::Result<void> emit(std::string_view event, const Json& payload) const;
    // Delivers to the listeners of one target label (and to untargeted ones).
    base::Result<void> emit_to(std::string_view target, std::string_view event, const Json& payload) const;
    EventId listen(std::string event, std::function<void(const Event&)> handler) const;
    void unlisten(EventId id) const;

    // The path of the running executable, recorded at start.
    const std::string& current_exe() const;
    // Asks the event loop to end; the process then exits with `code`.
    void exit(int code) const;

    const std::shared_ptr<AppState>& state() const { return state_; }

private:
    std::shared_ptr<AppState> state_;
};

// Initialises the plug-ins in order, creates the configured windows, calls the
// setup hook once and runs the event loop until the application exits.
// Returns the exit code, or an error when the application could not run.
base::Result<int> run(Builder builder, Context context, Backend& backend);

}  // namespace framework
