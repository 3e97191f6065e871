// The "app" scheme: the embedded assets, served as the app's own origin.
#include "platform/backends/gtk/internal.hpp"
#include "platform/backends/gtk/schemes.hpp"
#include "platform/framework/assets/serve.hpp"

namespace framework::gtk {

namespace {

constexpr std::string_view kNoAssets = "the application has no assets";

struct AssetJob {
    const Context* context = nullptr;
    std::string path;
    assets::Response response;
};

// Decoding runs on GLib's worker pool: the largest assets take a while, and
// the page asks for several at once.
void serve_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<AssetJob*>(data);
    const auto& security = job->context->config.app.security;
    static const Csp kNoPolicy;
    if (!job->context->assets) {
        job->response.status = 500;
        job->response.media_type = "text/plain";
        job->response.body = assets::Body(kNoAssets);
    } else {
        job->response = assets::serve(*job->context->assets, security.csp ? *security.csp : kNoPolicy, job->path,
                                      security.csp_directives_left_as_written);
    }
    g_task_return_boolean(task, TRUE);
}

void on_asset_served(GObject* source, GAsyncResult* result, gpointer) {
    auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
    auto& r = job->response;
    finish_with_body(WEBKIT_URI_SCHEME_REQUEST(source), r.status, r.media_type, r.headers, std::move(r.body));
}

}  // namespace

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    auto* job = new AssetJob;
    job->context = &backend->host().context();
    // The path as it stands in the URL, still percent-encoded: the asset
    // lookup decodes it itself.
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    if (auto parsed = url::Url::parse(uri ? uri : "")) {
        job->path = std::string(parsed->path());
    } else if (const gchar* path = webkit_uri_scheme_request_get_path(request)) {
        job->path = path;
    }
    GTask* task = g_task_new(request, nullptr, on_asset_served, nullptr);
    g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<AssetJob*>(p); });
    g_task_run_in_thread(task, serve_in_thread);
    g_object_unref(task);
}

}  // namespace framework::gtk
