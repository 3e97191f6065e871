/*
 * Answers custom scheme requests from memory and tells WebKit which handler serves each scheme.
 * Both finishing functions wrap their buffer in a GBytes whose free function matches the way the
 * buffer was allocated, then share one helper that builds the response and completes the request.
 * Ownership of the body thus passes from the caller to WebKit without another copy.
 */
#include "platform/backends/gtk/schemes.hpp"

#include <libsoup/soup.h>

#include <cstdlib>

#include "platform/backends/gtk/internal.hpp"
#include "platform/backends/gtk/ipc.hpp"

namespace framework::gtk {

namespace {

// Takes the reference to `bytes`; the stream WebKit reads is a view of them.
void finish_with_bytes(WebKitURISchemeRequest* request, int status, std::string_view media_type,
                       const Headers& headers, GBytes* bytes) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    // The string copy supplies the terminating null that a string_view does not promise.
    webkit_uri_scheme_response_set_content_type(response, std::string(media_type).c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page reads the media type from the headers, not from the response's own field.
    soup_message_headers_replace(soup_headers, "Content-Type", std::string(media_type).c_str());
    // Appending keeps repeated names: two entries with the same name both end up in the response.
    for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The response holds the stream and the stream holds the bytes, so the buffer outlives this
    // function for as long as WebKit keeps the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void finish(WebKitURISchemeRequest* request, int status, std::string_view media_type, const Headers& headers,
            std::vector<std::uint8_t> body) {
    // The vector moves to the heap because the GBytes points into its storage after this call
    // returns; the free function deletes the vector itself, not the data pointer.
    auto* owned = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                               owned);
    finish_with_bytes(request, status, media_type, headers, bytes);
}

void finish_with_body(WebKitURISchemeRequest* request, int status, std::string_view media_type,
                      const Headers& headers, assets::Body body) {
    // After the release the GBytes is the only owner and ends with std::free, so the body must be
    // malloc memory.
    auto [data, size] = body.release();
    finish_with_bytes(request, status, media_type, headers, g_bytes_new_with_free_func(data, size, std::free, data));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The backend goes in as a bare pointer with no destroy notify, so it must outlive the handlers'
// use.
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
