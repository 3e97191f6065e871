/*
 * Joins a configured application to a windowing backend: run turns builder and context into one
 * shared AppState, wraps it in a host and hands that host to the backend. The host starts plug-ins
 * and windows, then passes on run events, window events, navigations and page commands. A page
 * command must be admitted before a plug-in or the application's handler sees it, and it is
 * answered through its Reply. Emitted events go to native listeners directly and to page listeners
 * as script. Windows, listeners and the authority have separate mutexes, and handlers run on
 * copied lists with those mutexes released.
 */
#include "platform/framework/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <thread>

#include "platform/base/diagnostics.hpp"
#include "platform/base/json.hpp"
#include "platform/framework/state.hpp"

#if __has_include("platform/framework/js/scripts.hpp")
#include "platform/framework/js/scripts.hpp"
// Without the scripts header, page_scripts returns the plug-ins' scripts alone.
#define QV_HAVE_FRAMEWORK_JS 1
#endif

namespace framework {

namespace {

constexpr std::string_view kInvalidPlugin = "valid plugin";
// The size is part of the type, so an eleventh name does not compile until the 10 is raised.
constexpr std::array<std::string_view, 10> kReservedPluginNames = {
    "core", "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window",
};

std::string read_current_exe() {
    std::string path(4096, '\0');
    // readlink writes no terminator and returns the byte count, so the resize below cuts the
    // buffer to the real path. An error gives -1 and therefore an empty string.
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return path;
}

// Returns a shared pointer copied under the lock, so the window stays valid for the caller even if
// window_event erases it from the map a moment later. An unknown label gives null.
std::shared_ptr<WindowState> find_window(AppState& s, std::string_view label) {
    std::lock_guard lock(s.windows_mutex);
    auto it = s.windows.find(label);
    return it == s.windows.end() ? nullptr : it->second;
}

// Delivers an event to the listeners that match; `target` empty means all.
// The payload is serialised once, and only when some listener gets it;
// serialising does not throw (ill-formed UTF-8 is replaced).
base::Result<void> deliver(AppState& s, std::string_view target, std::string_view name, const Json& payload) {
    // Matches are copied so that handlers run without the mutex and may themselves call listen or
    // unlisten. A listener removed after this copy still receives the current event.
    std::vector<Listener> matching;
    {
        std::lock_guard lock(s.listeners_mutex);
        for (const auto& l : s.listeners) {
            if (l.event != name) continue;
            // The target narrows page listeners only. With target "main", a page listener of
            // "settings" is skipped, while a native listener for the same event name still
            // matches.
            if (!l.native && !target.empty() && l.webview != target) continue;
            matching.push_back(l);
        }
    }
    if (matching.empty()) return {};
    Event event{std::string(name), base::json_text(payload)};
    // Turns the name into a JSON string literal, quotes and escapes included, because it is pasted
    // into script text below.
    const std::string quoted_name = base::json_text(Json(event.name));
    for (const auto& l : matching) {
        if (l.native) {
            l.native(event);
            continue;
        }
        auto window = find_window(s, l.webview);
        // The page's window may have gone since it subscribed; its listener is passed over and the
        // others are still served.
        if (!window) continue;
        std::string script;
        // The fixed pieces add up to 83 characters, which leaves 13 of the 96 for the two numbers.
        // Longer numbers only cost a reallocation.
        script.reserve(event.payload.size() + quoted_name.size() + 96);
        // For event "tick", listener id 7, page handler 3 and payload {"n":1} the call becomes
        // __dispatch(3,{"event":"tick","id":7,"payload":{"n":1}}). The && makes the script do
        // nothing in a page that has no bridge object.
        script.append("window.__QV_BRIDGE__&&window.__QV_BRIDGE__.__dispatch(")
            .append(std::to_string(l.page_handler))
            .append(",{\"event\":")
            .append(quoted_name)
            .append(",\"id\":")
            .append(std::to_string(l.id))
            .append(",\"payload\":")
            .append(event.payload)
            .append("})");
        QV_TRY(window->backend->eval(std::move(script)));
    }
    return {};
}

class FrameworkHost final : public Host {
public:
    explicit FrameworkHost(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

    // The order matters to callers: plug-ins are set up before any configured window is created,
    // and the setup hook runs last, when get_window already finds those windows. A failing plug-in
    // ends the start before the later steps.
    base::Result<void> start() override {
        AppHandle app(state_);
        for (const auto& plugin : state_->plugins) {
            if (!plugin.setup) continue;
            auto it = state_->context.config.plugins.find(plugin.name);
            // A plug-in without an entry in the configuration gets a null Json, not an empty
            // object.
            const Json settings = it == state_->context.config.plugins.end() ? Json() : it->second;
            if (auto r = plugin.setup(app, settings); !r) {
                return base::fail("failed to initialise plugin `" + plugin.name + "`: " + r.error().text);
            }
        }
        for (const auto& config : state_->context.config.app.windows) {
            if (!config.create) continue;
            QV_ASSIGN_OR_RETURN(auto native, state_->backend->create_window(config));
            auto window = std::make_shared<WindowState>();
            window->label = config.label;
            window->backend = std::move(native);
            // Locked only for the insertion, so the backend creates the native window without the
            // mutex held. The guard ends with each round of the loop, before the next window is
            // created.
            std::lock_guard lock(state_->windows_mutex);
            state_->windows[config.label] = std::move(window);
        }
        if (state_->setup) QV_TRY(state_->setup(app));
        return {};
    }

    void run_event(const RunEvent& event) override {
        AppHandle app(state_);
        for (const auto& plugin : state_->plugins) {
            if (plugin.on_run_event) plugin.on_run_event(app, event);
        }
    }

    void window_event(std::string_view label, const WindowEvent& event) override {
        auto window = find_window(*state_, label);
        if (!window) return;
        decltype(window->handlers) handlers;
        {
            // Copies the list of shared pointers, not the closures. A handler may then register
            // another one without blocking on this mutex; the new one first runs for the next
            // event.
            std::lock_guard lock(window->mutex);
            handlers = window->handlers;
        }
        for (const auto& handler : handlers) (*handler)(event);
        // The entry goes only after the handlers ran, so they can still look the window up by
        // label during Destroyed. The local pointer keeps the state alive past the erase, so it is
        // not freed under the map's mutex.
        if (event.kind == WindowEventKind::Destroyed) {
            std::lock_guard lock(state_->windows_mutex);
            state_->windows.erase(std::string(label));
        }
    }

    // Plug-ins are asked in list order and the first refusal decides; those after it are not
    // asked. With no hook set, the navigation is allowed.
    bool navigation(std::string_view webview_label, const url::Url& target) override {
        AppHandle app(state_);
        Webview webview{app, webview_label};
        for (const auto& plugin : state_->plugins) {
            if (plugin.on_navigation && !plugin.on_navigation(webview, target)) return false;
        }
        return true;
    }

    // Checks the full command text, prefix included, against the authority for the calling window,
    // web view and origin. The mutex covers this lookup only, so commands run without it.
    base::Result<void> admit(const Invocation& call) override {
        std::lock_guard lock(state_->authority_mutex);
        return state_->context.authority->resolve_access(call.command, call.window_label, call.webview_label,
                                                         call.origin);
    }

    void invoke(Invocation inv) override;

    // The coroutine lambda captures nothing and takes its data as parameters, because parameters
    // are copied into the coroutine frame while captures would die with the temporary lambda. The
    // shared state pointer keeps the plug-ins alive until the task ends.
    void launched_again(std::vector<std::string> args, std::string cwd) override {
        // The callbacks run on a runtime worker, where a real single-instance
        // listener would be waiting for other instances.
        runtime::spawn(*state_->runtime,
                       [](std::shared_ptr<AppState> s, std::vector<std::string> a, std::string c) -> runtime::Task<void> {
                           AppHandle app(s);
                           for (const auto& plugin : s->plugins) {
                               if (plugin.on_second_instance) plugin.on_second_instance(app, a, c);
                           }
                           co_return;
                       }(state_, std::move(args), std::move(cwd)));
    }

    std::vector<std::string> page_scripts() const override {
        std::vector<std::string> scripts;
#ifdef QV_HAVE_FRAMEWORK_JS
        // The bridge stands first in the list, ahead of every plug-in script.
        scripts.emplace_back(js::kBridge);
        scripts.emplace_back(js::kDrag);
#endif
        for (const auto& plugin : state_->plugins) {
            if (!plugin.page_script.empty()) scripts.push_back(plugin.page_script);
        }
        return scripts;
    }

    const Context& context() const override { return state_->context; }
    AppHandle app() const override { return AppHandle(state_); }

private:
    std::shared_ptr<AppState> state_;
};

void FrameworkHost::invoke(Invocation inv) {
    AppHandle app(state_);
    // Without a reply nobody can be answered, so the call is dropped before admission and no
    // command runs.
    if (!inv.reply) return;
    if (auto admitted = admit(inv); !admitted) {
        inv.reply->reject(admitted.error().text);
        return;
    }
    constexpr std::string_view kPrefix = "plugin:";
    std::string_view name = inv.command;
    if (name.starts_with(kPrefix)) {
        name.remove_prefix(kPrefix.size());
        // "plugin:store|load" splits into plug-in "store" and command "load". Without a bar,
        // substr takes the whole rest as the plug-in name and the command stays empty.
        auto bar = name.find('|');
        std::string_view plugin_name = name.substr(0, bar);
        std::string_view command = bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
        // If the named plug-in lacks the command, the search goes on, so a later plug-in of the
        // same name can still supply it. A prefixed command does not fall through to the
        // application's handler.
        for (const auto& plugin : state_->plugins) {
            if (plugin.name != plugin_name) continue;
            if (auto it = plugin.commands.find(command); it != plugin.commands.end()) {
                it->second(app, inv);
                return;
            }
        }
        // Admitted by the grant table, but this build carries no such command.
        inv.reply->reject("Command " + inv.command + " is not available in this build");
        return;
    }
    // A handler may move the invocation away, so the name is kept first; only
    // what the handler returns decides.
    auto reply = inv.reply;
    const std::string command = inv.command;
    bool handled = state_->invoke_handler && state_->invoke_handler(app, inv);
    // If the handler answered and yet returned false, this rejection has no effect, since Reply
    // drops a second answer.
    if (!handled) reply->reject(not_found_text(command));
}

}  // namespace

std::string not_found_text(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

std::string_view to_string(WindowRequestKind kind) {
    // There is no default case, so compilers that check switches over enums can point out a new
    // kind that lacks a name. The final return is reached only by a value outside the enum.
    switch (kind) {
        case WindowRequestKind::Show: return "show";
        case WindowRequestKind::Hide: return "hide";
        case WindowRequestKind::Maximize: return "maximize";
        case WindowRequestKind::Unmaximize: return "unmaximize";
        case WindowRequestKind::ToggleMaximize: return "toggle_maximize";
        case WindowRequestKind::Minimize: return "minimize";
        case WindowRequestKind::Unminimize: return "unminimize";
        case WindowRequestKind::SetFocus: return "set_focus";
        case WindowRequestKind::SetTitle: return "set_title";
        case WindowRequestKind::StartDragging: return "start_dragging";
        case WindowRequestKind::Close: return "close";
    }
    return "unknown";
}

// ---- Window ---------------------------------------------------------------

const std::string& Window::label() const { return state_->label; }

base::Result<void> Window::request(WindowRequest request) const { return state_->backend->request(request); }

base::Result<bool> Window::is_maximized() const { return state_->backend->is_maximized(); }

// The shared pointer lets window_event copy the list cheaply. A handler that captures a Window of
// its own window would keep that state alive through this list; WeakWindow breaks the cycle.
void Window::on_window_event(std::function<void(const WindowEvent&)> handler) const {
    std::lock_guard lock(state_->mutex);
    state_->handlers.push_back(std::make_shared<std::function<void(const WindowEvent&)>>(std::move(handler)));
}

// ---- Reply ------------------------------------------------------------------

void Reply::resolve(const Json& value) {
    // exchange sets the flag and returns its old value in one atomic step, so when two threads
    // answer at once exactly one sees false and delivers.
    if (answered_.exchange(true)) return;
    deliver_(true, value);
}

void Reply::reject(std::string_view text) {
    if (answered_.exchange(true)) return;
    deliver_(false, Json(std::string(text)));
}

bool Reply::answered() const { return answered_.load(); }

// ---- arguments --------------------------------------------------------------

namespace {

std::string_view json_kind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::binary: return "binary data";
        case Json::value_t::discarded: return "nothing";
        // Signed, unsigned and floating-point values are separate types in the library and share
        // this one name.
        default: return "a number";
    }
}

std::string arg_error(const Invocation& inv, std::string_view name, std::string_view reason) {
    return "invalid args `" + std::string(name) + "` for command `" + inv.command + "`: " + std::string(reason);
}

// Checks run from the outside in: the arguments are an object, the key exists, the value has the
// right type. Only then does get convert, so it is not asked for a mismatched type. A number
// passed for a string gives "expected a string, found a number" after the argument and command
// names.
template <class T>
base::Result<T> typed_arg(const Invocation& inv, std::string_view name, bool (Json::*is)() const noexcept,
                          std::string_view expected) {
    if (!inv.args.is_object()) return base::fail(arg_error(inv, name, "the arguments are not an object"));
    auto it = inv.args.find(name);
    if (it == inv.args.end()) {
        return base::fail(arg_error(inv, name, "command " + inv.command + " missing required key " + std::string(name)));
    }
    if (!((*it).*is)()) {
        return base::fail(arg_error(inv, name, "expected " + std::string(expected) + ", found " +
                                                   std::string(json_kind(*it))));
    }
    return it->template get<T>();
}

}  // namespace

template <>
base::Result<std::string> arg<std::string>(const Invocation& inv, std::string_view name) {
    return typed_arg<std::string>(inv, name, &Json::is_string, "a string");
}
template <>
base::Result<bool> arg<bool>(const Invocation& inv, std::string_view name) {
    return typed_arg<bool>(inv, name, &Json::is_boolean, "a boolean");
}
template <>
base::Result<std::uint64_t> arg<std::uint64_t>(const Invocation& inv, std::string_view name) {
    // The test accepts signed and unsigned integers but not floats, so 3.0 is refused here.
    // Reading into a signed type lets -5 arrive as -5 and be rejected below instead of wrapping to
    // a huge value.
    auto n = typed_arg<std::int64_t>(inv, name, &Json::is_number_integer, "an unsigned integer");
    if (!n) return std::unexpected(n.error());
    if (*n < 0) return base::fail(arg_error(inv, name, "expected an unsigned integer, found a negative number"));
    return static_cast<std::uint64_t>(*n);
}
template <>
base::Result<Json> arg<Json>(const Invocation& inv, std::string_view name) {
    // Although the result type is Json, only objects pass; an array, a string or null is rejected.
    return typed_arg<Json>(inv, name, &Json::is_object, "an object");
}

runtime::TaskHandle respond_async(const AppHandle& app, Invocation inv, CommandWork work) {
    // Copied before the invocation is moved into the work, which may destroy it before the result
    // is ready. With a null reply the work still runs and its result is discarded.
    auto reply = inv.reply;
    return runtime::spawn(app.runtime(),
                          [](AppHandle a, Invocation i, CommandWork w, std::shared_ptr<Reply> r) -> runtime::Task<void> {
                              auto result = co_await w(std::move(a), std::move(i));
                              if (!r) co_return;
                              if (result) r->resolve(*result);
                              else r->reject(result.error().text);
                          }(app, std::move(inv), std::move(work), std::move(reply)));
}

// ---- plug-ins and builder ---------------------------------------------------

bool is_reserved_plugin_name(std::string_view name) {
    // The prefix reserves a whole family, while the list matches exact names: "core:x" and
    // "window" are reserved, "window-state" is not.
    if (name.starts_with("core:")) return true;
    return std::ranges::find(kReservedPluginNames, name) != kReservedPluginNames.end();
}

Plugin PluginBuilder::build() {
    if (plugin_.name.empty() || is_reserved_plugin_name(plugin_.name)) base::fatal(kInvalidPlugin);
    // Moves the plug-in out, so the builder is spent after one build.
    return std::move(plugin_);
}

Builder Builder::default_builder() {
    Builder b;
    // The framework's defaults: a handler that knows no command and a setup
    // hook that does nothing. Setters replace them unused.
    b.invoke_handler_ = [](const AppHandle&, Invocation&) { return false; };
    b.setup_ = [](const AppHandle&) -> base::Result<void> { return {}; };
    return b;
}

// The order of these calls is the order in which plug-ins are set up, receive events and are asked
// about navigations.
Builder& Builder::plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler h) {
    invoke_handler_ = std::move(h);
    return *this;
}

