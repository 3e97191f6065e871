// One GTK window with its web view, and the requests and events of it.
//
// Title bar: the window keeps the system's decorations. An overlay title bar
// (page under a transparent bar) needs client-side decorations, which would
// replace the window manager's frame; so the page's 48-pixel band sits below
// the system title bar, and the title text stays visible there (hiding it
// would also hide the window's name from the window list).
//
// Maximized while hidden: a hidden window cannot be maximized by the window
// manager until it is mapped, and GTK maps it maximized when a maximize was
// asked for before. So a hidden window with a pending maximize answers that
// it is maximized: revealing it at once shows it maximized from its first
// frame, without waiting for a state change that only the reveal can bring.
#include <gdk/gdkx.h>

#include <cmath>
#include <utility>

#include "platform/backends/gtk/internal.hpp"
#include "platform/backends/gtk/ipc.hpp"
#include "platform/base/startup_gate.hpp"
#include "platform/base/startup_trace.hpp"
#include "platform/base/diagnostics.hpp"
#include "platform/url/url.hpp"

#ifndef QV_TEST_BUILD
#define QV_TEST_BUILD 0
#endif

namespace framework::gtk {

namespace {

constexpr std::string_view kWindowGone = "the window has been destroyed";
constexpr std::string_view kNoPress = "no pointer press in the window to drag it from";
constexpr std::string_view kFramedAppRefused = " refused: the app's pages do not show in frames";

guint32 server_time(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) return gdk_x11_get_server_time(gdk);
    return GDK_CURRENT_TIME;
}

int px(double v) { return static_cast<int>(std::lround(v)); }

// ---- signal handlers (loop thread; user data is the WindowCore) ----------------

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* core = static_cast<WindowCore*>(data);
    int outer_w = event->width, outer_h = event->height;
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        outer_w = frame.width;
        outer_h = frame.height;
    }
    core->update([&](WindowSnapshot& s) {
        s.width = event->width;
        s.height = event->height;
        s.x = event->x;
        s.y = event->y;
        s.outer_width = outer_w;
        s.outer_height = outer_h;
        s.scale = gtk_widget_get_scale_factor(widget);
    });
    if (event->width != core->reported_width || event->height != core->reported_height) {
        if (core->reported_width < 0) base::trace_startup("first resized");
        core->reported_width = event->width;
        core->reported_height = event->height;
        WindowEvent resized{WindowEventKind::Resized, event->width, event->height};
        core->backend->host().window_event(core->label, resized);
    }
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* core = static_cast<WindowCore*>(data);
    auto state = event->new_window_state;
    bool maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
    WindowSnapshot now;
    core->update([&](WindowSnapshot& s) {
        s.maximized = maximized;
        s.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
        s.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
        s.focused = state & GDK_WINDOW_STATE_FOCUSED;
        s.always_on_top = state & GDK_WINDOW_STATE_ABOVE;
        now = s;
    });
    // The window manager's maximize comes here well before the new size does;
    // reporting it as a resize lets a reveal that waits for it go at once.
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
        WindowEvent resized{WindowEventKind::Resized, now.width, now.height};
        core->backend->host().window_event(core->label, resized);
    }
    return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    base::trace_startup("mapped");
    base::startup_gate::open();
    static_cast<WindowCore*>(data)->update([](WindowSnapshot& s) { s.mapped = true; });
    return FALSE;
}

gboolean on_unmap(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowCore*>(data)->update([](WindowSnapshot& s) { s.mapped = false; });
    return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* core = static_cast<WindowCore*>(data);
    core->update([](WindowSnapshot& s) { s.focused = true; });
    core->backend->host().window_event(core->label, WindowEvent{WindowEventKind::Focused, 0, 0});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowCore*>(data)->update([](WindowSnapshot& s) { s.focused = false; });
    return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* core = static_cast<WindowCore*>(data);
    if (!core->backend->exiting()) {
        core->backend->host().window_event(core->label, WindowEvent{WindowEventKind::CloseRequested, 0, 0});
    }
    return FALSE;  // let it close
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* core = static_cast<WindowCore*>(data);
    auto keep = core->backend->window_for_view(core->view);
    core->window = nullptr;
    core->view = nullptr;
    if (keep) core->backend->window_destroyed(keep);
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
        static_cast<WindowCore*>(data)->last_press =
            WindowCore::Press{event->button, event->x_root, event->y_root, event->time};
    }
    return FALSE;  // the page gets it as usual
}

