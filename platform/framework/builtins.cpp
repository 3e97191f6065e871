// The framework's own plug-ins that the page reaches through the bridge: app
// information, the event bus and the window commands of the drag script and
// the cheap window queries. Built-in names are reserved, so these are made
// here rather than through PluginBuilder.
#include <array>

#include "platform/framework/state.hpp"

namespace framework {

namespace {

// This is the framework's own version, kept apart from the application's, which the "version"
// command takes from the package information.
constexpr std::string_view kFrameworkVersion = "1.0.0";

// Turns a function of the app handle into a command that resolves at once. The arguments are not
// looked at and there is no reject path, so this suits only values that cannot fail.
Command answer(std::function<Json(const AppHandle&)> f) {
    return [f = std::move(f)](const AppHandle& app, Invocation& inv) { inv.reply->resolve(f(app)); };
}

Plugin app_plugin() {
    Plugin p;
    p.name = "app";
    p.commands["version"] = answer([](const AppHandle& a) { return Json(a.package_info().version.to_string()); });
    p.commands["name"] = answer([](const AppHandle& a) { return Json(a.package_info().name); });
    p.commands["identifier"] = answer([](const AppHandle& a) { return Json(a.config().identifier); });
    p.commands["framework_version"] = answer([](const AppHandle&) { return Json(std::string(kFrameworkVersion)); });
    p.commands["bundle_type"] = answer([](const AppHandle&) { return Json("app"); });
    p.commands["supports_multiple_windows"] = answer([](const AppHandle&) { return Json(false); });
    return p;
}

// Finds the window a command acts on: the caller's own, unless the arguments carry a string
// "label". A label of another type is passed over, so {"label": 3} sent from "main" still means
// "main". A label without a window is an error that the commands hand to the page.
base::Result<std::shared_ptr<WindowState>> target_window(const AppHandle& app, const Invocation& inv) {
    std::string label = inv.window_label;
    // contains() has to come before the indexing, because operator[] on a const JSON object
    // requires the key to exist.
    if (inv.args.is_object() && inv.args.contains("label") && inv.args["label"].is_string()) {
        label = inv.args["label"].get<std::string>();
    }
    auto window = app.get_window(label);
    if (!window) return base::fail("window not found: " + label);
    return window->state();
}

// The kind is captured by value since the command outlives this call. Resolving with null tells
// the page that the request was delivered, not that the window has already changed.
Command window_request(WindowRequestKind kind) {
    return [kind](const AppHandle& app, Invocation& inv) {
        auto window = target_window(app, inv);
        if (!window) return inv.reply->reject(window.error().text);
        auto r = (*window)->backend->request({kind, {}});
        if (r) inv.reply->resolve(nullptr);
        else inv.reply->reject(r.error().text);
    };
}

// The closure owns the query's name, so the view given to query() stays valid for the whole call.
Command window_query(std::string what) {
    return [what = std::move(what)](const AppHandle& app, Invocation& inv) {
        auto window = target_window(app, inv);
        if (!window) return inv.reply->reject(window.error().text);
        auto r = (*window)->backend->query(what);
        if (r) inv.reply->resolve(*r);
        else inv.reply->reject(r.error().text);
    };
}

Plugin window_plugin() {
    Plugin p;
    p.name = "window";
    p.commands["start_dragging"] = window_request(WindowRequestKind::StartDragging);
    p.commands["internal_toggle_maximize"] = window_request(WindowRequestKind::ToggleMaximize);
    // Each entry serves both as the command's name and as the text passed to query(), so the two
    // cannot drift apart.
    for (std::string_view q : {"is_maximized", "is_minimized", "is_visible", "is_focused", "is_fullscreen",
                               "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
                               "is_enabled", "is_always_on_top", "title", "theme", "inner_size", "outer_size",
                               "inner_position", "outer_position", "scale_factor"}) {
        p.commands[std::string(q)] = window_query(std::string(q));
    }
    p.commands["get_all_windows"] = [](const AppHandle& app, Invocation& inv) {
        Json labels = Json::array();
        // The lock is still held while the reply resolves, so nothing that resolving runs may take
        // windows_mutex, which is not recursive. The map is ordered, so the labels come out
        // ascending.
        std::lock_guard lock(app.state()->windows_mutex);
        for (const auto& [label, _] : app.state()->windows) labels.push_back(label);
        inv.reply->resolve(labels);
    };
    return p;
}

// The payload where it stands in the arguments: it may be large, and is
// serialised only if a listener gets it.
const Json& payload_of(const Invocation& inv) {
    // Static because a reference is returned. Arguments without a payload, or that are not an
    // object, give this null; otherwise the reference points into the invocation and must not
    // outlive it.
    static const Json kNone;
    auto it = inv.args.find("payload");
    return it == inv.args.end() ? kNone : *it;
}

Plugin event_plugin() {
    Plugin p;
    p.name = "event";
    p.commands["listen"] = [](const AppHandle& app, Invocation& inv) {
        auto event = arg<std::string>(inv, "event");
        if (!event) return inv.reply->reject(event.error().text);
        auto handler = arg<std::uint64_t>(inv, "handler");
        if (!handler) return inv.reply->reject(handler.error().text);
        auto& s = *app.state();
        // Both arguments are checked before this point, so a malformed call uses up no id.
        std::lock_guard lock(s.listeners_mutex);
        EventId id = s.next_listener++;
        // The empty native function marks a page listener. The handler number is the page's own,
        // while the id resolved below is what "unlisten" expects as "eventId".
        s.listeners.push_back(Listener{id, std::move(*event), nullptr, inv.webview_label, *handler});
        inv.reply->resolve(id);
    };
    p.commands["unlisten"] = [](const AppHandle& app, Invocation& inv) {
        auto id = arg<std::uint64_t>(inv, "eventId");
        if (!id) return inv.reply->reject(id.error().text);
        app.unlisten(static_cast<EventId>(*id));
        inv.reply->resolve(nullptr);
    };
    p.commands["emit"] = [](const AppHandle& app, Invocation& inv) {
        auto event = arg<std::string>(inv, "event");
        if (!event) return inv.reply->reject(event.error().text);
        auto r = app.emit(*event, payload_of(inv));
        if (r) inv.reply->resolve(nullptr);
        else inv.reply->reject(r.error().text);
    };
    p.commands["emit_to"] = [](const AppHandle& app, Invocation& inv) {
        auto event = arg<std::string>(inv, "event");
        if (!event) return inv.reply->reject(event.error().text);
        std::string target;
        // The target may be a plain label or an object with a string "label". Anything else leaves
        // it empty and the event goes out through emit(): {"kind": "Any"} has no label, so it is
        // not narrowed to one target.
        if (auto t = inv.args.find("target"); t != inv.args.end()) {
            if (t->is_string()) target = t->get<std::string>();
            else if (t->is_object() && t->contains("label") && (*t)["label"].is_string()) target = (*t)["label"];
        }
        const Json& payload = payload_of(inv);
        auto r = target.empty() ? app.emit(*event, payload) : app.emit_to(target, *event, payload);
        if (r) inv.reply->resolve(nullptr);
        else inv.reply->reject(r.error().text);
    };
    return p;
}

}  // namespace

std::vector<Plugin> builtin_plugins() {
    std::vector<Plugin> plugins;
    plugins.push_back(app_plugin());
    plugins.push_back(event_plugin());
    plugins.push_back(window_plugin());
    return plugins;
}

}  // namespace framework
