// The "ipc" scheme: the page's command calls.
#include <libsoup/soup.h>

#include <atomic>
#include <utility>

#include "platform/backends/gtk/internal.hpp"
#include "platform/backends/gtk/ipc.hpp"
#include "platform/backends/gtk/schemes.hpp"
#include "platform/base/json.hpp"

namespace framework::gtk {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kUnknownView = "the command request comes from no window of the application";
constexpr std::string_view kNoAnswer = "the command ended without an answer";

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
        send(backend_, request_, 500, base::json_text(Json(kNoAnswer)), origin_);
    }

    void answer(bool ok, const Json& value) {
        if (answered_.exchange(true)) return;
        g_object_ref(request_);  // the send's own reference; ours goes with the destructor
        send(backend_, request_, ok ? 200 : 400, base::json_text(value), origin_);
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

}  // namespace

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* backend = static_cast<GtkBackend*>(data);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto origin = header(headers, "Origin");
    std::string allow = origin ? std::string(*origin) : std::string(kAppOrigin);
    auto refuse = [&](int status, std::string_view text) {
        finish(request, status, kJson, {{"Access-Control-Allow-Origin", allow}}, bytes_of(base::json_text(Json(text))));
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

}  // namespace framework::gtk