// App pages in frames. WebKit does not apply frame-ancestors to custom
// schemes, and a page of the app in a frame runs with the app's origin, so
// its bridge calls would count as local. The UI process is never told which
// frame is a frame's parent (no Origin, Referer only at the parent's
// discretion, no fetch metadata for custom schemes), only whether a response
// is for the main frame; so every app page in a frame is refused, as the
// app's own policy, frame-ancestors 'none', asks.
bool is_app_page(std::string_view uri) {
    return uri.size() > kAppScheme.size() && uri.starts_with(kAppScheme) && uri[kAppScheme.size()] == ':';
}

void refuse_framed_app_page(std::string_view product) {
    base::write_line("[" + std::string(product) + "-shell] navigation to " + std::string(kAppOrigin) +
                     std::string(kFramedAppRefused));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* core = static_cast<WindowCore*>(data);
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            // Never a second window; the link script opens such links outside.
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            auto target = url::Url::parse(uri ? uri : "");
            if (!target || core->backend->exiting() || !core->backend->host().navigation(core->label, *target)) {
                webkit_policy_decision_ignore(decision);
            } else {
                webkit_policy_decision_use(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const gchar* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (!is_app_page(uri ? uri : "")) return FALSE;
            refuse_framed_app_page(core->backend->host().context().config.product_name);
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default:
            return FALSE;
    }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) base::trace_startup("load committed");
    if (event == WEBKIT_LOAD_FINISHED) base::trace_startup("load finished");
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // window.open with automatic windows allowed: still no window
}

void set_icon(GtkWindow* window, const Icon& icon) {
    if (icon.width == 0 || icon.height == 0 || icon.rgba.size() < std::size_t(icon.width) * icon.height * 4) return;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

std::string start_uri(const std::string& configured) {
    if (auto absolute = url::Url::parse(configured)) return absolute->href();
    std::string_view path = configured;
    while (path.starts_with('/')) path.remove_prefix(1);
    return std::string(kAppOrigin) + "/" + std::string(path);
}

}  // namespace

// ---- WindowCore ------------------------------------------------------------------

void WindowCore::update(const std::function<void(WindowSnapshot&)>& change) {
    std::lock_guard lock(mutex);
    change(snapshot);
}

WindowSnapshot WindowCore::read() const {
    std::lock_guard lock(mutex);
    return snapshot;
}

