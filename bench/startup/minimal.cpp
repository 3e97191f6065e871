// The yardstick: the least a GTK + WebKitGTK program does to show a page
// maximized. Serves a directory through a custom scheme and answers POSTs to
// a second scheme with a fixed JSON text once it has read their body.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "bench/startup/raw_answer.hpp"

// trace.cpp: the same start-up marks as the benchmark's build of the program.
extern "C" void qv_startup_trace(const char* point);

namespace {

// Set once in main before the main loop runs, then read for every request to the app scheme.
std::string page_dir;

// The request path is appended to page_dir as it stands, and its leading slash is the separator:
// with page_dir "/tmp/page", a request for "/" reads "/tmp/page/index.html".
void on_app(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents((page_dir + path).c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        // Finishing the request does not take over the error, so it is freed here.
        g_error_free(error);
        return;
    }
    // Only a .js suffix is told apart; a file with any other ending goes out as text/html.
    const char* type = g_str_has_suffix(path.c_str(), ".js") ? "text/javascript" : "text/html";
    // The file's buffer passes to the GBytes without a copy and is freed with it, so there is no
    // g_free here.
    answer(request, g_bytes_new_take(contents, length), type, nullptr);
}

void on_ipc(WebKitURISchemeRequest* request, gpointer) {
    // The whole body is read, as a bridge must before it can answer.
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        static char buffer[65536];
        gssize read = 0;
        // The loop ends on 0 at the end of the body and on -1 for an error; either way the answer
        // below is sent. The buffer is overwritten each time, since only the reading matters.
        while ((read = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
        }
        g_object_unref(body);
    }
    static const char kVersion[] = "\"0.1.5532\"";
    // The inner quotes belong to the body, making it a JSON string of 10 bytes. GBytes only points
    // at the text, which therefore has to be static. The page's origin is named because a fetch
    // from app to ipc is cross-origin.
    answer(request, g_bytes_new_static(kVersion, std::strlen(kVersion)), "application/json", "app://localhost");
}

// GTK sends this event for every move or resize, so the static flag keeps the mark to the first.
// FALSE lets GTK's own handling go on.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer) {
    static bool first = true;
    if (first) qv_startup_trace("first resized");
    first = false;
    return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
    qv_startup_trace("mapped");
    return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) qv_startup_trace("load committed");
    if (event == WEBKIT_LOAD_FINISHED) qv_startup_trace("load finished");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: %s <page directory>\n", argv[0]);
        return 2;
    }
    page_dir = argv[1];
    // Marked before gtk_init, so that the gap to the next mark is the cost of initialising GTK.
    qv_startup_trace("run");
    gtk_init(&argc, &argv);
    qv_startup_trace("gtk initialised");
    qv_startup_trace("window creation");
    WebKitWebContext* context = webkit_web_context_new();
    // Both schemes have to be known to the context before the view loads its first address, which
    // is itself an app one.
    webkit_web_context_register_uri_scheme(context, "app", on_app, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    // The context can only be given to a web view at construction, hence g_object_new with
    // properties.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    qv_startup_trace("load started");
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    // Asked for before the window is shown, so that it need not appear at 1280x800 first; that
    // remains the size to which it is restored.
    gtk_window_maximize(GTK_WINDOW(window));
    qv_startup_trace("show");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
