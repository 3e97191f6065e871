// The yardstick for serving assets: a bare GTK + WebKitGTK program that shows
// the same embedded page and, for every request, decodes the stored Brotli
// stream the way the asset object must (input and output in pieces of at most
// 4,096 bytes, into a buffer that starts at the stored length), on the main
// thread, and hands the buffer to WebKit as it is. Its command scheme answers
// a fixed JSON text.
#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/config/assets/generated_assets.hpp"
#include "bench/startup/raw_answer.hpp"

namespace {

constexpr std::size_t kPiece = 4096;

framework::assets::AssetTable table;

GBytes* decode(std::span<const std::uint8_t> stream) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    std::size_t capacity = std::max<std::size_t>(stream.size(), kPiece), length = 0, fed = 0;
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(capacity));
    const std::uint8_t* next_in = stream.data();
    std::size_t available_in = 0;
    BrotliDecoderResult result;
    do {
        if (available_in == 0 && fed < stream.size()) {
            next_in = stream.data() + fed;
            available_in = std::min(kPiece, stream.size() - fed);
            fed += available_in;
        }
        if (capacity - length < kPiece) {
            capacity *= 2;
            buffer = static_cast<std::uint8_t*>(std::realloc(buffer, capacity));
        }
        std::uint8_t* next_out = buffer + length;
        std::size_t available_out = kPiece;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        length = static_cast<std::size_t>(next_out - buffer);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT ||
             (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && fed < stream.size()));
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) {
        std::free(buffer);
        return nullptr;
    }
    return g_bytes_new_take(buffer, length);
}

void on_app(WebKitURISchemeRequest* request, gpointer) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    const framework::assets::AssetEntry* entry = table.assets.find(path);
    if (!entry) entry = table.assets.find("/index.html");
    GBytes* body = entry ? decode(entry->stored) : nullptr;
    if (!body) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    answer(request, body, path.ends_with(".js") ? "text/javascript" : "text/html", nullptr);
}

// The request's body is not needed for the one fixed answer.
void on_ipc(WebKitURISchemeRequest* request, gpointer) {
    static const char kVersion[] = "\"0.1.5532\"";
    answer(request, g_bytes_new_static(kVersion, std::strlen(kVersion)), "application/json", "app://localhost");
}

}  // namespace

int main(int argc, char** argv) {
    table = app::config::assets::asset_table();
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(context, "app", on_app, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "app://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