base::Result<void> WindowCore::carry_out(const WindowRequest& request) {
    if (!window) return base::fail(std::string(kWindowGone));
    switch (request.kind) {
        case WindowRequestKind::Show:
            base::trace_startup("show");
            update([](WindowSnapshot& s) { s.visible = true; });
            gtk_widget_show(GTK_WIDGET(window));
            break;
        case WindowRequestKind::Hide:
            update([](WindowSnapshot& s) { s.visible = false; });
            gtk_widget_hide(GTK_WIDGET(window));
            break;
        case WindowRequestKind::Maximize:
            update([](WindowSnapshot& s) { s.maximize_pending = true; });
            gtk_window_maximize(window);
            break;
        case WindowRequestKind::Unmaximize:
            update([](WindowSnapshot& s) { s.maximize_pending = false; });
            gtk_window_unmaximize(window);
            break;
        case WindowRequestKind::ToggleMaximize: {
            auto s = read();
            bool maximized = s.mapped ? s.maximized : s.maximize_pending;
            return carry_out({maximized ? WindowRequestKind::Unmaximize : WindowRequestKind::Maximize, {}});
        }
        case WindowRequestKind::Minimize:
            gtk_window_iconify(window);
            break;
        case WindowRequestKind::Unminimize:
            gtk_window_deiconify(window);
            break;
        case WindowRequestKind::SetFocus:
            gtk_window_present_with_time(window, server_time(window));
            break;
        case WindowRequestKind::SetTitle:
            gtk_window_set_title(window, request.title.c_str());
            update([&](WindowSnapshot& s) { s.title = request.title; });
            break;
        case WindowRequestKind::StartDragging: {
            if (!last_press) return base::fail(std::string(kNoPress));
            // A press that has already been released would start a move that
            // only ends at the next click.
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
            GdkModifierType mask{};
            if (gdk && seat) gdk_window_get_device_position(gdk, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
            if (!(mask & GDK_BUTTON1_MASK)) return {};
            gtk_window_begin_move_drag(window, static_cast<gint>(last_press->button), px(last_press->x_root),
                                       px(last_press->y_root), last_press->time);
            break;
        }
        case WindowRequestKind::Close:
            gtk_window_close(window);
            break;
    }
    return {};
}

// ---- the WindowBackend -------------------------------------------------------------

namespace {

class GtkWindowBackend final : public WindowBackend {
public:
    explicit GtkWindowBackend(std::shared_ptr<WindowCore> core) : core_(std::move(core)) {}

    ~GtkWindowBackend() override {
        // The framework may drop its window on any thread; GTK is touched on
        // the loop only. Once the loop has ended the process is going anyway.
        auto core = core_;
        (void)core->backend->on_loop([core] {
            if (core->window) gtk_widget_destroy(GTK_WIDGET(core->window));
        });
    }

    base::Result<void> request(const WindowRequest& request) override {
        auto* backend = core_->backend;
        if (backend->on_loop_thread()) return core_->carry_out(request);
        return backend->post([core = core_, request] { (void)core->carry_out(request); });
    }

    base::Result<bool> is_maximized() override {
        auto s = core_->read();
        if (!s.mapped) return s.maximized || s.maximize_pending;
        return s.maximized;
    }

    base::Result<void> eval(std::string script) override {
        return core_->backend->on_loop([core = core_, script = std::move(script)] {
            if (!core->view) return;
            webkit_web_view_evaluate_javascript(core->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
        });
    }

    base::Result<Json> query(std::string_view what) override {
        auto s = core_->read();
        auto size = [&](int w, int h) { return Json{{"width", w * s.scale}, {"height", h * s.scale}}; };
        auto position = [&](int x, int y) { return Json{{"x", x * s.scale}, {"y", y * s.scale}}; };
        if (what == "is_maximized") return Json(*is_maximized());
        if (what == "is_visible") return Json(s.visible);
        if (what == "is_minimized") return Json(s.minimized);
        if (what == "is_focused") return Json(s.focused);
        if (what == "is_fullscreen") return Json(s.fullscreen);
        if (what == "is_decorated") return Json(s.decorated);
        if (what == "is_resizable") return Json(s.resizable);
        if (what == "is_maximizable") return Json(s.resizable);
        if (what == "is_minimizable" || what == "is_closable" || what == "is_enabled") return Json(true);
        if (what == "is_always_on_top") return Json(s.always_on_top);
        if (what == "title") return Json(s.title);
        if (what == "inner_size") return size(s.width, s.height);
        if (what == "outer_size") return size(s.outer_width, s.outer_height);
        if (what == "inner_position" || what == "outer_position") return position(s.x, s.y);
        if (what == "scale_factor") return Json(s.scale);
        return base::fail("unknown window query: " + std::string(what));
    }

private:
    std::shared_ptr<WindowCore> core_;
};

}  // namespace

base::Result<std::unique_ptr<WindowBackend>> create_gtk_window(GtkBackend& backend, const WindowConfig& config) {
    base::trace_startup("window creation");
    auto core = std::make_shared<WindowCore>();
    core->backend = &backend;
    core->label = config.label;

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, px(config.width), px(config.height));
    GdkGeometry geometry{};
    int hints = 0;
    if (config.min_width || config.min_height) {
        geometry.min_width = px(config.min_width.value_or(0));
        geometry.min_height = px(config.min_height.value_or(0));
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (config.max_width || config.max_height) {
        geometry.max_width = px(config.max_width.value_or(G_MAXSHORT));
        geometry.max_height = px(config.max_height.value_or(G_MAXSHORT));
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_keep_above(window, config.always_on_top);
    if (config.fullscreen) gtk_window_fullscreen(window);
    set_icon(window, backend.host().context().default_window_icon);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : backend.host().page_scripts()) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Console output is for tests only: the product's standard error carries
    // only its own diagnostic lines.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, QV_TEST_BUILD ? TRUE : FALSE);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend.web_context(),
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    core->window = window;
    core->view = view;
    core->update([&](WindowSnapshot& s) {
        s.title = config.title;
        s.width = px(config.width);
        s.height = px(config.height);
        s.decorated = config.decorations;
        s.resizable = config.resizable;
        s.always_on_top = config.always_on_top;
    });
    backend.add_window(core);

    WindowCore* data = core.get();
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), data);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), data);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), data);
    g_signal_connect(window, "unmap-event", G_CALLBACK(on_unmap), data);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), data);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), data);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), data);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), data);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), data);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), data);
    g_signal_connect(view, "create", G_CALLBACK(on_create), data);
    if (qv_startup_trace) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    base::trace_startup("load started");
    webkit_web_view_load_uri(view, start_uri(config.url).c_str());
    // Realized now, still hidden: making the icon's pixmaps opens a library,
    // which at the reveal would wait for any library another thread is
    // loading then (see the start-up gate).
    gtk_widget_realize(GTK_WIDGET(window));
    if (config.visible) (void)core->carry_out({WindowRequestKind::Show, {}});

    return std::unique_ptr<WindowBackend>(std::make_unique<GtkWindowBackend>(std::move(core)));
}

}  // namespace framework::gtk
