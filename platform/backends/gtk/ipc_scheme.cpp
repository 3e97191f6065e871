// The "ipc" scheme: the page's command calls.
//
// A call is decided from its request line and headers first: method, origin
// and the permission authority's answer need no body, so a refused call is
// answered without its body being read. An admitted call's body is read
// without blocking the loop, up to kMaxArgumentBytes; a longer one is
// answered 413 and the rest is left unread. Large bodies are parsed on a
// runtime worker.
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <memory>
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
constexpr std::string_view kUnreadable = "the command arguments could not be read: ";
constexpr std::size_t kFirstRead = 4096;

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

    void answer(bool ok, const Json& value) { answer(ok ? 200 : 400, value); }
    void refuse(const IpcRefusal& refusal) { answer(refusal.status, Json(refusal.text)); }

private:
    void answer(int status, const Json& value) {
        if (answered_.exchange(true)) return;
        g_object_ref(request_);  // the send's own reference; ours goes with the destructor
        send(backend_, request_, status, base::json_text(value), origin_);
    }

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

// An admitted call whose arguments are being read: owned by whoever carries
// it on (the read in flight, the worker that parses it).
struct ArgumentRead {
    GtkBackend* backend = nullptr;
    GObjectPtr<GInputStream> stream;
    std::string body;
    std::size_t filled = 0;  // bytes of `body` read so far, during an asynchronous read
    Invocation invocation;
    std::shared_ptr<PendingCall> pending;
};

// Parses the arguments and hands the call to the framework; any thread.
void hand_on(std::unique_ptr<ArgumentRead> read) {
    auto args = parse_ipc_arguments(read->body);
    std::string().swap(read->body);
    if (!args) return read->pending->refuse(args.error());
    Invocation invocation = std::move(read->invocation);
    invocation.args = std::move(*args);
    Host& host = read->backend->host();
    read.reset();
    host.invoke(std::move(invocation));
}

void arguments_read(std::unique_ptr<ArgumentRead> read) {
    read->stream.reset();  // WebKit's own object: released here, on the loop
    if (read->body.size() <= kParseInPlaceBytes) return hand_on(std::move(read));
    runtime::Runtime& rt = read->backend->host().app().runtime();
    asio::post(rt.executor(), [read = std::move(read)]() mutable { hand_on(std::move(read)); });
}

// How much the next read may add: the buffer doubles, and never grows past
// one byte more than the limit, which is enough to tell a body too long.
std::size_t next_room(std::size_t size) {
    return std::min(kMaxArgumentBytes + 1 - size, std::max(kFirstRead, size));
}

void on_read(GObject* source, GAsyncResult* result, gpointer data);

// Reads on until the body ends, without blocking: at once while the stream
// has data, else through an asynchronous read that comes back to the loop.
void read_arguments(std::unique_ptr<ArgumentRead> read) {
    GInputStream* stream = read->stream.get();
    GPollableInputStream* pollable =
        G_IS_POLLABLE_INPUT_STREAM(stream) && g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(stream))
            ? G_POLLABLE_INPUT_STREAM(stream)
            : nullptr;
    for (;;) {
        if (read->body.size() > kMaxArgumentBytes) return read->pending->refuse(arguments_too_large());
        const std::size_t had = read->body.size();
        const std::size_t room = next_room(had);
        if (pollable) {
            GError* error = nullptr;
            gssize n = 0;
            read->body.resize_and_overwrite(had + room, [&](char* buffer, std::size_t) {
                n = g_pollable_input_stream_read_nonblocking(pollable, buffer + had, room, nullptr, &error);
                return had + static_cast<std::size_t>(std::max<gssize>(n, 0));
            });
            if (n > 0) continue;
            if (n == 0) return arguments_read(std::move(read));
            const bool would_block = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
            std::string text = error->message;
            g_error_free(error);
            if (!would_block) return read->pending->refuse(IpcRefusal{400, std::string(kUnreadable) + text});
        }
        read->body.resize(had + room);
        read->filled = had;
        ArgumentRead* in_flight = read.release();
        g_input_stream_read_async(stream, in_flight->body.data() + had, room, G_PRIORITY_DEFAULT, nullptr, on_read,
                                  in_flight);
        return;
    }
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ArgumentRead> read(static_cast<ArgumentRead*>(data));
    GError* error = nullptr;
    const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
    if (n < 0) {
        std::string text = error->message;
        g_error_free(error);
        return read->pending->refuse(IpcRefusal{400, std::string(kUnreadable) + text});
    }
    read->body.resize(read->filled + static_cast<std::size_t>(n));
    if (n == 0) return arguments_read(std::move(read));
    read_arguments(std::move(read));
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

    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    auto call = parse_ipc_head({method ? method : "", origin, header(headers, "Referer"), uri ? uri : ""});
    if (!call) return refuse(call.error().status, call.error().text);

    Invocation invocation;
    invocation.command = std::move(call->command);
    invocation.window_label = core->label;
    invocation.webview_label = core->label;
    invocation.origin = std::move(call->origin);
    if (auto admitted = backend->host().admit(invocation); !admitted) return refuse(400, admitted.error().text);

    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return refuse(400, kNoArguments);
    auto read = std::make_unique<ArgumentRead>();
    read->backend = backend;
    read->stream.reset(stream);
    read->pending = std::make_shared<PendingCall>(backend, request, std::move(allow));
    invocation.reply =
        std::make_shared<Reply>([pending = read->pending](bool ok, const Json& value) { pending->answer(ok, value); });
    read->invocation = std::move(invocation);
    read_arguments(std::move(read));
}

}  // namespace framework::gtk