// A later call replaces the earlier hook. An empty function is accepted, because start tests the
// hook before calling it.
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

// ---- AppHandle --------------------------------------------------------------

const Config& AppHandle::config() const { return state_->context.config; }
const PackageInfo& AppHandle::package_info() const { return state_->context.package_info; }
const Context& AppHandle::context() const { return state_->context; }
runtime::Runtime& AppHandle::runtime() const { return *state_->runtime; }
const std::string& AppHandle::current_exe() const { return state_->current_exe; }

std::optional<Window> AppHandle::get_window(std::string_view label) const {
    auto window = find_window(*state_, label);
    if (!window) return std::nullopt;
    return Window(std::move(window));
}

base::Result<void> AppHandle::emit(std::string_view event, const Json& payload) const {
    return deliver(*state_, {}, event, payload);
}

// An empty target means no target to deliver, so it reaches the same listeners as emit.
base::Result<void> AppHandle::emit_to(std::string_view target, std::string_view event, const Json& payload) const {
    return deliver(*state_, target, event, payload);
}

EventId AppHandle::listen(std::string event, std::function<void(const Event&)> handler) const {
    std::lock_guard lock(state_->listeners_mutex);
    // The counter is advanced under the listeners' mutex, so concurrent calls get different ids.
    EventId id = state_->next_listener++;
    state_->listeners.push_back(Listener{id, std::move(event), std::move(handler), {}, 0});
    return id;
}

