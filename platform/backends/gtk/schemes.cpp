// The two custom schemes of the web view: "app" serves the embedded assets
// as the app's own origin, "ipc" carries the page's command calls.
#include <libsoup/soup.h>

#include <atomic>
#include <utility>

#include "platform/backends/gtk/internal.hpp"
#include "platform/backends/gtk/ipc.hpp"
#include "platform/framework/assets/serve.hpp"

namespace framework::gtk {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kNoAssets = "the application has no assets";
constexpr std::string_view kUnknownView = "the command request comes from no window of the application";
constexpr std::string_view kNoAnswer = "the command ended without an answer";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finishes a scheme request on the loop thread; the body is moved in.
void finish(WebKitURISchemeRequest* request, int status, std::string_view media_type, const Headers& headers,
            std::vector<std::uint8_t> body) {
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                               owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(media_type).c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page reads the media type from the headers, not from the response's own field.
    soup_message_headers_replace(soup_headers, "Content-Type", std::string(media_type).c_str());
    for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- app: the embedded assets ------------------------------------------------------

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
        job->response.body = bytes_of(kNoAssets);
    } else {
        job->response = assets::serve(*job->context->assets, security.csp ? *security.csp : kNoPolicy, job->path);
    }
    g_task_return_boolean(task, TRUE);
}

void on_asset_served(GObject* source, GAsyncResult* result, gpointer) {
    auto* job = static_cast<AssetJob*>(g_task_get_task_data(G_TASK(result)));
    auto& r = job->response;
    finish(WEBKIT_URI_SCHEME_REQUEST(source), r.status, r.media_type, r.headers, std::move(r.body));
}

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

// ---- ipc: the command bridge --------------------------------------------------------

// One command request waiting for its answer. The answer may come from any
// thread; the request is finished and released on the loop thread. A call
// that is dropped unanswered is finished with an error rather than left
// hanging in the page.
class PendingCall {
public:
    PendingCall(GtkBackend* backend, WebKitURISchemeRequest* request, std::string origin)
        : backend_(backend), request_(request), origin_(std::move(origin)) {
        g_object_ref(request_);
    }

    ~PendingCall() {
        if (answered_.exchange(true)) {
            release(backend_, request_);
            return;
        }
        send(backend_, request_, 500, json_text(Json(kNoAnswer)), origin_);
    }

    void answer(bool ok, const Json& value) {
        if (answered_.exchange(true)) return;
        g_object_ref(request_);  // the send's own reference; ours goes with the destructor
        send(backend_, request_, ok ? 200 : 400, json_text(value), origin_);
    }

private:
    // Takes over one reference to `request`.
    static void send(GtkBackend* backend, WebKitURISchemeRequest* request, int status, std::string body,
                     std::string origin) {
        auto work = [request, status, body = std::move(body), origin = std::move(origin)]() mutable {
            finish(request, status, kJson, {{"Access-Control-Allow-Origin", origin}}, bytes_of(body));
            g_object_unref(request);
        };
        // If the loop has ended, the request is left to the process's end.
        (void)backend->on_loop(std::move(work));
    }

    static void release(GtkBackend* backend, WebKitURISchemeRequest* request) {
        (void)backend->on_loop([request] { g_object_unref(request); });
    }

    GtkBackend* backend_;
    WebKitURISchemeRequest* request_;
    std::string origin_;
    std::atomic<bool> answered_ = false;
};

std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return std::nullopt;
    std::string body;
    char chunk[16384];
    for (;;) {
        gsize read = 0;
        if (!g_input_stream_read_all(stream, chunk, sizeof chunk, &read, nullptr, nullptr)) break;
        body.append(chunk, read);
        if (read < sizeof chunk) break;
    }
    g_object_unref(stream);
    return body;
}

std::optional<std::string_view> header(SoupMessageHeaders* headers, const char* name) {
    if (!headers) return std::nullopt;
    const char* value = soup_message_headers_get_one(headers, name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto origin = header(headers, "Origin");
    std::string allow = origin ? std::string(*origin) : std::string(kAppOrigin);
    auto refuse = [&](int status, std::string_view text) {
        finish(request, status, kJson, {{"Access-Control-Allow-Origin", allow}}, bytes_of(json_text(Json(text))));
    };

    const gchar* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && std::string_view(method) == "OPTIONS") {
        finish(request, 204, kJson,
               {{"Access-Control-Allow-Origin", allow},
                {"Access-Control-Allow-Methods", "POST"},
                {"Access-Control-Allow-Headers", "Content-Type"}},
               {});
        return;
    }
    auto core = backend->window_for_view(webkit_uri_scheme_request_get_web_view(request));
    if (!core || backend->exiting()) return refuse(400, kUnknownView);

    std::optional<std::string> body = read_body(request);
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    IpcRequest parsed_request{method ? method : "", origin, header(headers, "Referer"), uri ? uri : "",
                              body ? std::optional<std::string_view>(*body) : std::nullopt};
    auto call = parse_ipc_request(parsed_request);
    if (!call) return refuse(call.error().status, call.error().text);

    auto pending = std::make_shared<PendingCall>(backend, request, allow);
    Invocation invocation;
    invocation.command = std::move(call->command);
    invocation.args = std::move(call->args);
    invocation.window_label = core->label;
    invocation.webview_label = core->label;
    invocation.origin = std::move(call->origin);
    invocation.reply = std::make_shared<Reply>([pending](bool ok, const Json& value) { pending->answer(ok, value); });
    backend->host().invoke(std::move(invocation));
}

}  // namespace

void register_schemes(WebKitWebContext* context, GtkBackend* backend) {
    webkit_web_context_register_uri_scheme(context, kAppScheme.data(), on_app_request, backend, nullptr);
    webkit_web_context_register_uri_scheme(context, kIpcScheme.data(), on_ipc_request, backend, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {kAppScheme.data(), kIpcScheme.data()}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

}  // namespace framework::gtk