void AppHandle::unlisten(EventId id) const {
    std::lock_guard lock(state_->listeners_mutex);
    // An id that is not in the list removes nothing.
    std::erase_if(state_->listeners, [id](const Listener& l) { return l.id == id; });
}

void AppHandle::exit(int code) const { state_->backend->exit(code); }

// ---- run ----------------------------------------------------------------------

runtime::Runtime& shared_runtime() {
    // Created on first use and never destroyed: see AppState::runtime.
    static runtime::Runtime* rt =
        new runtime::Runtime(std::max(2u, std::thread::hardware_concurrency()), 16);
    // hardware_concurrency may return 0 when the count is unknown; the maximum then gives 2, while
    // 8 hardware threads give 8. Initialisation of the local static is thread-safe, so first calls
    // from several threads share one runtime.
    return *rt;
}

// The state borrows the backend through a plain pointer, so the backend must outlive every handle
// that still uses it.
std::shared_ptr<AppState> make_state(Builder builder, Context context, Backend& backend) {
    auto state = std::make_shared<AppState>();
    state->context = std::move(context);
    state->backend = &backend;
    state->runtime = &shared_runtime();
    state->plugins = std::move(builder.plugins_);
    // Built-in plug-ins are appended after the application's own, so in every pass over the list
    // the application's plug-ins come first.
    for (auto& p : builtin_plugins()) state->plugins.push_back(std::move(p));
    state->invoke_handler = std::move(builder.invoke_handler_);
    state->setup = std::move(builder.setup_);
    state->current_exe = read_current_exe();
    return state;
}

std::unique_ptr<Host> make_host(std::shared_ptr<AppState> state) {
    return std::make_unique<FrameworkHost>(std::move(state));
}

base::Result<int> run(Builder builder, Context context, Backend& backend) {
    auto state = make_state(std::move(builder), std::move(context), backend);
    // The host is owned here and lent to the backend, so it lives exactly until the event loop has
    // returned.
    auto host = make_host(state);
    return backend.run(*host);
}

}  // namespace framework
